// The text of addresses and endpoints: one source for every platform, so
// that the log and the client's messages read the same everywhere (and
// Windows XP, which has no inet_ntop, needs none).
#include "platform.h"

namespace platform {

namespace {

char* put_decimal(char* out, std::uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* put_hex(char* out, unsigned group) {
    constexpr char hex_digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (group >> shift) & 0xF;
        if (digit == 0 && !started && shift > 0) continue;
        started = true;
        *out++ = hex_digits[digit];
    }
    return out;
}

char* put_address(char* out, const ip_address& address) {
    const auto& bytes = address.bytes;
    if (is_ipv4(address)) {
        for (std::size_t i = 12; i < 16; ++i) {
            out = put_decimal(out, bytes[i]);
            if (i < 15) *out++ = '.';
        }
        return out;
    }
    unsigned groups[8];
    for (std::size_t i = 0; i < 8; ++i) groups[i] = unsigned{bytes[2 * i]} << 8 | bytes[2 * i + 1];
    // The longest run of two zero groups or more, the first of equal ones,
    // is written "::" (RFC 5952, 4.2).
    int run_start = -1;
    int run_length = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - i > run_length) {
            run_start = i;
            run_length = end - i;
        }
        i = end;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == run_start) {
            *out++ = ':';
            *out++ = ':';
            i += run_length - 1;
            continue;
        }
        if (i > 0 && i != run_start + run_length) *out++ = ':';
        out = put_hex(out, groups[i]);
    }
    if (address.zone != 0) {
        *out++ = '%';
        out = put_decimal(out, address.zone);
    }
    return out;
}

}  // namespace

void address_text(const ip_address& address, char (&text)[address_text_size]) {
    *put_address(text, address) = '\0';
}

void endpoint_text(const endpoint& where, char (&text)[endpoint_text_size]) {
    const bool ipv6 = !is_ipv4(where.address);
    char* out = text;
    if (ipv6) *out++ = '[';
    out = put_address(out, where.address);
    if (ipv6) *out++ = ']';
    *out++ = ':';
    *put_decimal(out, where.port) = '\0';
}

}  // namespace platform
