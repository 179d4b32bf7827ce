// Load generator: sends the same request to a server on 127.0.0.1, keeping
// a given number of requests in flight, and prints the rate of replies and
// how many were lost.
//
//   load_generator PORT FILE SYMBOL IN_FLIGHT TOTAL [TIMEOUT_MS [SOURCE_ADDRESS]]
//
// SYMBOL is one character, or a byte value in decimal (10 for LF). A request
// whose reply has not come within TIMEOUT_MS (default 500) of the last reply
// counts as lost. SOURCE_ADDRESS is the loopback address requests come from
// (127.0.0.1 when not given). Output, one line:
//   requests=.. replies=.. lost=.. wrong=.. seconds=.. rate=.. reply="Answer:..."
// where wrong counts replies that differ from the first one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

int parse_symbol(const char* text) {
    if (std::strlen(text) == 1) return static_cast<unsigned char>(text[0]);
    return std::atoi(text);
}

std::string printable(const char* data, long size) {
    std::string shown;
    for (long i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte == '\n')
            shown += "\\n";
        else if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else
            shown += static_cast<char>(byte);
    }
    return shown;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s PORT FILE SYMBOL IN_FLIGHT TOTAL [TIMEOUT_MS [SOURCE_ADDRESS]]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    std::string request = argv[2];
    request += ' ';
    request += static_cast<char>(parse_symbol(argv[3]));
    request += '\n';
    const long in_flight = std::atol(argv[4]);
    const long total = std::atol(argv[5]);
    const int timeout_ms = argc > 6 ? std::atoi(argv[6]) : 500;
    if (port <= 0 || in_flight <= 0 || total <= 0 || timeout_ms <= 0) {
        std::fprintf(stderr, "load_generator: bad arguments\n");
        return 2;
    }

    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int receive_buffer = 4 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (argc > 7) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, argv[7], &source.sin_addr) != 1 ||
            ::bind(udp, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            std::fprintf(stderr, "load_generator: cannot send from %s\n", argv[7]);
            return 1;
        }
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (udp < 0 || ::connect(udp, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        std::perror("load_generator: socket");
        return 1;
    }

    long sent = 0;
    long replies = 0;
    long given_up = 0;
    long wrong = 0;
    std::array<char, 2048> first_reply{};
    long first_reply_size = -1;
    std::array<char, 2048> reply{};

    const auto send_one = [&] {
        if (::send(udp, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()))
            ++sent;
        else
            ++given_up, ++sent;  // never left: as good as lost
    };

    const auto start = clock_type::now();
    auto last_reply = start;
    while (sent < in_flight && sent < total) send_one();
    for (;;) {
        const long outstanding = sent - replies - given_up;
        if (outstanding <= 0 && sent >= total) break;
        pollfd ready{udp, POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) <= 0) {
            // Nothing came for a while: whatever is outstanding is lost.
            given_up += outstanding > 0 ? outstanding : 0;
            while (sent < total && sent - replies - given_up < in_flight) send_one();
            continue;
        }
        const ssize_t got = ::recv(udp, reply.data(), reply.size(), 0);
        if (got < 0) continue;
        last_reply = clock_type::now();
        if (first_reply_size < 0) {
            first_reply_size = got;
            std::memcpy(first_reply.data(), reply.data(), static_cast<std::size_t>(got));
        } else if (got != first_reply_size ||
                   std::memcmp(first_reply.data(), reply.data(), static_cast<std::size_t>(got)) != 0) {
            ++wrong;
        }
        if (sent - replies - given_up > 0)
            ++replies;
        else
            ++replies, --given_up;  // a late reply to one counted as lost
        while (sent < total && sent - replies - given_up < in_flight) send_one();
    }

    const double seconds = std::chrono::duration<double>(last_reply - start).count();
    std::printf("requests=%ld replies=%ld lost=%ld wrong=%ld seconds=%.6f rate=%.0f reply=\"%s\"\n",
                sent, replies, sent - replies, wrong, seconds,
                seconds > 0 ? static_cast<double>(replies) / seconds : 0.0,
                printable(first_reply.data(), first_reply_size < 0 ? 0 : first_reply_size).c_str());
    return replies > 0 ? 0 : 1;
}
