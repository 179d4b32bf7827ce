// What the server answers, to whom and from where: no datagram from a
// service port or to a broadcast address is answered, every reply leaves
// from the address its request was sent to, a reply ready is not held by
// another's count, and a log read late or not at all neither stops the
// serving nor loses an entry that can be written.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "stalling_mount.h"
#include "wire.h"

using namespace blackbox;

namespace {

using NetworkTest = private_network_test;

in_addr address_of(const char* dotted) {
    in_addr address{};
    ::inet_pton(AF_INET, dotted, &address);
    return address;
}

// Sends payload to 127.0.0.1:666 in a datagram whose source address and port
// are forged, as any host on a network can do.
void send_forged(const char* source, std::uint16_t source_port, const std::string& payload) {
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0) << "raw socket: " << std::strerror(errno);
    std::string packet(sizeof(iphdr) + sizeof(udphdr), '\0');
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<std::uint16_t>(packet.size() + payload.size()));
    ip.saddr = address_of(source).s_addr;
    ip.daddr = htonl(INADDR_LOOPBACK);
    udphdr udp{};
    udp.source = htons(source_port);
    udp.dest = htons(wire::server_port);
    udp.len = htons(static_cast<std::uint16_t>(sizeof udp + payload.size()));
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    packet += payload;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(
        ::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(packet.size()));
    ::close(raw);
}

TEST_F(NetworkTest, NothingFromAServicePortIsAnswered) {
    auto& running = start();
    const std::string question = request("text.txt", '\n');
    // One forged from the server's own address and port would make it answer
    // itself for ever; the others come from echo, from no port and from the
    // last privileged one.
    const std::pair<const char*, std::uint16_t> senders[] = {
        {"127.0.0.1", wire::server_port}, {"127.0.0.2", 7}, {"127.0.0.2", 0}, {"127.0.0.2", 1023}};
    for (const auto& [address, port] : senders) {
        send_forged(address, port, question);
        const std::string line = "Not answered: [" + std::string(address) + ":" +
                                 std::to_string(port) + "] sent from a service port\n";
        EXPECT_TRUE(running.wait_for_log(log_text(line))) << line;
    }
    // The log stops growing: no reply came back as a request.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(occurrences(running.log(), "Get "), std::size(senders)) << running.log();
    EXPECT_EQ(running.log().find("new DATAGRAM"), std::string::npos) << running.log();
}

TEST_F(NetworkTest, TheLastServicePortIsRefusedAndTheFirstUnprivilegedOneServed) {
    auto& running = start();
    const std::string question = request("text.txt", 'e');
    // Real sockets on the ports either side of the boundary. Binding 1023
    // needs root, here or in the user namespace that owns this network.
    udp_client last_service("127.0.0.2", 1023);
    if (last_service.port() != 1023)
        GTEST_SKIP() << "cannot bind port 1023 here (it takes root, in the namespace at least)";
    udp_client first_unprivileged("127.0.0.2", 1024);
    ASSERT_EQ(first_unprivileged.port(), 1024);

    EXPECT_EQ(last_service.ask(question, 300ms), std::nullopt);
    EXPECT_TRUE(running.wait_for_log(
        log_text("Not answered: [127.0.0.2:1023] sent from a service port\n")))
        << running.log();
    EXPECT_EQ(first_unprivileged.ask(question), "Answer:3\n");
    EXPECT_TRUE(running.wait_for_log(log_text("[127.0.0.2:1024] new DATAGRAM!\n"))) << running.log();
}

TEST_F(NetworkTest, AReplyThatCannotBeSentIsLoggedWithWhatTheSendReturnedAndServingGoesOn) {
    auto& running = start();
    // A request forged from an address no route leads to: its reply's send
    // fails (the network is unreachable) and returns -1.
    const std::string question = request("text.txt", 'e');
    send_forged("10.9.9.9", 5000, question);
    const std::string expected = log_text(
        "Get 11 bytes\nC=>S:text.txt:e\n+" + host_text_for("10.9.9.9") +
        " [10.9.9.9:5000] new DATAGRAM!\n1 user on-line\n(Function): file:text.txt, symbols = "
        "3\nServer:Answer:3\n\nSent -1 bytes\n-disconnect\nNo User on line\n");
    EXPECT_TRUE(running.wait_for_log(expected)) << running.log();
    EXPECT_EQ(running.take_log(), log_text("UDP DEMO Server\n") + expected);

    udp_client client;
    EXPECT_EQ(client.ask(question), "Answer:3\n");
    EXPECT_TRUE(running.wait_for_log(log_text("Sent 9 bytes\n"))) << running.log();
}

TEST_F(NetworkTest, ABroadcastIsNotServed) {
    auto& running = start();
    udp_client client;
    const int on = 1;
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    sockaddr_in everyone{};
    everyone.sin_family = AF_INET;
    everyone.sin_port = htons(wire::server_port);
    everyone.sin_addr = address_of("127.255.255.255");
    const std::string stop = "exit 7\n";
    ASSERT_EQ(::sendto(client.fd(), stop.data(), stop.size(), 0,
                       reinterpret_cast<sockaddr*>(&everyone), sizeof everyone),
              static_cast<ssize_t>(stop.size()));
    EXPECT_TRUE(
        running.wait_for_log(log_text("Not answered: [127.0.0.1:" + std::to_string(client.port()) +
                                      "] sent to a broadcast or multicast address\n")))
        << running.log();
    EXPECT_EQ(client.receive(300ms), std::nullopt);
    EXPECT_EQ(running.wait_for_exit(0ms), std::nullopt);
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
}

