// charcount-server: answers, over UDP port 666, how many times a character
// occurs in a file, and logs every request on standard output.
#include <array>
#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "count_symbols.h"
#include "host_names.h"
#include "platform.h"
#include "request.h"
#include "wire.h"

namespace {

// Long enough for any host name the reverse lookup can give.
constexpr std::size_t host_size = 1025;

int users_online = 0;

void print_users_online() {
    if (users_online != 0)
        std::printf("%d user on-line\n", users_online);
    else
        std::printf("No User on line\n");
}

void send_reply(platform::socket_handle udp_socket, const char* buff, int length,
                const platform::endpoint& client_addr) {
    std::printf("Server:%s\n", buff);
    std::printf("Sent %d bytes\n", platform::send_datagram(udp_socket, buff, length, client_addr));
}

// Counts symbol in the file named in file_name and logs the count; when the
// file cannot be counted, file_name receives the error text instead and -1
// is returned.
std::int64_t count_and_log(char* file_name, char symbol) {
    const count_result result = count_symbols(file_name, symbol);
    if (result.status != count_status::counted) {
        write_open_error(file_name);
        return -1;
    }
    std::printf("(Function): file:%s, symbols = %" PRId64 "\n", file_name, result.count);
    return result.count;
}

}  // namespace

int main(int /*argc*/, char** /*argv*/, char** /*envp*/) {
    alignas(8) std::array<char, wire::buff_size> buff{};

    std::setlocale(LC_ALL, "Russian");
    platform::start_console();
    std::printf("UDP DEMO Server\n");

    if (platform::start_socket_layer() != 0) {
        std::printf("Error WSAStartup : %d\n", platform::last_socket_error());
        return -1;
    }

    const platform::socket_handle udp_socket = platform::open_udp_socket();
    if (udp_socket == platform::invalid_socket) {
        std::printf("Socket() error: %d\n", platform::last_socket_error());
        platform::stop_socket_layer();
        return -1;
    }

    const platform::endpoint local_addr{platform::any_address, wire::server_port};
    if (platform::bind_socket(udp_socket, local_addr) != 0) {
        std::printf("bind error: %d\n", platform::last_socket_error());
        platform::close_socket(udp_socket);
        platform::stop_socket_layer();
        return -1;
    }

    // The one heap block of the run: the current request's file name, or the
    // error text that replaces it.
    auto* file_name = static_cast<char*>(std::calloc(file_name_size, 1));
    if (file_name == nullptr) {
        std::printf("malloc error\n");
        platform::close_socket(udp_socket);
        platform::stop_socket_layer();
        return -1;
    }

    std::array<char, host_size> host{};
    char dotted[platform::dotted_size];
    platform::flush_log();

    for (;;) {
        platform::endpoint client_addr{};
        const int n =
            platform::receive_datagram(udp_socket, buff.data(), wire::largest_request, client_addr);
        if (n < 0) std::printf("recvfrom error: %d\n", platform::last_socket_error());
        if (n > 0) std::printf("Get %d bytes\n", n);
        // A failed receive and a datagram too short to hold a name, a
        // separator, a character and a terminator carry no request.
        if (n < wire::smallest_request) {
            platform::flush_log();
            continue;
        }

        const char symbol = cut_request(buff.data(), n, file_name);
        std::printf("C=>S:%s:%c\n", file_name, symbol);

        const char* host_text = "Unknown host";
        if (host_names::look_up(client_addr.address, host.data(), host.size()))
            host_text = host.data();
        platform::dotted_address(client_addr.address, dotted);
        std::printf("+%s [%s:%d] new DATAGRAM!\n", host_text, dotted, client_addr.port);

        ++users_online;
        print_users_online();

        if (wire::is_exit_word(file_name)) {
            const int length = compose_exit_reply(buff.data());
            send_reply(udp_socket, buff.data(), length, client_addr);
            // The character of the command, as a signed byte, is the status.
            std::exit(static_cast<signed char>(symbol));
        }

        const std::int64_t result = count_and_log(file_name, symbol);

        buff.fill('\0');
        const int length = compose_reply(buff.data(), result, file_name);
        send_reply(udp_socket, buff.data(), length, client_addr);

        buff.fill('\0');
        --users_online;
        std::printf("-disconnect\n");
        print_users_online();
        platform::flush_log();
    }
}
