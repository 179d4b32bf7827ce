// Counts every byte value of each named file as the Windows C runtime reads
// it in text mode (fopen "rt", fgetc), one line per file:
//   <name> <count of 0> <count of 1> ... <count of 255>
// The differential test compares these counts with the server's.
#include <array>
#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::FILE* file = std::fopen(argv[i], "rt");
        if (file == nullptr) {
            std::printf("%s cannot-open\n", argv[i]);
            continue;
        }
        std::array<unsigned long, 256> counts{};
        for (int c; (c = std::fgetc(file)) != EOF;) ++counts[static_cast<unsigned char>(c)];
        std::fclose(file);
        std::printf("%s", argv[i]);
        for (const unsigned long count : counts) std::printf(" %lu", count);
        std::printf("\n");
    }
    return 0;
}
