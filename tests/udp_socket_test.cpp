// The server's UDP socket through the platform layer, on the loopback
// address: a receive never waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string_view>

#include "platform.h"

namespace {

using namespace std::chrono_literals;

// The first octet sits in the high byte: 0x7F, 0, 0, 1 is 127.0.0.1.
constexpr platform::ip_address loopback{0x7F000001u};

TEST(UdpSocket, AReceiveWithNothingWaitingFindsNothingAtOnceAndTheNextDatagramIsTaken) {
    const platform::socket_handle server = platform::open_udp_socket(loopback);
    ASSERT_NE(server, platform::invalid_socket);
    const int fd = static_cast<int>(server);
    // Port 0 lets the kernel pick a free port, so the test cannot collide with a running server;
    // getsockname below finds out which.
    if (platform::bind_socket(server, {loopback, 0}) != 0) {
        platform::close_socket(server);
        GTEST_SKIP() << "no loopback address here";
    }
    // Were the socket to block, its receive would give up after this long
    // rather than hold the test for ever.
    const timeval receive_limit{10, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit), 0);

    // The slots only point into these buffers, so the buffers must outlive every receive that uses
    // them.
    std::array<std::array<char, 64>, 4> buffers{};
    std::array<platform::datagram_slot, 4> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].data = buffers[i].data();
        slots[i].capacity = static_cast<int>(buffers[i].size());
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::receive_datagrams(server, slots), 0);
    // The bound lies under the 10 s receive limit, so a socket that blocked and then reported
    // nothing would still fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    constexpr std::string_view request = "text.txt e\n";
    ASSERT_EQ(::sendto(client, request.data(), request.size(), 0,
                       reinterpret_cast<const sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(request.size()));
    // Waits until the datagram is queued; since the receive itself does not wait, calling it too
    // early could find nothing.
    pollfd readable{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    // Four slots are offered and one datagram is queued, so only slot 0 is filled; its 11 bytes
    // fit the 64-byte buffer.
    ASSERT_EQ(platform::receive_datagrams(server, slots), 1);
    EXPECT_EQ(std::string_view(slots[0].data, static_cast<std::size_t>(slots[0].length)), request);
    // The client never binds, so the kernel chooses its source address, which for a loopback
    // destination is loopback too.
    EXPECT_EQ(slots[0].from.sender.address, loopback);
    ::close(client);
    platform::close_socket(server);
}

}  // namespace
