// Linux: systemd's socket activation (one descriptor, checked for what the
// server needs) and its notifications (one datagram each to the local
// socket NOTIFY_SOCKET names).
#include "service_manager.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "socket_address.h"

namespace platform {

namespace {

// The first descriptor handed over: after standard input, output and error.
constexpr int first_handed_over = 3;

handed_over_socket refused(const char* format, const char* detail) {
    handed_over_socket result;
    result.state = handed_over::refused;
    std::snprintf(result.reason, sizeof result.reason, format, detail);
    return result;
}

bool set_option(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

int socket_option(int fd, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, name, &value, &size) != 0) return -1;
    return value;
}

// Checks descriptor 3 and makes it ready to serve as the server's own
// socket would be.
handed_over_socket take_descriptor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return refused("descriptor 3 is not open (%s)", std::strerror(errno));
    if (!S_ISSOCK(status.st_mode)) return refused("descriptor 3 is not a socket%s", "");
    const int family = socket_option(fd, SO_DOMAIN);
    if (family != AF_INET && family != AF_INET6)
        return refused("descriptor 3 is not an IPv4 or IPv6 socket%s", "");
    if (socket_option(fd, SO_TYPE) != SOCK_DGRAM || socket_option(fd, SO_PROTOCOL) != IPPROTO_UDP)
        return refused("descriptor 3 is not a UDP socket%s", "");
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return refused("descriptor 3 has no address (%s)", std::strerror(errno));
    handed_over_socket result;
    result.local = endpoint_of(bound);
    if (result.local.port == 0) return refused("descriptor 3 is not bound to a port%s", "");

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return refused("descriptor 3 cannot be made non-blocking (%s)", std::strerror(errno));
    // Every datagram then tells which local address it was sent to, which
    // its reply goes out from and which tells a broadcast or multicast one.
    // An IPv6 socket that takes IPv4 too needs both kinds.
    const bool told = family == AF_INET6 ? set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
                                         : set_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
    if (!told)
        return refused("descriptor 3 does not give the datagrams' local addresses (%s)",
                       std::strerror(errno));
    if (family == AF_INET6) set_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
    result.state = handed_over::taken;
    result.socket = static_cast<socket_handle>(fd);
    return result;
}

// A whole decimal number of the environment, or -1.
long environment_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text < '0' || *text > '9') return -1;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' ? value : -1;
}

}  // namespace

handed_over_socket take_handed_over_socket() {
    const bool asked = std::getenv("LISTEN_PID") != nullptr || std::getenv("LISTEN_FDS") != nullptr;
    const long for_pid = environment_number("LISTEN_PID");
    const long count = environment_number("LISTEN_FDS");
    const char* count_text = std::getenv("LISTEN_FDS");
    char count_copy[32];
    std::snprintf(count_copy, sizeof count_copy, "%s", count_text != nullptr ? count_text : "");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Meant for another process (a parent that did not remove them), or
    // none at all: the server binds its own socket, as sd_listen_fds does.
    if (!asked || for_pid != static_cast<long>(::getpid())) return {};
    if (count == 0) return {};
    if (count != 1)
        return refused("LISTEN_FDS is '%s': one UDP socket is served, as descriptor 3",
                       count_copy);
    return take_descriptor(first_handed_over);
}

bool open_service_channel(service_channel& channel) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return false;
    const std::size_t length = std::strlen(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name, length);
    // An abstract name: its first byte is a zero, and it is not terminated.
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                                       (name[0] == '@' ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
        ::close(fd);
        return false;
    }
    channel.socket = fd;
    return true;
}

notified notify_service_manager(const service_channel& channel, const char* state) {
    if (channel.socket < 0) return notified::failed;
    const std::size_t length = std::strlen(state);
    ssize_t sent;
    do {
        sent = ::send(static_cast<int>(channel.socket), state, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(length)) return notified::sent;
    return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? notified::would_block
                                                                : notified::failed;
}

}  // namespace platform
