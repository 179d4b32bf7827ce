// A file counted by name as the server's workers count it: opened under no
// root folder (open_regular_file), counted on this thread alone
// (count_opened) and closed.
#pragma once

#include "count_symbols.h"
#include "files.h"

inline count_result count_named_file(const char* name, char symbol) {
    platform::stored_mounts_seen seen;
    const platform::opened_file file = platform::open_regular_file(name, platform::file_root{}, seen);
    if (file.handle == platform::no_file) return {count_status::did_not_open, 0};
    counter::block_buffer block;
    counter::count_tools alone{&block, nullptr, nullptr, nullptr};
    const count_result result = count_opened(file, symbol, alone);
    platform::close_file(file.handle);
    return result;
}
