// The client's command line: what to ask, where, and how patiently.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire.h"

namespace client {

enum class action { ask_count, stop_server, show_help, show_version };

struct settings {
    action what = action::ask_count;
    std::string host = "127.0.0.1";
    std::uint16_t port = wire::server_port;
    std::chrono::milliseconds timeout{2000};
    int retries = 2;
    std::string file_name;
    char symbol = '0';
};

// The longest file name a request can carry: the server takes at most 1023
// bytes, three of which are the blank, the character and the line feed.
inline constexpr std::size_t max_file_name = wire::longest_name;

// The byte that CHAR stands for: one byte as it is, or an escape (\n, \r, \t,
// \0, \\, \xHH). nullopt when it is empty, longer than one byte, or an
// unknown escape.
std::optional<char> decode_char(std::string_view text);

// Parses argv. Returns the settings, or nullopt with the reason in error.
std::optional<settings> parse_command_line(int argc, char** argv, std::string& error);

}  // namespace client
