// Windows: every file is read by the workers. An open there may wait on a
// network share or a filter driver, and no call tells beforehand. No file
// system is named either (file_system stays 0): the workers' shares do not
// apply here (see count_workers.h).
#include "quick_reads.h"

#include <cstdlib>
#include <new>

namespace platform {

struct quick_reader {
    char unused = 0;
};

quick_reader_start start_quick_reader(bool /*allow_ring*/, const file_root& /*root*/) {
    quick_reader_start start;
    void* memory = std::calloc(1, sizeof(quick_reader));
    if (memory != nullptr) start.reader = new (memory) quick_reader;
    return start;
}

void end_quick_reader(quick_reader* reader) { std::free(reader); }

void read_quickly(quick_reader& /*reader*/, quick_read* batch, std::size_t count) {
    for (std::size_t i = 0; i < count && i < quick_batch; ++i) {
        batch[i].outcome = quick_outcome::left_to_workers;
        batch[i].found = no_file;
        batch[i].file_system = 0;
    }
}

void close_quick_reads(quick_reader& /*reader*/) {}

}  // namespace platform
