// IPv6 beside IPv4: a server bound to an IPv6 address answers over IPv6 and
// logs each sender as [address]:port; one bound to :: serves both families
// on one socket, its IPv4 entries byte for byte those of a server of IPv4
// alone; and IPv4's rules hold for IPv6 (no reply to a service port nor to a
// multicast group, each reply from the address that was asked, a
// link-local sender answered over its own link).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "wire.h"

using namespace blackbox;

namespace {

class IPv6Test : public private_network_test {
protected:
    void SetUp() override {
        private_network_test::SetUp();
        if (IsSkipped()) return;
        if (!has_ipv6()) GTEST_SKIP() << "no IPv6 in the private network (::1 is not there)";
    }
};

sockaddr_in6 ipv6_socket_address(const char* address, std::uint16_t port, std::uint32_t zone = 0) {
    sockaddr_in6 where{};
    where.sin6_family = AF_INET6;
    where.sin6_port = htons(port);
    where.sin6_scope_id = zone;
    EXPECT_EQ(::inet_pton(AF_INET6, address, &where.sin6_addr), 1) << address;
    return where;
}

// The log entry of text.txt's 'e' counted and answered for sender.
std::string answered_entry(const std::string& host, const std::string& sender) {
    return log_text("Get 11 bytes\nC=>S:text.txt:e\n+" + host + " [" + sender +
                    "] new DATAGRAM!\n1 user on-line\n(Function): file:text.txt, symbols = "
                    "3\nServer:Answer:3\n\nSent 9 bytes\n-disconnect\nNo User on line\n");
}

TEST_F(IPv6Test, BoundToAnIPv6AddressItServesIPv6AndLogsTheSenderWithItsPort) {
    auto& running = start({"--bind", "::1"});
    udp_client client("::1");
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    const std::string expected =
        answered_entry(host_text_for("::1"), sender_text("::1", client.port()));
    EXPECT_TRUE(running.wait_for_log(expected)) << running.log();
    EXPECT_EQ(running.log(), log_text("UDP DEMO Server\n") + expected);
    // IPv6 alone: no IPv4 datagram reaches it.
    udp_client ipv4_client;
    EXPECT_EQ(ipv4_client.ask(request("text.txt", 'e'), 300ms), std::nullopt);
    EXPECT_EQ(occurrences(running.log(), "Get "), 1u) << running.log();
}

TEST_F(IPv6Test, AnIPv6AddressItCannotServeEndsItAsAnyBindFailureDoes) {
    // An address this host does not have, and a link that is not there.
    for (const char* address : {"2001:db8::99", "fe80::1%99"}) {
        SCOPED_TRACE(address);
        server_process refused(dir.path, {"--bind", address});
        EXPECT_EQ(refused.wait_for_exit(), 255);
        const std::string& log = refused.log();
        EXPECT_EQ(log.rfind(log_text("UDP DEMO Server\nbind error: "), 0), 0u) << log;
        EXPECT_EQ(log.find(log_text("bind error: 0\n")), std::string::npos) << log;
        EXPECT_EQ(occurrences(log, log_eol()), 2u) << log;
    }
}

TEST_F(IPv6Test, BoundToEveryIPv6AddressItServesBothAndLogsIPv4AsAnIPv4OnlyServerDoes) {
    // The same IPv4 senders, on the same ports, ask a server of IPv4 alone,
    // then one bound to ::: a count, a file that does not open, a request
    // from a service port and a broadcast, each logged alike.
    std::vector<std::string> ipv4_logs;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--bind", "::"}}) {
        auto& running = start(arguments);
        udp_client asker("127.0.0.2", 40000);
        EXPECT_EQ(asker.ask(request("text.txt", 'e')), "Answer:3\n");
        EXPECT_EQ(asker.ask(request("missing.txt", 'e')), open_error("missing.txt"));
        udp_client service("127.0.0.2", 1023);
        if (service.port() != 1023)
            GTEST_SKIP() << "cannot bind port 1023 here (it takes root, in the namespace at least)";
        EXPECT_EQ(service.ask(request("text.txt", 'e'), 300ms), std::nullopt);
        udp_client everyone("127.0.0.1", 40001);
        const int on = 1;
        ASSERT_EQ(::setsockopt(everyone.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
        ASSERT_TRUE(
            everyone.send_to(request("text.txt", 'e'), "127.255.255.255", wire::server_port));
        EXPECT_TRUE(running.wait_for_log(log_text("[127.0.0.1:40001] sent to a broadcast")))
            << running.log();
        EXPECT_EQ(everyone.receive(300ms), std::nullopt);
        ipv4_logs.push_back(running.take_log());
    }
    EXPECT_EQ(ipv4_logs[1], ipv4_logs[0]);
    EXPECT_EQ(occurrences(ipv4_logs[1], "[127.0.0.2:40000] new DATAGRAM!"), 2u) << ipv4_logs[1];

    // And IPv6 on the same socket.
    udp_client ipv6_client("::1");
    EXPECT_EQ(ipv6_client.ask(request("text.txt", 'e')), "Answer:3\n");
    const std::string expected =
        answered_entry(host_text_for("::1"), sender_text("::1", ipv6_client.port()));
    EXPECT_TRUE(server->wait_for_log(expected)) << server->log();
}

// Sends payload to [::1]:666 in a UDP datagram from source, whose port is
// forged, as any host on a network can do: a raw socket writes the UDP
// header, the kernel its checksum.
void send_forged(const char* source, std::uint16_t source_port, const std::string& payload) {
    const int raw = ::socket(AF_INET6, SOCK_RAW, IPPROTO_UDP);
    ASSERT_GE(raw, 0) << "raw socket: " << std::strerror(errno);
    const sockaddr_in6 from = ipv6_socket_address(source, 0);
    ASSERT_EQ(::bind(raw, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    const int checksum_at = offsetof(udphdr, check);
    ASSERT_EQ(::setsockopt(raw, IPPROTO_IPV6, IPV6_CHECKSUM, &checksum_at, sizeof checksum_at), 0);
    udphdr udp{};
    udp.source = htons(source_port);
    udp.dest = htons(wire::server_port);
    udp.len = htons(static_cast<std::uint16_t>(sizeof udp + payload.size()));
    std::string packet(reinterpret_cast<const char*>(&udp), sizeof udp);
    packet += payload;
    // The port of a raw socket's address is the protocol's: none here.
    const sockaddr_in6 to = ipv6_socket_address("::1", 0);
    EXPECT_EQ(::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(packet.size()));
    ::close(raw);
}

TEST_F(IPv6Test, NothingFromAnIPv6ServicePortIsAnswered) {
    auto& running = start({"--bind", "::"});
    const std::string question = request("text.txt", 'e');
    // From the server's own address and port, from echo, from no port.
    for (const std::uint16_t port : {wire::server_port, std::uint16_t{7}, std::uint16_t{0}}) {
        send_forged("::1", port, question);
        const std::string line =
            "Not answered: [" + sender_text("::1", port) + "] sent from a service port\n";
        EXPECT_TRUE(running.wait_for_log(log_text(line))) << line << running.log();
    }
    // Real sockets either side of the boundary.
    udp_client last_service("::1", 1023);
    if (last_service.port() != 1023)
        GTEST_SKIP() << "cannot bind port 1023 here (it takes root, in the namespace at least)";
    udp_client first_unprivileged("::1", 1024);
    ASSERT_EQ(first_unprivileged.port(), 1024);
    EXPECT_EQ(last_service.ask(question, 300ms), std::nullopt);
    EXPECT_TRUE(
        running.wait_for_log(log_text("Not answered: [[::1]:1023] sent from a service port\n")))
        << running.log();
    EXPECT_EQ(first_unprivileged.ask(question), "Answer:3\n");
    EXPECT_TRUE(running.wait_for_log(log_text("[[::1]:1024] new DATAGRAM!\n"))) << running.log();
    EXPECT_EQ(occurrences(running.log(), "new DATAGRAM"), 1u) << running.log();
}

// Every serving thread's socket gets a copy of a datagram sent to a group:
// it is still logged once.
TEST_F(IPv6Test, AMulticastIsNotServed) {
    if (!route_multicast_to_loopback())
        GTEST_SKIP() << "cannot route multicast to the loopback here";
    auto& running = start({"--bind", "::", "--serving-threads", "2"});
    udp_client client("::1");
    const std::uint32_t loopback = ::if_nametoindex("lo");
    // The stop command, to the groups of every node on the link and on the
    // interface: not one server of the network may obey it.
    const std::string stop = "exit 7\n";
    for (const char* group : {"ff02::1", "ff01::1"}) {
        const sockaddr_in6 to = ipv6_socket_address(group, wire::server_port, loopback);
        ASSERT_EQ(::sendto(client.fd(), stop.data(), stop.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(stop.size()))
            << group << ": " << std::strerror(errno);
    }
    const std::string line = log_text("Not answered: [" + sender_text("::1", client.port()) +
                                      "] sent to a broadcast or multicast address\n");
    for (int tries = 0; tries < 100 && occurrences(running.log(), line) < 2; ++tries)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(occurrences(running.log(), line), 2u) << running.log();
    EXPECT_EQ(client.receive(300ms), std::nullopt);
    EXPECT_EQ(running.wait_for_exit(0ms), std::nullopt);
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
}

TEST_F(IPv6Test, RepliesComeFromTheAddressThatWasAsked) {
    if (testing_windows_build())
        GTEST_SKIP() << "Wine's WSASendMsg ignores the source address it is given (Windows "
                        "honours it): under Wine every reply leaves from the first address";
    ASSERT_TRUE(add_loopback_address("2001:db8::2"));
    ASSERT_TRUE(add_loopback_address("fd00::3"));
    start({"--bind", "::"});
    // Each client sends from the loopback's first address of its family, so
    // that a reply from anywhere but the address asked would come from
    // there; a connected socket takes datagrams from the address asked only.
    for (const char* server_address : {"2001:db8::2", "::1", "fd00::3", "127.0.0.2"}) {
        SCOPED_TRACE(server_address);
        const bool ipv6 = std::strchr(server_address, ':') != nullptr;
        udp_client client(ipv6 ? "::1" : "127.0.0.1");
        sockaddr_storage server_addr{};
        socklen_t length = 0;
        if (ipv6) {
            const sockaddr_in6 six = ipv6_socket_address(server_address, wire::server_port);
            std::memcpy(&server_addr, &six, sizeof six);
            length = sizeof six;
        } else {
            sockaddr_in four{};
            four.sin_family = AF_INET;
            four.sin_port = htons(wire::server_port);
            ::inet_pton(AF_INET, server_address, &four.sin_addr);
            std::memcpy(&server_addr, &four, sizeof four);
            length = sizeof four;
        }
        ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&server_addr), length), 0);
        const std::string question = request("text.txt", 'e');
        ASSERT_EQ(::send(client.fd(), question.data(), question.size(), 0),
                  static_cast<ssize_t>(question.size()));
        EXPECT_EQ(client.receive(2s), "Answer:3\n");
    }
}

// Served on every address, and on the link-local address itself (its link
// given by number, as on every platform).
TEST_F(IPv6Test, ALinkLocalSenderIsAnsweredOverItsLinkAndLoggedWithIt) {
    if (!add_loopback_address("fe80::2"))
        GTEST_SKIP() << "no link-local address on the loopback here";
    const std::uint32_t loopback = ::if_nametoindex("lo");
    for (const std::string& served : {std::string("::"), "fe80::2%" + std::to_string(loopback)}) {
        SCOPED_TRACE(served);
        auto& running = start({"--bind", served});
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const sockaddr_in6 local = ipv6_socket_address("fe80::2", 0, loopback);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
            << std::strerror(errno);
        sockaddr_in6 bound{};
        socklen_t size = sizeof bound;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size), 0);
        const sockaddr_in6 to = ipv6_socket_address("fe80::2", wire::server_port, loopback);
        const std::string question = request("text.txt", 'e');
        ASSERT_EQ(::sendto(fd, question.data(), question.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(question.size()));
        pollfd ready{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1) << running.log();
        char reply[64];
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        ::close(fd);
        EXPECT_EQ(std::string(reply, static_cast<std::size_t>(std::max<ssize_t>(got, 0))),
                  "Answer:3\n");
        const std::string sender =
            "[fe80::2%" + std::to_string(loopback) + "]:" + std::to_string(ntohs(bound.sin6_port));
        EXPECT_TRUE(running.wait_for_log(log_text(" [" + sender + "] new DATAGRAM!\n")))
            << running.log();
    }
}

}  // namespace
