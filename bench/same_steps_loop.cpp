// Baseline for the load benchmark: the least a server must do that takes
// the same file steps as charcount-server for each request. It receives a
// batch (one recvmmsg of up to 32, waiting for the first only), reads every
// file of it through the server's own quick reads (the name looked up from
// the kernel's cache, the file checked and reopened through its descriptor,
// read, both closed: the lookups, reads and closes each one io_uring
// submission per batch), counts, replies with one sendmmsg, and writes one
// log text for the batch to standard output, with the lines and bytes the
// server's log has for each request (the sender's address standing in for
// its name): the log's volume is set by its format, so a baseline that
// wrote less would save work any such server must do. No names of senders, no
// workers, no order between senders, no log thread: what the server spends
// beyond this loop is its own part.
//
//   same_steps_loop [--threads=N] [PORT]     (default 1 thread, port 666)
//
// With N threads, each serves its own socket, the N sockets sharing the
// port as the server's serving threads share it: opened and bound by the
// platform layer's calls for a shared port, the kernel steering each
// datagram by its sender's address alone (N > 1). Each thread has its own
// buffers and its own quick reader, started on the thread itself (a
// reader's ring takes submissions only from the thread that made it, and a
// reader started elsewhere falls back to plain calls); the threads share
// the process's table of descriptors, and standard output, where
// each batch's log text is one write: on a regular file the kernel keeps
// the file position under a lock of its own, so a batch's lines land
// together, never mixed with another thread's. The first thread is the
// process's own (main's), the others are started beside it.
//
// A file not read quickly (large, missing, or on a file system that may
// wait) gets the open error's reply: the benchmarks ask only small cached
// files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform.h"
#include "quick_reads.h"
#include "request.h"
#include "text_count.h"

namespace {

constexpr std::size_t batch = platform::quick_batch;

struct loop_state {
    std::array<std::array<char, wire::buff_size>, batch> in_buffers{};
    std::array<std::array<char, wire::buff_size>, batch> replies{};
    std::array<std::array<char, wire::name_size>, batch> names{};
    std::array<sockaddr_in, batch> senders{};
    std::array<iovec, batch> in_vectors{};
    std::array<iovec, batch> out_vectors{};
    std::array<mmsghdr, batch> in{};
    std::array<mmsghdr, batch> out{};
    std::array<platform::quick_read, batch> reads{};
    std::array<char, batch * 4 * wire::name_size> log{};
};

[[noreturn]] void serve(int udp, platform::quick_reader& reader, loop_state& s) {
    for (;;) {
        for (std::size_t i = 0; i < batch; ++i) {
            s.in_vectors[i] = {s.in_buffers[i].data(), s.in_buffers[i].size()};
            s.in[i] = {};
            s.in[i].msg_hdr.msg_name = &s.senders[i];
            s.in[i].msg_hdr.msg_namelen = sizeof s.senders[i];
            s.in[i].msg_hdr.msg_iov = &s.in_vectors[i];
            s.in[i].msg_hdr.msg_iovlen = 1;
        }
        const int received = ::recvmmsg(udp, s.in.data(), batch, MSG_WAITFORONE, nullptr);
        if (received <= 0) continue;
        const auto got = static_cast<std::size_t>(received);
        std::array<char, batch> symbols{};
        std::size_t asked = 0;
        for (std::size_t i = 0; i < got; ++i) {
            const int length = static_cast<int>(s.in[i].msg_len);
            if (length < wire::smallest_request) {
                s.names[i][0] = '\0';
                symbols[i] = 0;
            } else {
                symbols[i] = cut_request(s.in_buffers[i].data(), length, s.names[i].data());
            }
            s.reads[asked++] = {s.names[i].data()};
        }
        platform::read_quickly(reader, s.reads.data(), asked);
        std::size_t log_length = 0;
        for (std::size_t i = 0; i < got; ++i) {
            const platform::quick_read& read = s.reads[i];
            const std::int64_t count =
                read.outcome == platform::quick_outcome::read_whole
                    ? counter::count_text({read.into, read.length}, static_cast<unsigned char>(symbols[i]))
                    : -1;
            if (read.found != platform::no_file) platform::close_file(read.found);
            char* reply = s.replies[i].data();
            const int reply_length = count >= 0 ? compose_reply(reply, count, s.names[i].data())
                                                : compose_reply(reply, count, "Cannot open file");
            s.out_vectors[i] = {reply, static_cast<std::size_t>(reply_length)};
            s.out[i] = {};
            s.out[i].msg_hdr.msg_name = &s.senders[i];
            s.out[i].msg_hdr.msg_namelen = s.in[i].msg_hdr.msg_namelen;
            s.out[i].msg_hdr.msg_iov = &s.out_vectors[i];
            s.out[i].msg_hdr.msg_iovlen = 1;
            char address[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &s.senders[i].sin_addr, address, sizeof address);
            const unsigned port = ntohs(s.senders[i].sin_port);
            const int written = std::snprintf(
                s.log.data() + log_length, s.log.size() - log_length,
                "Get %u bytes\nC=>S:%s:%c\n+%s [%s:%u] new DATAGRAM!\n1 user on-line\n"
                "(Function): file:%s, symbols = %lld\nServer:%.*s\n\nSent %d bytes\n-disconnect\n"
                "No User on line\n",
                s.in[i].msg_len, s.names[i].data(), symbols[i], address, address, port,
                s.names[i].data(), static_cast<long long>(count), reply_length - 1, reply, reply_length);
            if (written > 0) log_length += std::min(static_cast<std::size_t>(written), s.log.size() - log_length - 1);
        }
        for (std::size_t sent = 0; sent < got;) {
            const int now = ::sendmmsg(udp, s.out.data() + sent, static_cast<unsigned>(got - sent), 0);
            sent += now > 0 ? static_cast<std::size_t>(now) : 1;
        }
        platform::close_quick_reads(reader);
        [[maybe_unused]] const ssize_t logged = ::write(STDOUT_FILENO, s.log.data(), log_length);
    }
}

// What one serving thread starts from, and whether its reader started.
struct thread_start {
    int udp = -1;
    loop_state* state = nullptr;
    bool reading = false;
    char refusal[96] = {};
};

// Starts the calling thread's own quick reader: its ring takes submissions
// from the thread that made it alone, as the server's serving threads each
// make their own. Null when there is no ring to read through.
platform::quick_reader* start_reader(thread_start& start) {
    const platform::quick_reader_start reader = platform::start_quick_reader(true);
    std::snprintf(start.refusal, sizeof start.refusal, "%s", reader.ring_refusal);
    start.reading = reader.reader != nullptr && reader.path == platform::quick_path::ring;
    return start.reading ? reader.reader : nullptr;
}

// A thread beside main's: starts its reader, says so, and serves its socket.
void start_and_serve(thread_start& start, std::latch& started) {
    platform::quick_reader* const reader = start_reader(start);
    started.count_down();
    if (reader != nullptr) serve(start.udp, *reader, *start.state);
}

// The count of threads from "--threads=N" or "--threads N"; 0 when it is
// not a count the port can be shared by.
std::size_t parse_threads(const char* text) {
    const long count = std::atol(text);
    return count >= 1 && static_cast<std::size_t>(count) <= platform::most_serving_sockets
               ? static_cast<std::size_t>(count)
               : 0;
}

int usage() {
    std::fprintf(stderr, "usage: same_steps_loop [--threads=N] [PORT]   (N from 1 to %zu)\n",
                 platform::most_serving_sockets);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t threads = 1;
    int port = 666;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--threads=", 10) == 0)
            threads = parse_threads(argv[i] + 10);
        else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            threads = parse_threads(argv[++i]);
        else
            port = std::atoi(argv[i]);
    }
    if (threads == 0 || port <= 0 || port > 65535) return usage();

