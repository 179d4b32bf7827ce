/*
 * Copies text into a caller's buffer in one pass, turning control bytes into four-character
 * escapes; escape_for_log wraps escape_into and returns the buffer.
 */
#include "log_escape.h"

namespace {

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

std::size_t escape_into(std::string_view text, std::span<char> out) {
    if (out.empty()) return 0;
    constexpr char hex_digits[] = "0123456789ABCDEF";
    const std::size_t room = out.size() - 1;  // the terminating zero's byte kept free
    std::size_t length = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!needs_escape(byte)) {
            if (length + 1 > room) break;
            out[length++] = c;
            continue;
        }
        // All four characters or none: with three left, the loop ends here.
        if (length + 4 > room) break;
        out[length++] = '\\';
        out[length++] = 'x';
        out[length++] = hex_digits[byte >> 4];
        out[length++] = hex_digits[byte & 0x0F];
    }
    // In bounds, since length never exceeds room.
    out[length] = '\0';
    return length;
}

const char* escape_for_log(std::string_view text, std::span<char> out) {
    // An empty span's data() may be null, unfit for "%s".
    if (out.empty()) return "";
    escape_into(text, out);
    return out.data();
}
