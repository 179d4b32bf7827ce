#include "options.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "address_reading.h"
#include "platform.h"
#include "port_text.h"

#ifndef CHARCOUNT_VERSION
#define CHARCOUNT_VERSION "unknown"
#endif

namespace {

constexpr int status_usage = 2;
constexpr std::uint32_t most_reply_rate = 1000000;

// What reading an option's value found wrong (no text: the value is taken),
// and whether the usage error quotes the option as written rather than its
// value.
struct value_problem {
    const char* text = nullptr;
    bool quotes_option = false;
};

value_problem read_port(const char* value, server_options& options) {
    const std::optional<std::uint16_t> port = wire::parse_port(value);
    if (!port) return {"not a port from 1 to 65535"};
    options.port = *port;
    return {};
}

value_problem read_bind(const char* value, server_options& options) {
    switch (parse_address(value, options.address)) {
        case address_reading::good:
            break;
        case address_reading::not_an_address:
            return {"not an IPv4 or IPv6 address"};
        case address_reading::unknown_interface:
            return {"no such network interface"};
    }
    return {};
}

value_problem read_user(const char* value, server_options& options) {
    if (*value == '\0') return {"empty user name", true};
    options.user = value;
    return {};
}

value_problem read_root(const char* value, server_options& options) {
    if (*value == '\0') return {"empty folder name"};
    options.root = value;
    return {};
}

value_problem read_allow(const char* value, server_options& options) {
    host_rules& rules = options.hosts;
    if (rules.allowed_count == host_rules::most_prefixes) return {"more than 64 --allow prefixes"};
    if (!parse_host_prefix(value, rules.allowed[rules.allowed_count]))
        return {"not an IPv4 or IPv6 address or prefix"};
    ++rules.allowed_count;
    return {};
}

value_problem read_reply_rate(const char* value, server_options& options) {
    const std::optional<std::uint32_t> rate = wire::parse_plain_decimal(value, most_reply_rate);
    if (!rate || *rate == 0) return {"not a reply rate from 1 to 1000000"};
    options.hosts.reply_rate = *rate;
    return {};
}

static_assert(platform::most_serving_sockets == 16, "the usage error names the bound");

value_problem read_serving_threads(const char* value, server_options& options) {
    const std::optional<std::uint32_t> threads =
        wire::parse_plain_decimal(value, static_cast<std::uint32_t>(platform::most_serving_sockets));
    if (!threads || *threads == 0) return {"not a number of serving threads from 1 to 16"};
    options.serving_threads = *threads;
    return {};
}

// One option of the command line: everything that parsing, --help and the
// usage line know of it.
struct option_spec {
    const char* name = nullptr;        // "--port"
    const char* short_name = nullptr;  // "-h", or none
    // The value as the usage and the help show it ("N"); none for an option
    // that takes no value and asks for an action instead.
    const char* value_name = nullptr;
    server_action action = server_action::serve;
    // Each use adds a value rather than replacing the last ("..." in the usage).
    bool adds = false;
    // It chooses where the server listens, which a socket handed over by the
    // service manager has already settled.
    bool places_socket = false;
    value_problem (*read)(const char* value, server_options& options) = nullptr;
    const char* help = nullptr;  // its lines in --help, a line feed between them
};

// In the order of the usage and the help. Of the options without a value,
// the one earlier here wins, wherever the arguments name it: --help over
// --version.
constexpr option_spec option_table[] = {
    {.name = "--port",
     .value_name = "N",
     .places_socket = true,
     .read = read_port,
     .help = "serve UDP port N, 1 to 65535 (default 666)"},
    {.name = "--bind",
     .value_name = "ADDRESS",
     .places_socket = true,
     .read = read_bind,
     .help = "serve only the address ADDRESS: IPv4 in dotted decimal\n"
             "such as 127.0.0.1, or IPv6 such as ::1 (a link-local one\n"
             "with its interface, fe80::1%eth0); :: serves every IPv6\n"
             "address and, where the system allows, every IPv4 one\n"
             "(default: every IPv4 address)"},
    {.name = "--user",
     .value_name = "NAME",
     .read = read_user,
     .help = "the user to serve as when started as root (default\n"
             "nobody)"},
    {.name = "--root",
     .value_name = "DIR",
     .read = read_root,
     .help = "serve the files under DIR alone: every name is taken as\n"
             "if DIR were /, and neither .., an absolute name nor a\n"
             "symbolic link leads out of it"},
    {.name = "--allow",
     .value_name = "PREFIX",
     .adds = true,
     .read = read_allow,
     .help = "answer only hosts in PREFIX: an address or a prefix\n"
             "such as 10.0.0.0/8 or 2001:db8::/32; may be repeated\n"
             "(default: every host)"},
    {.name = "--reply-rate",
     .value_name = "N",
     .read = read_reply_rate,
     .help = "at most N replies a second to one address (an IPv6\n"
             "/64 counting as one), N at once at most; requests\n"
             "beyond it get no reply (default: no bound)"},
    {.name = "--serving-threads",
     .value_name = "N",
     .read = read_serving_threads,
     .help = "serve the port with N threads, each its own socket,\n"
             "each sender always served by the same one (default:\n"
             "one for each processor, 16 at most; one on Windows)"},
    // -h is the client's spelling of --help, and so the server's too.
    {.name = "--help",
     .short_name = "-h",
     .action = server_action::show_help,
     .help = "show this help and exit"},
    {.name = "--version",
     .action = server_action::show_version,
     .help = "show the version and exit"},
};

constexpr const char* program_name = "charcount-server";
// The usage line wraps before an option that would end past this column.
constexpr int usage_columns = 76;
// Where each option's help begins on its line.
constexpr int help_column = 18;

// What --help prints between the usage and the options.
constexpr const char* help_summary =
    "Answer requests over UDP: how many times a character occurs in a file\n"
    "(relative names are taken from the working directory); log every request\n"
    "on standard output. With no options it serves UDP port 666 on every IPv4\n"
    "address of the host.\n";

// What --help prints after the options.
constexpr const char* help_notes =
    "Started as root on Linux, the server binds its port, then becomes NAME\n"
    "(its user and group, no supplementary groups) before serving, and ends\n"
    "with status 255 if it cannot. Not started as root, or on Windows, it never\n"
    "changes user and --user has no effect. With --root where the kernel\n"
    "cannot look names up beneath DIR (openat2, Linux 5.6), the server confines\n"
    "its own reads to DIR with Landlock (Linux 5.13), as any user; with neither\n"
    "it refuses to start.\n"
    "\n"
    "Exit status: the stop command's character as a byte (48 for '0');\n"
    "255 when start-up fails; 2 for a usage error; 0 after -h, --help or\n"
    "--version.\n";

// The width of an option as the help's first column shows it: "-h, --help",
// "--port N".
constexpr int label_width(const option_spec& option) {
    const auto length = [](const char* text) {
        return static_cast<int>(std::char_traits<char>::length(text));
    };
    int width = length(option.name);
    if (option.short_name != nullptr) width += length(option.short_name) + 2;
    if (option.value_name != nullptr) width += 1 + length(option.value_name);
    return width;
}

// Labels longer than this start their help on the next line.
constexpr bool labels_mostly_leave_room() {
    int longer = 0;
    for (const option_spec& option : option_table)
        if (2 + label_width(option) + 2 > help_column) ++longer;
    return longer <= 1;
}
static_assert(labels_mostly_leave_room(), "options' labels run into their help: move help_column");

bool names(const option_spec& option, std::string_view argument) {
    return argument == option.name ||
           (option.short_name != nullptr && argument == option.short_name);
}

// The option that takes a value and is called name, or nullptr.
const option_spec* option_with_value(std::string_view name) {
    for (const option_spec& option : option_table)
        if (option.value_name != nullptr && name == option.name) return &option;
    return nullptr;
}

server_options usage_error(const char* problem, const char* argument) {
    server_options wrong;
    wrong.action = server_action::usage_error;
    wrong.problem = problem;
    wrong.argument = argument;
    return wrong;
}

// "Usage: charcount-server [--port N] ...", the options that take a value,
// wrapped under the first of them; then, for --help, the options without one
// ("charcount-server -h | --help | --version") under the program's name.
void print_usage(std::FILE* out, bool with_actions) {
    const int indent = std::fprintf(out, "Usage: %s", program_name);
    int column = indent;
    for (const option_spec& option : option_table) {
        if (option.value_name == nullptr) continue;
        // " [--name VALUE]" and "..."
        const int width = 3 + label_width(option) + (option.adds ? 3 : 0);
        if (column + width > usage_columns) {
            std::fprintf(out, "\n%*s", indent, "");
            column = indent;
        }
        column += std::fprintf(out, " [%s %s]%s", option.name, option.value_name,
                               option.adds ? "..." : "");
    }
    std::fputc('\n', out);
    if (!with_actions) return;
    std::fprintf(out, "%*s", indent, program_name);
    const char* separator = " ";
    for (const option_spec& option : option_table) {
        if (option.value_name != nullptr) continue;
        if (option.short_name != nullptr) {
            std::fprintf(out, "%s%s", separator, option.short_name);
            separator = " | ";
        }
        std::fprintf(out, "%s%s", separator, option.name);
        separator = " | ";
    }
    std::fputc('\n', out);
}

// "  --port N        serve UDP port N...": the option, and its help from
// help_column on, each further line indented to it.
void print_option_help(std::FILE* out, const option_spec& option) {
    int column = std::fprintf(out, "  ");
    if (option.short_name != nullptr) column += std::fprintf(out, "%s, ", option.short_name);
    column += std::fprintf(out, "%s", option.name);
    if (option.value_name != nullptr) column += std::fprintf(out, " %s", option.value_name);
    // A label too long for the column: its help starts on the next line.
    if (column + 2 > help_column) column = std::fprintf(out, "\n") - 1;
    std::fprintf(out, "%*s", help_column - column, "");
    for (const char* line = option.help;;) {
        const char* end = std::strchr(line, '\n');
        if (end == nullptr) {
            std::fprintf(out, "%s\n", line);
            return;
        }
        std::fprintf(out, "%.*s\n%*s", static_cast<int>(end - line), line, help_column, "");
        line = end + 1;
    }
}

void print_help(std::FILE* out) {
    print_usage(out, true);
    std::fputs(help_summary, out);
    std::fputc('\n', out);
    for (const option_spec& option : option_table) print_option_help(out, option);
    std::fputc('\n', out);
    std::fputs(help_notes, out);
}

}  // namespace

