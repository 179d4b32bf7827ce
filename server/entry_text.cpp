#include "entry_text.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log_escape.h"

namespace {

// The entry being written, cut where its room ends as vsnprintf would cut
// it: what fits before the last byte, which stays for the terminating zero.
struct line_writer {
    char* at;
    std::size_t room;  // bytes left, the terminating zero's included
    void put(const char* text, std::size_t length) {
        const std::size_t fits = room > 1 ? std::min(length, room - 1) : 0;
        std::memcpy(at, text, fits);
        at += fits;
        room -= fits;
    }
    void put_number(std::int64_t value) {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        put(digits, static_cast<std::size_t>(end - digits));
    }
};

// Writes the line for the conversions the log's lines use (%s, %d, %ld,
// %lld and %%): every entry is composed of a few of them per request, and
// the C library's formatting costs more than the rest of the entry. Returns
// false, having written nothing that counts, at any other conversion.
bool write_common_line(line_writer& out, const char* format, std::va_list arguments) {
    for (const char* at = format; *at != '\0';) {
        const char* percent = std::strchr(at, '%');
        if (percent == nullptr) {
            out.put(at, std::strlen(at));
            break;
        }
        out.put(at, static_cast<std::size_t>(percent - at));
        const char* conversion = percent + 1;
        if (*conversion == 's') {
            const char* text = va_arg(arguments, const char*);
            out.put(text, std::strlen(text));
        } else if (*conversion == 'd') {
            out.put_number(va_arg(arguments, int));
        } else if (conversion[0] == 'l' && conversion[1] == 'd') {
            out.put_number(va_arg(arguments, long));
            ++conversion;
        } else if (conversion[0] == 'l' && conversion[1] == 'l' && conversion[2] == 'd') {
            out.put_number(va_arg(arguments, long long));
            conversion += 2;
        } else if (*conversion == '%') {
            out.put("%", 1);
        } else {
            return false;
        }
        at = conversion + 1;
    }
    return true;
}

}  // namespace

void log_line(entry_text& entry, const char* format, ...) {
    const std::size_t room = entry.text.size() - entry.length;
    if (room == 0) return;
    line_writer out{entry.text.data() + entry.length, room};
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    const bool written = write_common_line(out, format, arguments);
    va_end(arguments);
    if (written) {
        *out.at = '\0';
        entry.length = entry.text.size() - out.room;
        va_end(again);
        return;
    }
    // Any other conversion: the C library's formatting, cut the same way.
    const int wanted = std::vsnprintf(entry.text.data() + entry.length, room, format, again);
    va_end(again);
    if (wanted < 0) return;
    const auto length = static_cast<std::size_t>(wanted);
    entry.length += length < room ? length : room - 1;
}

namespace {

// Lets write put its piece at the entry's end, then ends the entry after it,
// as log_line does after a line.
template <typename Write>
void put_at_end(entry_text& entry, Write write) {
    const std::size_t room = entry.text.size() - entry.length;
    if (room == 0) return;
    line_writer out{entry.text.data() + entry.length, room};
    write(out);
    *out.at = '\0';
    entry.length = entry.text.size() - out.room;
}

}  // namespace

void put_text(entry_text& entry, std::string_view text) {
    put_at_end(entry, [&](line_writer& out) { out.put(text.data(), text.size()); });
}

void put_number(entry_text& entry, std::int64_t value) {
    put_at_end(entry, [&](line_writer& out) { out.put_number(value); });
}

void put_escaped(entry_text& entry, std::string_view text) {
    // Escaped in place when the entry has room for the longest logged form
    // and its terminating zero; otherwise through a buffer, then cut.
    const std::size_t room = entry.text.size() - entry.length;
    if (room >= logged_text_size) {
        entry.length += escape_into(text, {entry.text.data() + entry.length, logged_text_size});
        return;
    }
    char logged[logged_text_size];
    put_text(entry, escape_for_log(text, logged));
}
