// Fuzzes the text-mode counter: arbitrary file contents, cut into blocks of
// sizes taken from the input, counted for every one of the 256 symbols by
// every counting path, each compared with the byte-at-a-time reference model;
// then counted in stretches (the parallel path's combine) through a fake file
// layer, with a stretch length and a read size taken from the input.
//
// Input layout: byte 0 gives how many block sizes follow (1 to 8); each of
// those bytes is one size, used in turn (0-191 bytes as they are, 192-255 in
// steps of 64 bytes up to 4 KiB); the rest is the file. Files of a few KiB
// (run.sh caps inputs at 2 KiB) keep all 256 symbols affordable per input.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "count_kernels.h"
#include "fake_files.h"
#include "parallel_count.h"
#include "text_count.h"

namespace {

// Counts one block on a given path: nullptr for the dispatched entry point,
// otherwise one of the kernels this machine can run.
void count_block_with(const counter::count_path* path, counter::text_count& state,
                      std::span<const unsigned char> block, unsigned char symbol) {
    if (path == nullptr)
        counter::count_block(state, block, symbol);
    else
        counter::count_block_on(*path, state, block, symbol);
}

const char* name_of(const counter::count_path* path) {
    return path == nullptr ? "dispatched" : path->name;
}

std::size_t block_size_of(std::uint8_t code) {
    return code < 192 ? code : static_cast<std::size_t>(code - 191) * 64;
}

std::int64_t count_in_blocks(const counter::count_path* path, std::span<const unsigned char> file,
                             std::span<const std::uint8_t> size_codes, unsigned char symbol) {
    counter::text_count state;
    std::size_t from = 0;
    for (std::size_t turn = 0; from < file.size(); ++turn) {
        const std::size_t size =
            std::min(block_size_of(size_codes[turn % size_codes.size()]), file.size() - from);
        count_block_with(path, state, file.subspan(from, size), symbol);
        from += size;
    }
    return counter::finish_count(state, symbol);
}

std::int64_t count_in_one_block(const counter::count_path* path,
                                std::span<const unsigned char> file, unsigned char symbol) {
    counter::text_count state;
    count_block_with(path, state, file, symbol);
    return counter::finish_count(state, symbol);
}

// Counts the file in stretches of a length taken from the size codes, read
// through the fake file layer at most a size's bytes per read.
std::int64_t count_in_stretches(std::span<const unsigned char> file,
                                std::span<const std::uint8_t> size_codes, unsigned char symbol) {
    static counter::block_buffer block;
    fake_files::fake_file fake =
        fake_files::stored_file({reinterpret_cast<const char*>(file.data()), file.size()});
    fake.most_per_read = std::max<std::size_t>(1, block_size_of(size_codes.back()));
    fake_files::serve(fake);
    const platform::opened_file opened = platform::open_regular_file(fake.name.c_str());
    const auto stretch = static_cast<std::int64_t>(block_size_of(size_codes.front()));
    static counter::stretch_helpers helpers;
    static const int started = counter::start_stretch_helpers(helpers, 1);
    count_result result;
    if (started == 0 ||
        !counter::count_in_stretches(helpers, opened, symbol, stretch, block, nullptr, result))
        __builtin_trap();
    platform::close_file(opened.handle);
    return result.status == count_status::counted ? result.count : -1;
}

void report(const char* path, const char* how, unsigned symbol, std::int64_t got,
            std::int64_t expected) {
    std::fprintf(stderr, "%s path, %s: symbol 0x%02x counted %lld, reference %lld\n", path, how,
                 symbol, static_cast<long long>(got), static_cast<long long>(expected));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t code_count = std::min<std::size_t>(data[0] % 8 + 1, size - 1);
    std::vector<std::uint8_t> size_codes(data + 1, data + 1 + code_count);
    // Blocks of no bytes are allowed, but some block must make progress.
    if (std::all_of(size_codes.begin(), size_codes.end(), [](auto code) { return code == 0; }))
        size_codes.push_back(1);
    // The file on the heap at its exact size, so reading past it is caught.
    const std::size_t file_size = size - 1 - code_count;
    auto file_bytes = std::make_unique<unsigned char[]>(file_size + (file_size == 0));
    std::memcpy(file_bytes.get(), data + 1 + code_count, file_size);
    const std::span<const unsigned char> file(file_bytes.get(), file_size);

    // The dispatched entry point, then every kernel this machine can run.
    std::vector<const counter::count_path*> paths{nullptr};
    for (const counter::count_path* path : counter::available_paths()) paths.push_back(path);

    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        const auto wanted = static_cast<unsigned char>(symbol);
        const std::int64_t expected = counter::reference_count(file, wanted);
        for (const counter::count_path* path : paths) {
            const std::int64_t in_blocks = count_in_blocks(path, file, size_codes, wanted);
            if (in_blocks != expected) report(name_of(path), "in blocks", symbol, in_blocks, expected);
            const std::int64_t whole = count_in_one_block(path, file, wanted);
            if (whole != expected) report(name_of(path), "one block", symbol, whole, expected);
        }
        if (!file.empty()) {
            const std::int64_t stretched = count_in_stretches(file, size_codes, wanted);
            if (stretched != expected) report("stretches", "combined", symbol, stretched, expected);
        }
    }
    return 0;
}
