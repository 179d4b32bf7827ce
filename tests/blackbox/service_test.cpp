// The server under a service manager, played by the test: UDP sockets
// handed over as descriptors 3 on (socket activation), the notifications on a
// NOTIFY_SOCKET of the test's own (readiness, status, stopping), and the
// figures written on SIGUSR1 and at exit.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "harness.h"
#include "platform.h"
#include "stalling_mount.h"
#include "wire.h"

namespace blackbox {
namespace {

using clock_type = std::chrono::steady_clock;

class ServiceTest : public private_network_test {
protected:
    void SetUp() override {
        private_network_test::SetUp();
        if (testing_windows_build()) GTEST_SKIP() << "no service manager of this kind on Windows";
        // Run as nobody (activated()), the server must be where nobody may
        // enter, wherever the build lies.
        if (really_root()) command = server_copy_in(programs.path);
    }
    temp_dir programs;
};

// An IPv4 socket of the type and protocol given, bound to address:port
// unless port is 0 (then not bound at all), as systemd binds it
// (SO_REUSEADDR); sharing the port with others when share_port
// (SO_REUSEPORT, a socket unit's ReusePort=yes).
int make_socket(int type, int protocol, std::uint16_t port,
                std::uint32_t address = INADDR_LOOPBACK, bool share_port = false) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0 || port == 0) return fd;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if ((share_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The words that start the server as a service manager would hand it a
// socket: its environment naming it (LISTEN_PID its own pid, set by the
// shell that becomes the server), as an ordinary user with no capability
// (nobody when this test is root of the machine), its standard error into
// errors.
std::vector<std::string> activated(const std::filesystem::path& errors,
                                   const std::string& listen_fds = "1",
                                   const std::string& listen_pid = "$$") {
    std::vector<std::string> words = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh",
                                      "setpriv"};
    if (really_root())
        for (const char* option : {"--reuid=65534", "--regid=65534", "--clear-groups"})
            words.emplace_back(option);
    for (const char* option : {"--inh-caps=-all", "--bounding-set=-all"}) words.emplace_back(option);
    words.insert(words.end(), {"/bin/sh", "-c",
                               "LISTEN_PID=" + listen_pid + " LISTEN_FDS=" + listen_fds +
                                   " LISTEN_FDNAMES=udp exec \"$@\"",
                               "sh"});
    return words;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// A line of /proc/<pid>/status, or "".
std::string status_line(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return line;
    return "";
}

// The figure that follows (or, for a parenthesis, precedes) a word of a
// figures line: "answered 3", "2 with the error text".
long figure(const std::string& line, const std::string& pattern) {
    std::smatch found;
    if (!std::regex_search(line, found, std::regex(pattern))) return -1;
    return std::stol(found[1]);
}

// The lines of standard error that carry figures.
std::vector<std::string> figures_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        if (text.compare(at, 27, "charcount-server: figures: ") == 0)
            lines.push_back(text.substr(at, end - at));
    return lines;
}

// Waits until standard error holds count lines of figures; returns them.
std::vector<std::string> wait_for_figures(const std::filesystem::path& errors, std::size_t count) {
    const auto deadline = clock_type::now() + 10s;
    std::vector<std::string> lines;
    while ((lines = figures_lines(read_text(errors))).size() < count && clock_type::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return lines;
}

// --- Socket activation ----------------------------------------------------------

// Handed a UDP socket bound to port 666, a server with no privilege at all
// serves it: it answers, from the address asked, and logs as usual.
TEST_F(ServiceTest, ItServesTheSocketHandedOverWithNoPrivilege) {
    // Bound to every address: each reply must leave from the one asked.
    const descriptor wide{make_socket(SOCK_DGRAM, IPPROTO_UDP, wire::server_port, INADDR_ANY)};
    ASSERT_GE(wide.fd, 0);

    const auto errors = dir.path / "stderr";
    launcher = activated(errors);
    handed_over = {wide.fd};
    server_process& running = start();
    EXPECT_EQ(status_line(running.pid(), "CapEff"), "CapEff:\t0000000000000000");
    if (really_root()) {
        EXPECT_EQ(status_line(running.pid(), "Uid").find("\t0\t"), std::string::npos);
    }

    udp_client client;
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    EXPECT_TRUE(running.wait_for_log(log_text("(Function): file:text.txt, symbols = 3\n")))
        << running.log();
    // A connected socket takes datagrams from the address it asked only.
    udp_client connected;
    sockaddr_in second{};
    second.sin_family = AF_INET;
    second.sin_port = htons(wire::server_port);
    second.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    ASSERT_EQ(::connect(connected.fd(), reinterpret_cast<sockaddr*>(&second), sizeof second), 0);
    const std::string question = request("text.txt", 'e');
    ASSERT_EQ(::send(connected.fd(), question.data(), question.size(), 0),
              static_cast<ssize_t>(question.size()));
    EXPECT_EQ(connected.receive(5s), "Answer:3\n");
    // Several at once: the socket never blocks the serving loop.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.send(request("text.txt", 'e')));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.receive(), "Answer:3\n") << i;
    EXPECT_EQ(client.ask(request("exit", '4')), "Exiting...\n");
    EXPECT_EQ(running.wait_for_exit(), '4');
}

// The datagram that makes a service manager start the server waits in the
// socket before the server asks for each datagram's local address: it is
// answered, from the socket's own address; one sent then to the broadcast
// address is still not.
TEST_F(ServiceTest, TheDatagramQueuedBeforeTheStartIsAnswered) {
    const descriptor wide{make_socket(SOCK_DGRAM, IPPROTO_UDP, wire::server_port, INADDR_ANY)};
    ASSERT_GE(wide.fd, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(wide.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    udp_client first;
    ASSERT_TRUE(first.send(request("text.txt", 'e')));
    udp_client to_all("0.0.0.0");
    const int broadcast_on = 1;
    ::setsockopt(to_all.fd(), SOL_SOCKET, SO_BROADCAST, &broadcast_on, sizeof broadcast_on);
    const bool broadcast_sent = to_all.send_to(request("text.txt", 'e'), "255.255.255.255",
                                               wire::server_port);

    launcher = activated(dir.path / "stderr");
    handed_over = {wide.fd};
    server_process& running = start();
    EXPECT_EQ(first.receive(5s), "Answer:3\n");
    if (broadcast_sent) {
        EXPECT_TRUE(running.wait_for_log("sent to a broadcast or multicast address\n"))
            << running.log();
        EXPECT_FALSE(to_all.has_datagram_waiting());
    }
    EXPECT_EQ(first.ask(request("exit", '0')), "Exiting...\n");
    EXPECT_EQ(running.wait_for_exit(), '0');
}

// An IPv6 socket that takes IPv4 too, as the socket unit's override hands
// over: IPv6 and IPv4 senders are answered, each logged in its own form.
TEST_F(ServiceTest, ItServesAnIpv6SocketHandedOverToBothFamilies) {
    if (!has_ipv6()) GTEST_SKIP() << "no IPv6 on the private network's loopback";
    const descriptor both{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    ASSERT_GE(both.fd, 0);
    const int off = 0;
    ASSERT_EQ(::setsockopt(both.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(wire::server_port);
    ASSERT_EQ(::bind(both.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    launcher = activated(dir.path / "stderr");
    handed_over = {both.fd};
    server_process& running = start();
    udp_client over_ipv6("::1");
    udp_client over_ipv4;
    EXPECT_EQ(over_ipv6.ask(request("text.txt", 'e')), "Answer:3\n");
    EXPECT_EQ(over_ipv4.ask(request("text.txt", 'e')), "Answer:3\n");
    EXPECT_TRUE(running.wait_for_log(sender_text("::1", over_ipv6.port()) + "] new DATAGRAM!"))
        << running.log();
    EXPECT_TRUE(running.wait_for_log(sender_text("127.0.0.1", over_ipv4.port()) + "] new DATAGRAM!"))
        << running.log();
}

// A set of two sockets sharing 127.0.0.1:666 (LISTEN_FDS=2), as a socket
// unit with ReusePort=yes and two ListenDatagram= lines hands over: the set
// is taken and every socket of it served. The datagrams are steered by
// their sender's address, so the senders below reach both sockets: each
// sender, from each of its ports, is answered and logged.
TEST_F(ServiceTest, ItServesEverySocketOfASetHandedOverOnOnePort) {
    constexpr std::uint32_t set_size = 2;
    const descriptor first{
        make_socket(SOCK_DGRAM, IPPROTO_UDP, wire::server_port, INADDR_LOOPBACK, true)};
    const descriptor second{
        make_socket(SOCK_DGRAM, IPPROTO_UDP, wire::server_port, INADDR_LOOPBACK, true)};
    ASSERT_GE(first.fd, 0);
    ASSERT_GE(second.fd, 0);
    ASSERT_TRUE(platform::steer_by_sender_address(static_cast<platform::socket_handle>(first.fd),
                                                  set_size))
        << std::strerror(errno);
    launcher = activated(dir.path / "stderr", std::to_string(set_size));
    handed_over = {first.fd, second.fd};
    server_process& running = start();

    // Senders that the steering sends to each socket of the set.
    std::vector<std::string> senders[set_size];
    for (std::uint32_t host = 1; host < 64; ++host) {
        const std::uint32_t address = 0x7F000000u + host;
        auto& share = senders[platform::steered_socket(platform::ip_address{address}, set_size)];
        if (share.size() < 3) share.push_back("127.0.0." + std::to_string(host));
    }
    for (std::uint32_t socket = 0; socket < set_size; ++socket) {
        SCOPED_TRACE("senders steered to socket " + std::to_string(socket));
        ASSERT_FALSE(senders[socket].empty());
        for (const std::string& sender : senders[socket]) {
            for (int from_port = 0; from_port < 2; ++from_port) {
                udp_client client(sender.c_str());
                ASSERT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n") << sender;
                EXPECT_TRUE(running.wait_for_log(sender_text(sender, client.port()) +
                                                 "] new DATAGRAM!"))
                    << running.log();
            }
        }
    }
}

// What cannot be served ends the start with one line that says why; a port
// or an address asked for beside the socket is a usage error.
TEST_F(ServiceTest, ASocketThatCannotBeServedEndsTheStart) {
    struct refusal_case {
        const char* what;
        int type;      // of the socket handed over; 0 for a file
        std::uint16_t port;
        std::string listen_fds;
        std::vector<std::string> arguments;
        int status;
        std::string said;
        // A second socket handed over (descriptor 4) when second_port is
        // not 0; both share their ports (SO_REUSEPORT) when shared.
        std::uint16_t second_port = 0;
        std::uint32_t second_address = INADDR_LOOPBACK;
        bool shared = false;
    };
    const std::vector<refusal_case> cases = {
        {"a TCP socket", SOCK_STREAM, 666, "1", {}, 255, "descriptor 3 is not a UDP socket"},
        {"a file", 0, 0, "1", {}, 255, "descriptor 3 is not a socket"},
        {"a UDP socket bound to no port", SOCK_DGRAM, 0, "1", {}, 255,
         "descriptor 3 is not bound to a port"},
        {"a count beyond the descriptors handed over", SOCK_DGRAM, 666, "2", {}, 255,
         "descriptor 4 is not open"},
        {"more sockets than are served", SOCK_DGRAM, 666, "17", {}, 255,
         "LISTEN_FDS is '17': 1 to 16 UDP sockets are served"},
        {"a count that is no number", SOCK_DGRAM, 666, "abc", {}, 255,
         "LISTEN_FDS is 'abc': 1 to 16 UDP sockets are served"},
        {"a set whose second socket has another port", SOCK_DGRAM, 666, "2", {}, 255,
         "descriptor 4 is bound to 127.0.0.1:667, descriptor 3 to 127.0.0.1:666: the sockets "
         "must share one address and port",
         667, INADDR_LOOPBACK, true},
        {"a set whose second socket has another address", SOCK_DGRAM, 666, "2", {}, 255,
         "descriptor 4 is bound to 127.0.0.2:666, descriptor 3 to 127.0.0.1:666: the sockets "
         "must share one address and port",
         666, 0x7F000002, true},
        {"a set on one port that does not share it (SO_REUSEADDR alone)", SOCK_DGRAM, 666, "2",
         {}, 255,
         "descriptor 3 does not share its port with the others (no SO_REUSEPORT: ReusePort=yes "
         "in a socket unit)",
         666},
        {"--port beside it", SOCK_DGRAM, 666, "1", {"--port", "667"}, 2,
         "no port or address may be given: '--port'"},
        {"--bind beside it", SOCK_DGRAM, 666, "1", {"--bind=127.0.0.1"}, 2,
         "no port or address may be given: '--bind=127.0.0.1'"},
        {"another number of serving threads beside it", SOCK_DGRAM, 666, "1",
         {"--serving-threads", "2"}, 2, "no other number may be given: '--serving-threads'"},
    };
    for (const refusal_case& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        const descriptor handed{refusal.type == 0
                                    ? ::open((dir.path / "text.txt").c_str(), O_RDONLY | O_CLOEXEC)
                                    : make_socket(refusal.type, 0, refusal.port, INADDR_LOOPBACK,
                                                  refusal.shared)};
        ASSERT_GE(handed.fd, 0);
        const descriptor second{refusal.second_port == 0
                                    ? -1
                                    : make_socket(SOCK_DGRAM, IPPROTO_UDP, refusal.second_port,
                                                  refusal.second_address, refusal.shared)};
        std::vector<int> set{handed.fd};
        if (refusal.second_port != 0) {
            ASSERT_GE(second.fd, 0);
            set.push_back(second.fd);
        }
        const auto errors = dir.path / "stderr";
        server_process running(dir.path, refusal.arguments, activated(errors, refusal.listen_fds),
                               set, command);
        EXPECT_EQ(running.wait_for_exit(), refusal.status);
        const std::string said = read_text(errors);
        EXPECT_NE(said.find(refusal.said), std::string::npos) << said;
        // One line, and the usage after a usage error.
        const std::size_t usage = said.find("Usage:");
        EXPECT_EQ(usage != std::string::npos, refusal.status == 2) << said;
        EXPECT_EQ(occurrences(said.substr(0, usage), "\n"), 1u) << said;
    }
}

// Variables meant for another process (its LISTEN_PID) hand nothing over:
// the server binds its own socket, as without them.
TEST_F(ServiceTest, ASocketMeantForAnotherProcessIsNotTaken) {
    const descriptor socket{make_socket(SOCK_DGRAM, IPPROTO_UDP, wire::server_port)};
    ASSERT_GE(socket.fd, 0);
    launcher = activated(dir.path / "stderr", "1", "1");
    handed_over = {socket.fd};
    start({"--port", "6666"});
    udp_client client;
    ASSERT_TRUE(client.send_to(request("text.txt", 'e'), "127.0.0.1", 6666));
    EXPECT_EQ(client.receive(), "Answer:3\n");
}

// --- Notifications --------------------------------------------------------------

// A NOTIFY_SOCKET of the test's own: an abstract local datagram socket.
class notify_listener {
public:
    notify_listener() {
        name_ = "charcount-notify-" + std::to_string(::getpid());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name_.data(), name_.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size())) == 0;
    }
    ~notify_listener() { ::close(fd_); }
    bool bound() const { return bound_; }
    std::string variable() const { return "NOTIFY_SOCKET=@" + name_; }
    // The next message, or nullopt after timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout) const {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char text[4096];
        const ssize_t got = ::recv(fd_, text, sizeof text, 0);
        if (got < 0) return std::nullopt;
        return std::string(text, static_cast<std::size_t>(got));
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

// READY=1 comes once the server serves (its banner flushed, its socket
// answering); then STATUS= lines with its figures, no more than one a second
// while requests come; STOPPING=1 when it ends; and its figures on standard
// error at exit.
TEST_F(ServiceTest, TheServiceManagerHearsReadinessStatusAndStopping) {
    const notify_listener listener;
    ASSERT_TRUE(listener.bound());
    const auto errors = dir.path / "stderr";
    server_process running(dir.path, {},
                           {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh", "env",
                            listener.variable()});
    const std::optional<std::string> ready = listener.next(20s);
    ASSERT_TRUE(ready.has_value());
    // Read at once: whatever the server did before READY=1 is in the log.
    EXPECT_EQ(running.log(), log_text("UDP DEMO Server\n"));
    EXPECT_EQ(ready->rfind("READY=1\nSTATUS=Serving 0.0.0.0:666; received 0, answered 0", 0), 0u)
        << *ready;
    udp_client client;
    EXPECT_EQ(client.ask(request("text.txt", 'e'), 5s), "Answer:3\n");

    // Requests for 3 s; every status line that follows counted until 2 s
    // after the last request, which the last one must show.
    int answered = 1;
    const auto started = clock_type::now();
    while (clock_type::now() - started < 3s) {
        ASSERT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
        ++answered;
        std::this_thread::sleep_for(5ms);
    }
    std::vector<std::string> statuses;
    while (const auto message = listener.next(2500ms)) statuses.push_back(*message);
    const auto seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    ASSERT_FALSE(statuses.empty());
    EXPECT_LE(static_cast<double>(statuses.size()), seconds + 2)
        << statuses.size() << " in " << seconds << " s";
    for (const std::string& status : statuses)
        EXPECT_EQ(status.rfind("STATUS=Serving 0.0.0.0:666; received ", 0), 0u) << status;
    EXPECT_EQ(figure(statuses.back(), "answered (\\d+)"), answered) << statuses.back();

    running.send_signal(SIGTERM);
    EXPECT_EQ(running.wait_for_exit(), 128 + SIGTERM);
    EXPECT_EQ(listener.next(5s), "STOPPING=1");
    const std::string said = read_text(errors);
    EXPECT_NE(said.find("charcount-server: figures at exit: received " + std::to_string(answered) +
                        ", answered " + std::to_string(answered) + " "),
              std::string::npos)
        << said;
}

// How long the process's thread tid has so far run on a processor
// (/proc/<pid>/task/<tid>/schedstat, in nanoseconds), or -1.
long long thread_running_ns(pid_t pid, pid_t tid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                       "/schedstat");
    long long running = -1;
    stat >> running;
    return stat ? running : -1;
}

// An idle server that reports to the service manager sleeps between its
// status lines: its serving thread runs next to no time over idle seconds
// (a few wake-ups of microseconds: a fraction of a millisecond). A loop that
// took the status as always due would run all the time it is given: a core,
// or on a machine loaded many times over still its share of the two (a
// tenth of a core at a load of 14), far above the bound of a hundredth. Its
// time waiting for a processor is no measure: on a loaded machine a thread
// that wakes once a second may wait for most of it.
TEST_F(ServiceTest, AnIdleServerWithAServiceManagerSleeps) {
    const notify_listener listener;
    ASSERT_TRUE(listener.bound());
    server_process running(dir.path, {}, {"env", listener.variable()});
    ASSERT_TRUE(listener.next(20s).has_value());
    udp_client client;
    EXPECT_EQ(client.ask(request("text.txt", 'e'), 5s), "Answer:3\n");
    // Its status line, then idle seconds.
    ASSERT_TRUE(listener.next(5s).has_value());
    std::this_thread::sleep_for(1500ms);
    const long long before = thread_running_ns(running.pid(), running.pid());
    if (before < 0) GTEST_SKIP() << "no /proc/<pid>/task/<tid>/schedstat here";
    const auto started = clock_type::now();
    std::this_thread::sleep_for(2s);
    const long long ran = thread_running_ns(running.pid(), running.pid()) - before;
    const long long window =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - started).count();
    EXPECT_LT(ran, window / 100) << ran / 1000 << " us run in " << window / 1000000 << " ms";
}

// --- Figures on demand ----------------------------------------------------------

// SIGUSR1 writes one line of figures, during load as well, that agree with
// what was sent: answered, with the error text, given up.
TEST_F(ServiceTest, SigusrOneWritesTheFiguresOfWhatWasSent) {
    std::filesystem::create_directory(dir.path / "stalling");
    stalling_fs_options options;
    auto stalling = std::make_unique<stalling_mount>(dir.path / "stalling", options);
    const bool can_stall = stalling->mounted();
    const auto errors = dir.path / "stderr";
    launcher = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh"};
    server_process& running = start();
    udp_client client;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.send(request("text.txt", 'e')));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.send(request("missing.txt", 'e')));
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(client.receive().has_value()) << i;
    long given_up = 0;
    if (can_stall) {
        // Given up after 10 s without data: no reply, a line in the log.
        udp_client stuck;
        ASSERT_TRUE(stuck.send(request("stalling/stuck.txt", 'a')));
        EXPECT_TRUE(running.wait_for_log("the file gave no data for 10 s", 30s)) << running.log();
        given_up = 1;
    }
    running.send_signal(SIGUSR1);
    std::vector<std::string> lines = wait_for_figures(errors, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(figure(lines[0], "received (\\d+)"), 25 + given_up) << lines[0];
    EXPECT_EQ(figure(lines[0], "answered (\\d+)"), 25) << lines[0];
    EXPECT_EQ(figure(lines[0], "\\((\\d+) with the error text"), 5) << lines[0];
    EXPECT_EQ(figure(lines[0], "given up (\\d+)"), given_up) << lines[0];
    EXPECT_EQ(figure(lines[0], "\\((\\d+) stalled"), given_up) << lines[0];
    EXPECT_EQ(figure(lines[0], "not answered (\\d+)"), 0) << lines[0];
    EXPECT_GT(figure(lines[0], "median (\\d+) us"), 0) << lines[0];

    // During load: between what was answered before the signal and what
    // was sent by the time the line is read.
    std::atomic<long> asked{0}, replied{0};
    std::atomic<bool> stop{false};
    std::thread load([&] {
        udp_client loader;
        while (!stop) {
            ++asked;
            if (loader.ask(request("text.txt", 'e')) == "Answer:3\n") ++replied;
        }
    });
    std::this_thread::sleep_for(300ms);
    const long replied_before = replied;
    running.send_signal(SIGUSR1);
    lines = wait_for_figures(errors, 2);
    const long asked_after = asked;
    stop = true;
    load.join();
    ASSERT_EQ(lines.size(), 2u);
    const long during = figure(lines[1], "answered (\\d+)");
    EXPECT_GE(during, 25 + replied_before) << lines[1];
    EXPECT_LE(during, 25 + asked_after) << lines[1];

    // Once the load is over: exactly what it sent, one line per signal.
    running.send_signal(SIGUSR1);
    lines = wait_for_figures(errors, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(figure(lines[2], "answered (\\d+)"), 25 + replied.load()) << lines[2];
    EXPECT_EQ(figure(lines[2], "\\((\\d+) with the error text"), 5) << lines[2];
    EXPECT_EQ(figure(lines[2], "given up (\\d+)"), given_up) << lines[2];
    EXPECT_EQ(running.wait_for_exit(0ms), std::nullopt) << "SIGUSR1 ended it";
    // The server goes before the file system it is stuck in.
    server.reset();
    stalling.reset();
    if (!can_stall) GTEST_SKIP() << "given up not tried: " << stalling->failure();
}

}  // namespace
}  // namespace blackbox