TEST_F(NetworkTest, RepliesComeFromTheAddressThatWasAsked) {
    if (testing_windows_build())
        GTEST_SKIP() << "Wine's WSASendMsg ignores the source address it is given (Windows "
                        "honours it): under Wine every reply leaves from the first address";
    start();
    for (const char* server_address : {"127.0.0.2", "127.0.0.1", "127.1.2.3"}) {
        // A connected socket takes datagrams from that address and port only.
        udp_client client;
        sockaddr_in server_addr{};
        server_addr.sin_family = AF_INET;
        server_addr.sin_port = htons(wire::server_port);
        server_addr.sin_addr = address_of(server_address);
        ASSERT_EQ(
            ::connect(client.fd(), reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr),
            0);
        const std::string question = request("text.txt", 'e');
        ASSERT_EQ(::send(client.fd(), question.data(), question.size(), 0),
                  static_cast<ssize_t>(question.size()));
        EXPECT_EQ(client.receive(2s), "Answer:3\n") << server_address;
    }
}

// A small request's reply is not held by a slow count taken in with it.
TEST_F(NetworkTest, RepliesReadyAreNotHeldByASlowCount) {
    // Each read of slow.txt waits 2 s: its count takes that long at least,
    // however loaded the machine.
    std::filesystem::create_directory(dir.path / "stalling");
    stalling_fs_options slow_reads;
    slow_reads.slow_delay = 2s;
    const stalling_mount stalling(dir.path / "stalling", slow_reads);
    if (!stalling.mounted()) GTEST_SKIP() << stalling.failure();
    const std::string content = stalling_fs_content(stalling_fs_files::small_size);
    start();
    // Sent back to back, so that the server mostly takes both in one receive.
    udp_client slow, small;
    ASSERT_TRUE(slow.send(request("stalling/slow.txt", 'a')));
    ASSERT_TRUE(small.send(request("text.txt", 'e')));
    EXPECT_EQ(small.receive(), "Answer:3\n");
    EXPECT_FALSE(slow.has_datagram_waiting())
        << "the small request's reply waited for the slow count";
    EXPECT_EQ(slow.receive(30s),
              "Answer:" + std::to_string(std::count(content.begin(), content.end(), 'a')) + "\n");
}

// Requests for files that do not exist, named with about 1000 bytes each:
// every entry of the log holds its name once, so that a few entries fill a
// lot of log. The reply to each is the error text.
std::vector<std::string> long_missing_names(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string name = "missing-" + std::to_string(i) + "-";
        name.resize(1000, 'n');
        names.push_back(std::move(name));
    }
    return names;
}

// Sends each name's request in bursts, and takes each reply.
void ask_in_bursts(const udp_client& client, const std::vector<std::string>& names) {
    constexpr std::size_t burst = 50;
    for (std::size_t first = 0; first < names.size(); first += burst) {
        const std::size_t end = std::min(names.size(), first + burst);
        for (std::size_t i = first; i < end; ++i)
            ASSERT_TRUE(client.send(request(names[i], 'e'))) << i;
        for (std::size_t i = first; i < end; ++i)
            ASSERT_EQ(client.receive(10s), open_error(names[i])) << "request " << i;
    }
}

// The names of the requests a log holds, in its order.
std::vector<std::string> names_logged(std::string_view log) {
    std::vector<std::string> names;
    const std::string start = log_text("\nC=>S:"), end = log_text(":e\n");
    for (auto at = log.find(start); at != std::string_view::npos; at = log.find(start, at + 1)) {
        const auto name_at = at + start.size();
        const auto name_end = log.find(end, name_at);
        if (name_end == std::string_view::npos) break;
        names.emplace_back(log.substr(name_at, name_end - name_at));
    }
    return names;
}

// A reader that stops reading lets the pipe fill, then the server's own room
// for entries: the server goes on answering, holds the entries that do not
// fit with their requests, and writes every one, in order, once the reader
// reads again.
TEST_F(NetworkTest, ALogReadLateHoldsEveryEntry) {
    auto& running = start();
    running.take_log();  // the banner; nothing more is read until every reply came
    // About 1.4 KiB of log each: more than twice what the pipe (64 KiB) and
    // the server's room for entries (256 KiB) hold, and fewer requests than
    // its table holds (4096).
    const auto names = long_missing_names(1500);
    udp_client client;
    ask_in_bursts(client, names);
    if (HasFatalFailure()) return;

    // Written within a second or two once read; long before this.
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (occurrences(log, "Server:") < names.size() &&
           std::chrono::steady_clock::now() < deadline) {
        log += running.take_log();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(occurrences(log, "Server:"), names.size()) << "entries lost";
    const auto logged = names_logged(log);
    ASSERT_EQ(logged.size(), names.size()) << "entries lost";
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(logged[i], names[i]) << "entry " << i << " is not the request " << i << "'s";
    EXPECT_EQ(running.wait_for_exit(0ms), std::nullopt);
}

// A reader that has gone: each write of the log fails, and the server keeps
// answering. More requests than its table holds (4096) beside the entries of
// its log (256 KiB) and the pipe's (64 KiB): had it held their entries for the
// reader, it would have stopped answering before the last.
TEST_F(NetworkTest, ALogNobodyReadsDoesNotStopTheServing) {
    auto& running = start();
    running.close_log();
    udp_client client;
    ask_in_bursts(client, long_missing_names(6000));
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    EXPECT_EQ(running.wait_for_exit(0ms), std::nullopt);
}

}  // namespace
