// What the server answers, to whom and from where: no datagram from a
// service port or to a broadcast address is answered, every reply leaves
// from the address its request was sent to, and a log nobody reads does not
// stop the serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "harness.h"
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

TEST_F(NetworkTest, RepliesReadyAreNotHeldByALargeCount) {
    constexpr std::int64_t size = 256 << 20;
    ASSERT_TRUE(write_stored_file(dir.path / "large.txt", size));
    start();
    // While the server counts one large file, a small request and another
    // large one queue up, and are taken in one receive: the small one's
    // reply must not wait for the second large count.
    udp_client busy, small, large;
    ASSERT_TRUE(busy.send(request("large.txt", 'x')));
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(small.send(request("text.txt", 'e')));
    ASSERT_TRUE(large.send(request("large.txt", 'z')));
    EXPECT_EQ(busy.receive(), "Answer:" + std::to_string(size) + "\n");
    EXPECT_EQ(small.receive(), "Answer:3\n");
    // Replies sent together arrive microseconds apart; the large count takes
    // tens of milliseconds.
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(large.has_datagram_waiting())
        << "the small request's reply waited for the large count";
    EXPECT_EQ(large.receive(), "Answer:0\n");
}

TEST_F(NetworkTest, ALogNobodyReadsDoesNotStopTheServing) {
    auto& running = start();
    running.close_log();
    udp_client client;
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(client.ask(request("text.txt", 'e'), 2s), "Answer:3\n") << round;
    EXPECT_EQ(running.wait_for_exit(0ms), std::nullopt);
}

}  // namespace
