// charcount-server: answers, over UDP (port 666 unless told otherwise), how many
// times a character occurs in a file, and logs every request on standard output.
#include <array>
#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "count_symbols.h"
#include "host_names.h"
#include "log_escape.h"
#include "options.h"
#include "platform.h"
#include "process.h"
#include "request.h"
#include "wire.h"

namespace {

// Long enough for any host name the reverse lookup can give.
constexpr std::size_t host_size = 1025;
// Datagrams taken per receive when several are waiting.
constexpr std::size_t batch_size = 32;

int users_online = 0;

void print_users_online() {
    if (users_online != 0)
        std::printf("%d user on-line\n", users_online);
    else
        std::printf("No User on line\n");
}

void send_reply(platform::socket_handle udp_socket, const char* buff, int length,
                const platform::arrival& client_addr) {
    // The reply's own closing line feed is logged as it is: an empty line
    // follows every entry.
    char logged[logged_text_size];
    const std::string_view text(buff, static_cast<std::size_t>(length - 1));
    std::printf("Server:%s\n\n", escape_for_log(text, logged));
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
    char logged[logged_text_size];
    std::printf("(Function): file:%s, symbols = %" PRId64 "\n", escape_for_log(file_name, logged),
                result.count);
    return result.count;
}

// Datagrams that are not answered: one from a well-known service port (an
// echo or time service, another server like this one, or a forged source)
// would start a loop of replies between two services that answer anything;
// one sent to a broadcast or multicast address would reach every server of
// the network at once. Returns the reason, or nullptr when it may be answered.
const char* why_not_answered(const platform::arrival& from) {
    constexpr std::uint16_t first_unprivileged_port = 1024;
    if (from.sender.port < first_unprivileged_port) return "sent from a service port";
    if (from.to_group) return "sent to a broadcast or multicast address";
    return nullptr;
}

// Serves one received datagram: logs it, and answers it when it carries a
// request that may be answered. buff holds the datagram and then the reply.
void serve_datagram(platform::socket_handle udp_socket, const platform::datagram_slot& slot,
                    char* file_name) {
    char* const buff = slot.data;
    const int n = slot.length;
    if (n < 0) std::printf("recvfrom error: %d\n", slot.error);
    if (n > 0) std::printf("Get %d bytes\n", n);
    // A failed receive and a datagram too short to hold a name, a separator,
    // a character and a terminator carry no request.
    if (n < wire::smallest_request) return;

    const platform::arrival& client_addr = slot.from;
    char dotted[platform::dotted_size];
    platform::dotted_address(client_addr.sender.address, dotted);
    if (const char* reason = why_not_answered(client_addr)) {
        std::printf("Not answered: [%s:%d] %s\n", dotted, client_addr.sender.port, reason);
        return;
    }

    const char symbol = cut_request(buff, n, file_name);
    // What a client sent, as the log shows it.
    char logged[logged_text_size];
    std::printf("C=>S:%s:%c\n", escape_for_log(file_name, logged), symbol);

    std::array<char, host_size> host;
    const char* host_text = "Unknown host";
    if (host_names::look_up(client_addr.sender.address, host.data(), host.size()))
        host_text = host.data();
    std::printf("+%s [%s:%d] new DATAGRAM!\n", escape_for_log(host_text, logged), dotted,
                client_addr.sender.port);

    ++users_online;
    print_users_online();

    if (wire::is_exit_word(file_name)) {
        const int length = compose_exit_reply(buff);
        send_reply(udp_socket, buff, length, client_addr);
        // The character of the command, as a signed byte, is the status.
        std::exit(static_cast<signed char>(symbol));
    }

    const std::int64_t result = count_and_log(file_name, symbol);

    std::memset(buff, 0, wire::buff_size);
    const int length = compose_reply(buff, result, file_name);
    send_reply(udp_socket, buff, length, client_addr);

    std::memset(buff, 0, wire::buff_size);
    --users_online;
    std::printf("-disconnect\n");
    print_users_online();
}

}  // namespace

int main(int argc, char** argv, char** /*envp*/) {
    const server_options options = parse_options(argc, argv);
    if (options.action != server_action::serve) return answer_command_line(options);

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

    const platform::endpoint local_addr{options.address, options.port};
    if (platform::bind_socket(udp_socket, local_addr) != 0) {
        std::printf("bind error: %d\n", platform::last_socket_error());
        platform::close_socket(udp_socket);
        platform::stop_socket_layer();
        return -1;
    }

    char drop_failure[platform::drop_reason_size];
    if (!platform::drop_root(options.user, drop_failure)) {
        std::printf("Cannot become user %s: %s\n", options.user, drop_failure);
        platform::close_socket(udp_socket);
        platform::stop_socket_layer();
        return -1;
    }

    // A large file is counted on every processor: the counting threads and
    // their buffers are made here, once.
    start_counting_threads();

    // The loop's one heap block: the current request's file name, or the
    // error text that replaces it.
    auto* file_name = static_cast<char*>(std::calloc(file_name_size, 1));
    if (file_name == nullptr) {
        std::printf("malloc error\n");
        platform::close_socket(udp_socket);
        platform::stop_socket_layer();
        return -1;
    }

    // The receive buffers of one batch of requests, each also the area in
    // which its reply is composed.
    std::array<std::array<char, wire::buff_size>, batch_size> buffs{};
    std::array<platform::datagram_slot, batch_size> batch;
    for (std::size_t i = 0; i < batch_size; ++i) {
        batch[i].data = buffs[i].data();
        batch[i].capacity = wire::largest_request;
    }
    platform::flush_log();

    for (;;) {
        const int received = platform::receive_datagrams(udp_socket, batch);
        if (received < 0) {
            std::printf("recvfrom error: %d\n", platform::last_socket_error());
            platform::flush_log();
            continue;
        }
        // Requests are served one after the other in arrival order, each
        // with its complete log; the batch's log goes out in one write.
        platform::hold_interrupts();
        for (int i = 0; i < received; ++i)
            serve_datagram(udp_socket, batch[static_cast<std::size_t>(i)], file_name);
        platform::flush_log();
        platform::release_interrupts();
    }
}