server_options parse_options(int argc, char** argv) {
    server_options options;
    for (const option_spec& option : option_table) {
        if (option.value_name != nullptr) continue;
        for (int index = 1; index < argc; ++index) {
            if (names(option, argv[index])) {
                options.action = option.action;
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
        const option_spec* option = option_with_value(name);
        if (option == nullptr) return usage_error("unknown argument", argument);
        const char* value = nullptr;
        if (equals != nullptr)
            value = equals + 1;
        else if (index + 1 < argc)
            value = argv[++index];
        else
            return usage_error("missing value after", argument);

        if (option->places_socket) options.placement_option = argument;
        const value_problem problem = option->read(value, options);
        if (problem.text != nullptr)
            return usage_error(problem.text, problem.quotes_option ? argument : value);
    }
    return options;
}

int answer_command_line(const server_options& options) {
    switch (options.action) {
        case server_action::show_help:
            print_help(stdout);
            return 0;
        case server_action::show_version:
            std::printf("%s %s\n", program_name, CHARCOUNT_VERSION);
            return 0;
        case server_action::usage_error:
            std::fprintf(stderr, "%s: %s: '%s'\n", program_name, options.problem, options.argument);
            print_usage(stderr, false);
            return status_usage;
        case server_action::serve:
            break;
    }
    return 0;
}
