#include "options.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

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
    "  --bind ADDRESS  serve only the IPv4 address ADDRESS, in dotted decimal\n"
    "                  such as 127.0.0.1 (default: every address)\n"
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

        if (name == "--port") {
            const std::optional<std::uint16_t> port = wire::parse_port(value);
            if (!port) return usage_error("not a port from 1 to 65535", value);
            options.port = *port;
        } else if (name == "--bind") {
            if (!parse_ipv4(value, options.address))
                return usage_error("not a dotted IPv4 address", value);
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
