#include "server/request.h"

#include <charconv>
#include <cstring>
#include <string_view>

char cut_request(const char* buff, int n, char* file_name) {
    const auto name_length = static_cast<std::size_t>(n - smallest_request);
    std::strncpy(file_name, buff, name_length);
    file_name[name_length] = '\0';
    return buff[n - 2];
}

bool is_exit_command(const char* file_name) {
    return std::strcmp(file_name, "exit") == 0 || std::strcmp(file_name, "Exit") == 0 ||
           std::strcmp(file_name, "EXIT") == 0;
}

int compose_reply(char* buff, std::int64_t result, const char* file_name, char* bytes) {
    // Leave room for the line feed and a terminating zero whatever the text.
    constexpr std::size_t longest_text = buff_size - 2;
    if (result < 0) {
        std::strncpy(buff, file_name, longest_text);
    } else {
        const auto written = std::to_chars(bytes, bytes + bytes_size - 1, result, 10);
        *written.ptr = '\0';
        std::strcpy(buff, "Answer:");
        std::strcat(buff, bytes);
    }
    std::size_t length = strnlen(buff, longest_text);
    buff[length++] = '\n';
    buff[length] = '\0';
    return static_cast<int>(length);
}

int compose_exit_reply(char* buff) {
    constexpr std::string_view exiting = "Exiting...\n";
    std::memcpy(buff, exiting.data(), exiting.size());
    buff[exiting.size()] = '\0';
    return static_cast<int>(exiting.size());
}
