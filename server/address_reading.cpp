/*
 * Turns address text from the command line into platform::ip_address values and host prefixes.
 * Both entry points try dotted IPv4 first and then the IPv6 groups, whose last part may be dotted
 * IPv4 again. The parsing helpers write their result only after the whole text has passed, so a
 * failed try leaves nothing behind for the next one.
 */
#include "address_reading.h"

#include <optional>
#include <string>

#include "platform.h"
#include "port_text.h"

namespace {

// Four decimal parts 0 to 255, separated by dots, each without a leading
// zero (so that nothing reads as octal).
bool parse_ipv4(std::string_view text, std::uint32_t& address) {
    std::uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        const bool last = part == 3;
        // The first three parts need a dot after them and the fourth must have none, so both
        // "1.2.3" and "1.2.3.4.5" fail here.
        if (last != (dot == std::string_view::npos)) return false;
        const std::optional<std::uint32_t> value =
            wire::parse_plain_decimal(text.substr(0, dot), 255);
        if (!value) return false;
        result = (result << 8) | *value;
        if (!last) text.remove_prefix(dot + 1);
    }
    address = result;
    return true;
}

std::optional<unsigned> parse_hex_group(std::string_view text) {
    // Four digits at most keep the value within 16 bits. Refusing an empty group also refuses a
    // single colon at the start, as in ":1".
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// The text forms of RFC 4291 (2.2): eight groups of one to four hexadecimal
// digits separated by colons, one run of zero groups written "::", and the
// last two groups in dotted decimal if wished (::ffff:192.0.2.1).
bool parse_ipv6_groups(std::string_view text, platform::ip_address& address) {
    unsigned groups[8];
    int count = 0;
    int gap_at = -1;  // where "::" stands, when it does
    if (text.starts_with("::")) {
        gap_at = 0;
        text.remove_prefix(2);
    }
    while (!text.empty()) {
        const std::size_t colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
            std::uint32_t ipv4 = 0;
            // The dotted form fills two groups, so at most six may stand before it.
            if (count > 6 || !parse_ipv4(part, ipv4)) return false;
            groups[count++] = ipv4 >> 16;
            groups[count++] = ipv4 & 0xFFFF;
            break;
        }
        const std::optional<unsigned> group = parse_hex_group(part);
        // Checking for eight groups before the write keeps the index inside the array.
        if (!group || count == 8) return false;
        groups[count++] = *group;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
        // A second colon directly after the one just removed is "::". The gap is kept as the
        // number of groups before it, and a second gap is refused because its length would be
        // ambiguous.
        if (text.starts_with(":")) {
            if (gap_at >= 0) return false;
            gap_at = count;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return false;  // a colon at the end
        }
    }
    // "::" stands for one zero group at least.
    if (gap_at < 0 ? count != 8 : count > 7) return false;
    const int zeros = 8 - count;
    platform::ip_address parsed;
    for (int i = 0, at = 0; i < count; ++i, ++at) {
        if (i == gap_at) at += zeros;
        parsed.bytes[static_cast<std::size_t>(2 * at)] = static_cast<std::uint8_t>(groups[i] >> 8);
        parsed.bytes[static_cast<std::size_t>(2 * at + 1)] = static_cast<std::uint8_t>(groups[i]);
    }
    address = parsed;
    return true;
}

}  // namespace

address_reading parse_address(std::string_view text, platform::ip_address& address) {
    std::uint32_t ipv4 = 0;
    if (parse_ipv4(text, ipv4)) {
        address = ipv4;
        return address_reading::good;
    }
    const std::size_t percent = text.find('%');
    if (!parse_ipv6_groups(text.substr(0, percent), address))
        return address_reading::not_an_address;
    if (percent == std::string_view::npos) return address_reading::good;
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty()) return address_reading::not_an_address;
    // A zone that reads as a number is taken as it is, without looking the interface up; other
    // text is looked up by name. Zero means unknown either way, and the address has already been
    // written by then.
    if (const std::optional<std::uint32_t> number = wire::parse_plain_decimal(zone, 0xFFFFFFFFu)) {
        address.zone = *number;
    } else {
        const std::string name(zone);
        address.zone = platform::interface_index(name.c_str());
    }
    return address.zone != 0 ? address_reading::good : address_reading::unknown_interface;
}

bool parse_host_prefix(const char* text, host_prefix& prefix) {
    const std::string_view whole(text);
    const std::size_t slash = whole.find('/');
    const std::string_view address = whole.substr(0, slash);
    host_prefix parsed;
    std::uint32_t ipv4 = 0;
    // Both the largest length allowed and, below, the sign of which family was read.
    int most = 128;
    if (parse_ipv4(address, ipv4)) {
        parsed.address = ipv4;
        most = 32;
    } else if (!parse_ipv6_groups(address, parsed.address)) {
        return false;
    }
    int length = most;
    if (slash != std::string_view::npos) {
        const std::optional<std::uint32_t> given =
            wire::parse_plain_decimal(whole.substr(slash + 1), static_cast<std::uint32_t>(most));
        if (!given) return false;
        length = static_cast<int>(*given);
    }
    // An IPv4 prefix counts on the mapped form: its 96 bits of ::ffff: first.
    parsed.length = most == 32 ? 96 + length : length;
    for (int bit = parsed.length; bit < 128; ++bit)
        parsed.address.bytes[static_cast<std::size_t>(bit / 8)] &=
            static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    prefix = parsed;
    return true;
}
