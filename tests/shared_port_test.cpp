// Several sockets on one port through the platform layer, over real UDP in
// the private network: each sender's address lands on one socket, the one
// steered_socket names; a port already held, by a plain socket or by another
// group, is refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "platform.h"
#include "socket_address.h"

namespace {

using namespace std::chrono_literals;

platform::ip_address address_of(const char* text) {
    platform::ip_address address;
    in_addr four{};
    in6_addr six{};
    if (::inet_pton(AF_INET, text, &four) == 1) return platform::ip_address{ntohl(four.s_addr)};
    EXPECT_EQ(::inet_pton(AF_INET6, text, &six), 1) << text;
    std::memcpy(address.bytes.data(), &six, 16);
    return address;
}

std::string text_of(const platform::ip_address& address) {
    char text[platform::address_text_size];
    platform::address_text(address, text);
    return text;
}

// A group of sockets opened to share a port, closed at the end.
struct shared_group {
    std::vector<platform::socket_handle> sockets;
    explicit shared_group(const char* local, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            sockets.push_back(platform::open_udp_socket(address_of(local), true));
    }
    ~shared_group() {
        for (const platform::socket_handle member : sockets)
            if (member != platform::invalid_socket) platform::close_socket(member);
    }
    bool opened() const {
        for (const platform::socket_handle member : sockets)
            if (member == platform::invalid_socket) return false;
        return true;
    }
};

std::uint16_t port_of(platform::socket_handle bound) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(static_cast<int>(bound), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return platform::endpoint_of(address).port;
}

// A plain socket of the family of address, bound to it (port 0: any) and
// sharing nothing; -1 when it cannot be made.
int plain_socket(const char* address, std::uint16_t port) {
    const platform::endpoint local{address_of(address), port};
    const bool ipv6 = !platform::is_ipv4(local.address);
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage where{};
    const socklen_t length = platform::socket_address_for(local, ipv6, where);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class SharedPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!blackbox::in_private_network()) GTEST_SKIP() << "no private network namespace";
    }
};

// The steering over real datagrams: senders of one family or both, each
// from several ports, to a group on an IPv4 address or on :: (which takes
// IPv4 too, with IPv4 headers). Every datagram arrives on the socket that
// steered_socket names for its sender, so each address on one socket; and
// the addresses use more than one socket.
TEST_F(SharedPortTest, EachSendersDatagramsArriveOnTheSocketItsAddressSteersTo) {
    struct steering_case {
        const char* what;
        const char* local;       // the group's address
        const char* to;          // where the senders send
        std::size_t sockets;
        std::vector<std::string> senders;
    };
    std::vector<std::string> ipv4_senders;
    for (int host = 1; host <= 40; ++host) ipv4_senders.push_back("127.0.0." + std::to_string(host));
    // ::1, and pairs of addresses in one /64 each (the second differs in
    // its last 64 bits only, as a host that changes its interface part).
    std::vector<std::string> ipv6_senders{"::1"};
    for (int network = 1; network <= 12; ++network) {
        const std::string prefix = "fd00:0:0:" + std::to_string(network) + ":";
        ipv6_senders.push_back(prefix + ":1");
        ipv6_senders.push_back(prefix + "2:0:0:2");
    }
    const bool ipv6 = blackbox::has_ipv6();
    if (ipv6) {
        for (const std::string& sender : ipv6_senders) {
            if (sender != "::1") {
                ASSERT_TRUE(blackbox::add_loopback_address(sender.c_str())) << sender;
            }
        }
    }

    std::vector<steering_case> cases = {
        {"IPv4 senders, a group on 127.0.0.1", "127.0.0.1", "127.0.0.1", 4, ipv4_senders},
        {"IPv4 senders, three sockets", "127.0.0.1", "127.0.0.1", 3, ipv4_senders},
    };
    if (ipv6) {
        cases.push_back({"IPv6 senders by their /64, a group on ::", "::", "::1", 4, ipv6_senders});
        cases.push_back({"IPv4 senders, a group on :: taking both", "::", "127.0.0.1", 4, ipv4_senders});
    }
    constexpr int ports_per_sender = 3;

    for (const steering_case& steering : cases) {
        SCOPED_TRACE(steering.what);
        shared_group group(steering.local, steering.sockets);
        ASSERT_TRUE(group.opened());
        ASSERT_EQ(platform::bind_shared_sockets(group.sockets, {address_of(steering.local), 0}), 0)
            << std::strerror(errno);
        const std::uint16_t port = port_of(group.sockets[0]);
        ASSERT_NE(port, 0);
        for (const platform::socket_handle member : group.sockets) ASSERT_EQ(port_of(member), port);
        const auto count = static_cast<std::uint32_t>(steering.sockets);
        ASSERT_TRUE(platform::steer_by_sender_address(group.sockets[0], count)) << std::strerror(errno);

        // Each sender's datagrams, sent from ports of its own: the payload
        // names the sender.
        std::set<std::uint32_t> chosen;
        std::size_t sent = 0;
        for (std::size_t i = 0; i < steering.senders.size(); ++i) {
            const platform::ip_address sender = address_of(steering.senders[i].c_str());
            chosen.insert(platform::steered_socket(sender, count));
            const platform::endpoint to{address_of(steering.to), port};
            for (int from_port = 0; from_port < ports_per_sender; ++from_port) {
                const int client = plain_socket(steering.senders[i].c_str(), 0);
                ASSERT_GE(client, 0) << steering.senders[i] << ": " << std::strerror(errno);
                sockaddr_storage where{};
                const socklen_t length = platform::socket_address_for(to, !platform::is_ipv4(to.address), where);
                const std::string payload = std::to_string(i);
                EXPECT_EQ(::sendto(client, payload.data(), payload.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&where), length),
                          static_cast<ssize_t>(payload.size()));
                ::close(client);
                ++sent;
            }
        }
        // The choice spreads these senders: a steering that sends every one
        // to the same socket is no steering.
        EXPECT_GT(chosen.size(), 1u);

        // Where each sender's datagrams arrived, as the senders saw them.
        std::map<std::string, std::set<std::size_t>> arrived_on;
        std::size_t received = 0;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        std::vector<pollfd> waits;
        for (const platform::socket_handle member : group.sockets)
            waits.push_back({static_cast<int>(member), POLLIN, 0});
        while (received < sent && std::chrono::steady_clock::now() < give_up) {
            if (::poll(waits.data(), waits.size(), 1000) <= 0) continue;
            for (std::size_t s = 0; s < waits.size(); ++s) {
                if ((waits[s].revents & POLLIN) == 0) continue;
                char payload[64];
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                const ssize_t got = ::recvfrom(waits[s].fd, payload, sizeof payload, MSG_DONTWAIT,
                                               reinterpret_cast<sockaddr*>(&from), &length);
                if (got <= 0) continue;
                ++received;
                const platform::ip_address sender = platform::endpoint_of(from).address;
                const std::size_t index = std::stoul(std::string(payload, static_cast<std::size_t>(got)));
                ASSERT_LT(index, steering.senders.size());
                EXPECT_EQ(sender, address_of(steering.senders[index].c_str())) << text_of(sender);
                arrived_on[steering.senders[index]].insert(s);
                EXPECT_EQ(platform::steered_socket(sender, count), s)
                    << text_of(sender) << " arrived on socket " << s;
            }
        }
        EXPECT_EQ(received, sent);
        std::set<std::size_t> used;
        for (const auto& [sender, sockets] : arrived_on) {
            EXPECT_EQ(sockets.size(), 1u) << sender << " arrived on more than one socket";
            used.insert(sockets.begin(), sockets.end());
        }
        EXPECT_GT(used.size(), 1u);
    }
}