    std::vector<platform::socket_handle> sockets;
    for (std::size_t i = 0; i < threads; ++i) {
        const platform::socket_handle udp = platform::open_udp_socket(platform::any_ipv4, true);
        if (udp == platform::invalid_socket) {
            std::perror("same_steps_loop: socket");
            return 1;
        }
        const int fd = static_cast<int>(udp);
        // The platform's sockets never block; this loop waits in its receive.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const int buffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockets.push_back(udp);
    }
    const platform::endpoint local{platform::any_ipv4, static_cast<std::uint16_t>(port)};
    if (const int error = platform::bind_shared_sockets(sockets, local); error != 0) {
        std::fprintf(stderr, "same_steps_loop: bind: %s\n", std::strerror(error));
        return 1;
    }
    if (threads > 1 && !platform::steer_by_sender_address(sockets[0], static_cast<std::uint32_t>(threads))) {
        std::fprintf(stderr, "same_steps_loop: no steering by sender address: %s\n",
                     std::strerror(platform::last_socket_error()));
        return 1;
    }

    const std::unique_ptr<loop_state[]> states(new loop_state[threads]{});
    const std::unique_ptr<thread_start[]> starts(new thread_start[threads]{});
    std::latch started(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t i = 0; i < threads; ++i) starts[i] = {static_cast<int>(sockets[i]), &states[i]};
    for (std::size_t i = 1; i < threads; ++i) std::thread(start_and_serve, std::ref(starts[i]), std::ref(started)).detach();
    platform::quick_reader* const own_reader = start_reader(starts[0]);
    started.count_down();
    started.wait();
    for (std::size_t i = 0; i < threads; ++i) {
        if (!starts[i].reading) {
            std::fprintf(stderr, "same_steps_loop: no io_uring quick reads here (%s)\n", starts[i].refusal);
            return 1;
        }
    }
    serve(starts[0].udp, *own_reader, states[0]);
}
