// Load generator: sends requests to a server on 127.0.0.1, keeping a given
// number of requests in flight, and prints the rate of replies and how many
// were lost.
//
//   load_generator [--files=COUNT] PORT FILE SYMBOL IN_FLIGHT TOTAL [TIMEOUT_MS [SOURCE_ADDRESS]]
//
// SYMBOL is one character, or a byte value in decimal (10 for LF). A request
// whose reply has not come within TIMEOUT_MS (default 500) of the last reply
// counts as lost. SOURCE_ADDRESS is the loopback address requests come from
// (127.0.0.1 when not given). With --files=COUNT, FILE holds one %d and the
// requests name FILE with 0, 1, ... COUNT-1 in turn (/dir/f%d.txt: /dir/f0.txt
// to /dir/f999.txt for 1000); give them the same content, so that every reply
// is the same. Output, one line:
//   requests=.. replies=.. lost=.. wrong=.. seconds=.. rate=.. reply="Answer:..."
// where wrong counts replies that differ from the first one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "loopback.h"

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

// Whether pattern holds exactly one conversion, and that one is %d.
bool one_number_in(std::string_view pattern) {
    const std::size_t first = pattern.find('%');
    return first != std::string_view::npos && first + 1 < pattern.size() && pattern[first + 1] == 'd' &&
           pattern.find('%', first + 1) == std::string_view::npos;
}

// The requests sent in turn: FILE SYMBOL for one file, or one for each
// number of the pattern.
std::vector<std::string> make_requests(const char* file, char symbol, long file_count) {
    std::vector<std::string> requests;
    const auto add = [&](std::string name) {
        name += ' ';
        name += symbol;
        name += '\n';
        requests.push_back(std::move(name));
    };
    if (file_count == 0) {
        add(file);
        return requests;
    }
    for (long i = 0; i < file_count; ++i) {
        std::vector<char> name(std::strlen(file) + 24);
        std::snprintf(name.data(), name.size(), file, static_cast<int>(i));
        add(name.data());
    }
    return requests;
}

}  // namespace

int main(int argc, char** argv) {
    // Options first, then the positional arguments, args[1] onwards.
    long file_count = 0;
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strncmp(argv[first], "--files=", 8) == 0) {
            file_count = std::atol(argv[first] + 8);
        } else {
            std::fprintf(stderr, "load_generator: unknown option %s\n", argv[first]);
            return 2;
        }
    }
    std::vector<const char*> args{argv[0]};
    args.insert(args.end(), argv + first, argv + argc);
    const int arg_count = static_cast<int>(args.size());
    if (arg_count < 6) {
        std::fprintf(stderr,
                     "usage: %s [--files=COUNT] PORT FILE SYMBOL IN_FLIGHT TOTAL [TIMEOUT_MS [SOURCE_ADDRESS]]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(args[1]);
    const long in_flight = std::atol(args[4]);
    const long total = std::atol(args[5]);
    const int timeout_ms = arg_count > 6 ? std::atoi(args[6]) : 500;
    if (port <= 0 || in_flight <= 0 || total <= 0 || timeout_ms <= 0 || file_count < 0 ||
        file_count > 1000000 || (file_count > 0 && !one_number_in(args[2]))) {
        std::fprintf(stderr, "load_generator: bad arguments\n");
        return 2;
    }
    const std::vector<std::string> requests =
        make_requests(args[2], static_cast<char>(parse_symbol(args[3])), file_count);

    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int receive_buffer = 4 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (arg_count > 7) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, args[7], &source.sin_addr) != 1 ||
            ::bind(udp, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            std::fprintf(stderr, "load_generator: cannot send from %s\n", args[7]);
            return 1;
        }
    }
    const sockaddr_in server = loopback_server(port);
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
    // With one in flight, each reply's time since its request was sent.
    std::vector<double> reply_us;
    if (in_flight == 1) reply_us.reserve(static_cast<std::size_t>(total));
    auto last_send = clock_type::now();

    const auto send_one = [&] {
        last_send = clock_type::now();
        const std::string& request = requests[static_cast<std::size_t>(sent) % requests.size()];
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
        if (in_flight == 1 && sent - replies - given_up > 0)
            reply_us.push_back(std::chrono::duration<double, std::micro>(last_reply - last_send).count());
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
    std::printf("requests=%ld replies=%ld lost=%ld wrong=%ld seconds=%.6f rate=%.0f reply=\"%s\"",
                sent, replies, sent - replies, wrong, seconds,
                seconds > 0 ? static_cast<double>(replies) / seconds : 0.0,
                printable(first_reply.data(), first_reply_size < 0 ? 0 : first_reply_size).c_str());
    if (!reply_us.empty()) {
        const auto middle = reply_us.begin() + static_cast<std::ptrdiff_t>(reply_us.size() / 2);
        std::nth_element(reply_us.begin(), middle, reply_us.end());
        std::printf(" median_us=%.1f", *middle);
    }
    std::printf("\n");
    return replies > 0 ? 0 : 1;
}
