// Linux: systemd's socket activation (descriptors 3 on, each checked for
// what the server needs, all on one address and port) and its
// notifications (one datagram each to the local socket NOTIFY_SOCKET names).
#include "service_manager.h"

#include <cerrno>
#include <cstdarg>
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

[[gnu::format(printf, 2, 3)]] bool refuse(handed_over_sockets& set, const char* format, ...) {
    set.state = handed_over::refused;
    set.count = 0;
    std::va_list details;
    va_start(details, format);
    std::vsnprintf(set.reason, sizeof set.reason, format, details);
    va_end(details);
    return false;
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

// Checks descriptor fd and makes it ready to serve as the server's own
// socket would be; its address in local. False when refused (set says why).
bool take_descriptor(int fd, handed_over_sockets& set, endpoint& local) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return refuse(set, "descriptor %d is not open (%s)", fd, std::strerror(errno));
    if (!S_ISSOCK(status.st_mode)) return refuse(set, "descriptor %d is not a socket", fd);
    const int family = socket_option(fd, SO_DOMAIN);
    if (family != AF_INET && family != AF_INET6)
        return refuse(set, "descriptor %d is not an IPv4 or IPv6 socket", fd);
    if (socket_option(fd, SO_TYPE) != SOCK_DGRAM || socket_option(fd, SO_PROTOCOL) != IPPROTO_UDP)
        return refuse(set, "descriptor %d is not a UDP socket", fd);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return refuse(set, "descriptor %d has no address (%s)", fd, std::strerror(errno));
    local = endpoint_of(bound);
    if (local.port == 0) return refuse(set, "descriptor %d is not bound to a port", fd);

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return refuse(set, "descriptor %d cannot be made non-blocking (%s)", fd,
                      std::strerror(errno));
    // Every datagram then tells which local address it was sent to, which
    // its reply goes out from and which tells a broadcast or multicast one.
    // An IPv6 socket that takes IPv4 too needs both kinds.
    const bool told = family == AF_INET6 ? set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
                                         : set_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
    if (!told)
        return refuse(set, "descriptor %d does not give the datagrams' local addresses (%s)", fd,
                      std::strerror(errno));
    if (family == AF_INET6) set_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
    return true;
}

bool same_endpoint(const endpoint& one, const endpoint& other) {
    return one.address == other.address && one.port == other.port;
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

handed_over_sockets take_handed_over_sockets() {
    handed_over_sockets set;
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
    if (!asked || for_pid != static_cast<long>(::getpid())) return set;
    if (count == 0) return set;
    if (count < 0 || count > static_cast<long>(most_serving_sockets)) {
        refuse(set, "LISTEN_FDS is '%s': 1 to %zu UDP sockets are served, as descriptors 3 on",
               count_copy, most_serving_sockets);
        return set;
    }
    for (long i = 0; i < count; ++i) {
        const int fd = first_handed_over + static_cast<int>(i);
        endpoint local;
        if (!take_descriptor(fd, set, local)) return set;
        if (i == 0) {
            set.local = local;
        } else if (!same_endpoint(local, set.local)) {
            // One group of sockets on one port, served as one: a socket
            // elsewhere would be a second server, half served.
            char first_text[endpoint_text_size];
            char this_text[endpoint_text_size];
            endpoint_text(set.local, first_text);
            endpoint_text(local, this_text);
            refuse(set,
                   "descriptor %d is bound to %s, descriptor %d to %s: the sockets must share "
                   "one address and port",
                   fd, this_text, first_handed_over, first_text);
            return set;
        }
        set.sockets[i] = static_cast<socket_handle>(fd);
    }
    // Several sockets on one port without SO_REUSEPORT (bound with
    // SO_REUSEADDR, as systemd binds every socket): the kernel gives every
    // datagram to one of them, and cannot steer among them.
    for (long i = 0; count > 1 && i < count; ++i) {
        const int fd = first_handed_over + static_cast<int>(i);
        if (socket_option(fd, SO_REUSEPORT) != 1) {
            refuse(set,
                   "descriptor %d does not share its port with the others (no SO_REUSEPORT: "
                   "ReusePort=yes in a socket unit)",
                   fd);
            return set;
        }
    }
    set.state = handed_over::taken;
    set.count = static_cast<std::size_t>(count);
    return set;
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