// The choice itself: an IPv6 address by its /64 alone, an IPv4 address
// whole (a mapped one as the IPv4 address it is), and consecutive addresses
// spread over every socket.
TEST(SteeredSocket, OneNetworkOfIPv6IsOneSenderAndNeighboursSpread) {
    for (const std::uint32_t sockets : {2u, 3u, 4u, 16u}) {
        SCOPED_TRACE(sockets);
        EXPECT_EQ(platform::steered_socket(address_of("2001:db8:1:2::1"), sockets),
                  platform::steered_socket(address_of("2001:db8:1:2:ffff:ffff:ffff:ffff"), sockets));
        EXPECT_EQ(platform::steered_socket(address_of("::ffff:192.0.2.7"), sockets),
                  platform::steered_socket(address_of("192.0.2.7"), sockets));
        std::map<std::uint32_t, int> ipv4_share, ipv6_share;
        for (std::uint32_t host = 0; host < 64 * sockets; ++host) {
            ++ipv4_share[platform::steered_socket(platform::ip_address{0xC0000200u + host}, sockets)];
            platform::ip_address network = address_of("2001:db8::1");
            network.bytes[6] = static_cast<std::uint8_t>(host >> 8);
            network.bytes[7] = static_cast<std::uint8_t>(host);
            ++ipv6_share[platform::steered_socket(network, sockets)];
        }
        // Each socket gets at least a third of an even share.
        for (std::uint32_t s = 0; s < sockets; ++s) {
            EXPECT_GE(ipv4_share[s], 64 / 3) << "IPv4, socket " << s;
            EXPECT_GE(ipv6_share[s], 64 / 3) << "IPv6, socket " << s;
        }
    }
}

// A port in use is refused as a single socket's bind refuses it: held by a
// plain socket (on the address, or on every address), or by another group
// of shared sockets (a second server, which must not join the first one's).
TEST_F(SharedPortTest, APortAlreadyHeldIsRefused) {
    struct holder_case {
        const char* what;
        const char* held_on;
        bool held_by_group;
        const char* group_on;
    };
    std::vector<holder_case> cases = {
        {"a plain socket on the address", "127.0.0.1", false, "127.0.0.1"},
        {"a plain socket on every address", "0.0.0.0", false, "127.0.0.1"},
        {"another group on the address", "127.0.0.1", true, "127.0.0.1"},
    };
    if (blackbox::has_ipv6()) {
        cases.push_back({"a plain IPv4 socket, a group on :: taking both", "0.0.0.0", false, "::"});
        cases.push_back({"another group on ::", "::", true, "::"});
    }
    for (const holder_case& held : cases) {
        SCOPED_TRACE(held.what);
        shared_group first(held.held_on, 2);
        int plain = -1;
        std::uint16_t port = 0;
        if (held.held_by_group) {
            ASSERT_TRUE(first.opened());
            ASSERT_EQ(platform::bind_shared_sockets(first.sockets, {address_of(held.held_on), 0}), 0);
            port = port_of(first.sockets[0]);
        } else {
            plain = plain_socket(held.held_on, 0);
            ASSERT_GE(plain, 0);
            port = port_of(static_cast<platform::socket_handle>(plain));
        }
        ASSERT_NE(port, 0);
        shared_group second(held.group_on, 2);
        ASSERT_TRUE(second.opened());
        EXPECT_EQ(platform::bind_shared_sockets(second.sockets, {address_of(held.group_on), port}),
                  EADDRINUSE);
        EXPECT_EQ(platform::last_socket_error(), EADDRINUSE);
        for (const platform::socket_handle member : second.sockets) EXPECT_EQ(port_of(member), 0);
        if (plain >= 0) ::close(plain);
    }
}

}  // namespace
