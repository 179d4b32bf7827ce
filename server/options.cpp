#include "options.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "port_text.h"

#ifndef CHARCOUNT_VERSION
#define CHARCOUNT_VERSION "unknown"
#endif

namespace {

constexpr int status_usage = 2;

constexpr const char* usage_line =
    "Usage: charcount-server [--port N] [--bind ADDRESS] [--user NAME]\n";

// What --help prints after the usage line.
constexpr const char* help_text =
    "       charcount-server -h | --help | --version\n"
    "Answer requests over UDP: how many times a character occurs in a file\n"
    "(relative names are taken from the working directory); log every request\n"
    "on standard output. With no options it serves UDP port 666 on every IPv4\n"
    "address of the host.\n"
    "\n"
    "  --port N        serve UDP port N, 1 to 65535 (default 666)\n"
    "  --bind ADDRESS  serve only the address ADDRESS: IPv4 in dotted decimal\n"
    "                  such as 127.0.0.1, or IPv6 such as ::1 (a link-local one\n"
    "                  with its interface, fe80::1%eth0); :: serves every IPv6\n"
    "                  address and, where the system allows, every IPv4 one\n"
    "                  (default: every IPv4 address)\n"
    "  --user NAME     the user to serve as when started as root (default\n"
    "                  nobody)\n"
    "  -h, --help      show this help and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "Started as root on Linux, the server binds its port, then becomes NAME\n"
    "(its user and group, no supplementary groups) before serving, and ends\n"
    "with status 255 if it cannot. Not started as root, or on Windows, it never\n"
    "changes user and --user has no effect.\n"
    "\n"
    "Exit status: the stop command's character as a byte (48 for '0');\n"
    "255 when start-up fails; 2 for a usage error; 0 after -h, --help or\n"
    "--version.\n";

// Four decimal parts 0 to 255, separated by dots, each without a leading
// zero (so that nothing reads as octal).
bool parse_ipv4(std::string_view text, std::uint32_t& address) {
    std::uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        const bool last = part == 3;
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
            if (count > 6 || !parse_ipv4(part, ipv4)) return false;
            groups[count++] = ipv4 >> 16;
            groups[count++] = ipv4 & 0xFFFF;
            break;
        }
        const std::optional<unsigned> group = parse_hex_group(part);
        if (!group || count == 8) return false;
        groups[count++] = *group;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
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

enum class address_reading { good, not_an_address, unknown_interface };

// An IPv4 address in dotted decimal, or an IPv6 one with, for a link-local
// address, its interface after "%" (a name, or the interface's number).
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
    if (const std::optional<std::uint32_t> number = wire::parse_plain_decimal(zone, 0xFFFFFFFFu)) {
        address.zone = *number;
    } else {
        const std::string name(zone);
        address.zone = platform::interface_index(name.c_str());
    }
    return address.zone != 0 ? address_reading::good : address_reading::unknown_interface;
}

server_options usage_error(const char* problem, const char* argument) {
    server_options wrong;
    wrong.action = server_action::usage_error;
    wrong.problem = problem;
    wrong.argument = argument;
    return wrong;
}

}  // namespace

server_options parse_options(int argc, char** argv) {
    server_options options;
    // -h is the client's spelling of --help, and so the server's too.
    for (const server_action asked : {server_action::show_help, server_action::show_version}) {
        for (int index = 1; index < argc; ++index) {
            const std::string_view argument = argv[index];
            const bool found = asked == server_action::show_help
                                   ? argument == "--help" || argument == "-h"
                                   : argument == "--version";
            if (found) {
                options.action = asked;
                return options;
            }
        }
    }

    for (int index = 1; index < argc; ++index) {
        const char* argument = argv[index];
        // "--name=VALUE" or "--name VALUE".
        const char* equals = std::strchr(argument, '=');
        const std::string_view name(argument, equals != nullptr
                                                  ? static_cast<std::size_t>(equals - argument)
                                                  : std::strlen(argument));
        if (name != "--port" && name != "--bind" && name != "--user")
            return usage_error("unknown argument", argument);
        const char* value = nullptr;
        if (equals != nullptr)
            value = equals + 1;
        else if (index + 1 < argc)
            value = argv[++index];
        else
            return usage_error("missing value after", argument);

        if (name != "--user") options.placement_option = argument;
        if (name == "--port") {
            const std::optional<std::uint16_t> port = wire::parse_port(value);
            if (!port) return usage_error("not a port from 1 to 65535", value);
            options.port = *port;
        } else if (name == "--bind") {
            switch (parse_address(value, options.address)) {
                case address_reading::good:
                    break;
                case address_reading::not_an_address:
                    return usage_error("not an IPv4 or IPv6 address", value);
                case address_reading::unknown_interface:
                    return usage_error("no such network interface", value);
            }
        } else {
            if (*value == '\0') return usage_error("empty user name", argument);
            options.user = value;
        }
    }
    return options;
}

int answer_command_line(const server_options& options) {
    switch (options.action) {
        case server_action::show_help:
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            return 0;
        case server_action::show_version:
            std::printf("charcount-server %s\n", CHARCOUNT_VERSION);
            return 0;
        case server_action::usage_error:
            std::fprintf(stderr, "charcount-server: %s: '%s'\n%s", options.problem,
                         options.argument, usage_line);
            return status_usage;
        case server_action::serve:
            break;
    }
    return 0;
}
