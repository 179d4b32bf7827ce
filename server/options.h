// The server's command line: with no arguments it serves port 666 on every
// IPv4 address; options choose the port, one address (IPv4 or IPv6, or every
// IPv6 one, which takes IPv4 too where the system allows it), and the user
// that a server started as root becomes; the folder served, the hosts
// answered and how many replies an address may draw.
#pragma once

#include <cstdint>

#include "host_rules.h"
#include "ip_address.h"
#include "wire.h"

enum class server_action { serve, show_help, show_version, usage_error };

struct server_options {
    server_action action = server_action::serve;
    std::uint16_t port = wire::server_port;
    platform::ip_address address = platform::any_ipv4;  // unspecified: every local address
    const char* user = "nobody";  // the user a server started as root becomes
    // The last --port or --bind given, when one was: none may stand beside a
    // socket handed over by the service manager.
    const char* placement_option = nullptr;
    // The folder every name is looked up in as if it were /, or nullptr.
    const char* root = nullptr;
    host_rules hosts;  // the hosts answered, and how often
    // Serving threads asked for (--serving-threads), or 0: one for each
    // processor. A service manager that hands sockets over chooses their
    // number instead: one thread each.
    std::uint32_t serving_threads = 0;
    // For a usage error: what is wrong, and the argument it is about.
    const char* problem = nullptr;
    const char* argument = nullptr;
};

// Reads argv. --help (or -h) anywhere wins over everything else, then
// --version; otherwise every argument must be a known option ("--name VALUE"
// or "--name=VALUE"; the last of a repeated option counts), or the result is
// a usage error; --allow adds a prefix each time. The result refers to
// argv's texts; nothing is copied.
server_options parse_options(int argc, char** argv);

// For every action but serve: prints the help or the version on standard
// output, or the problem and the usage line on standard error, and returns
// the exit status (0, or 2 for a usage error).
int answer_command_line(const server_options& options);
