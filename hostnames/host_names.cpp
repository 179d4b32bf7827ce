// Placeholder until the resolver-driven cache lands: every sender is
// without a name.
#include "host_names.h"

#include <new>

namespace host_names {

struct names {
    platform::resolver* resolver;
};

names* start_names(platform::resolver* resolver) { return new (std::nothrow) names{resolver}; }

known_name name_of(names&, std::uint32_t, std::uint64_t, char*, std::size_t) {
    return known_name::no_name;
}

void settle_answers(names&, std::uint64_t) {}

}  // namespace host_names
