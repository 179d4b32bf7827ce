// A port number as the server's and the client's command lines take it, and
// the plain decimal it is written in: one reading for both programs, so that
// a port one accepts the other does too.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace wire {

// Decimal digits only, from 0 to largest: no sign, no blank or other byte
// before or after, no hexadecimal, and no leading zero ("0" itself is
// fine). A leading zero is refused rather than read as decimal because some
// tools read "0666" as octal (438): refusing it leaves the reader in no
// doubt which port is meant. An IPv4 address's parts are read the same way.
constexpr std::optional<std::uint32_t> parse_plain_decimal(std::string_view text,
                                                           std::uint32_t largest) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > largest) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A UDP port from 1 to 65535, in plain decimal as above.
constexpr std::optional<std::uint16_t> parse_port(std::string_view text) {
    const std::optional<std::uint32_t> value = parse_plain_decimal(text, 65535);
    if (!value || *value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace wire
