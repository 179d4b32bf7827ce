// Windows Sockets 2 implementation of the platform layer (32-bit Windows
// console program; the same source builds for 64-bit Windows).
#include "platform.h"
#include "socket_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <cstring>

namespace platform {

static_assert(sizeof(SOCKET) <= sizeof(socket_handle), "a SOCKET must fit a socket_handle");

namespace {

// The socket layer's start-up record: filled once, read by nobody.
WSADATA socket_layer_data;

// The receive and send that carry packet information (which local address a
// datagram was sent to, and which one a reply leaves from): extensions that
// the socket layer hands out on request. Without them the server falls back
// to recvfrom and sendto.
LPFN_WSARECVMSG receive_message = nullptr;
LPFN_WSASENDMSG send_message = nullptr;

template <class function>
function socket_extension(SOCKET udp_socket, GUID id) {
    function found = nullptr;
    DWORD size = 0;
    if (::WSAIoctl(udp_socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found,
                   sizeof found, &size, nullptr, nullptr) != 0)
        return nullptr;
    return found;
}

// Whether address (network byte order) is the broadcast address of one of
// the host's subnets.
bool is_subnet_broadcast(SOCKET udp_socket, u_long address) {
    INTERFACE_INFO interfaces[32];
    DWORD size = 0;
    if (::WSAIoctl(udp_socket, SIO_GET_INTERFACE_LIST, nullptr, 0, interfaces, sizeof interfaces,
                   &size, nullptr, nullptr) != 0)
        return false;
    for (DWORD i = 0; i < size / sizeof interfaces[0]; ++i) {
        const u_long own = interfaces[i].iiAddress.AddressIn.sin_addr.s_addr;
        const u_long mask = interfaces[i].iiNetmask.AddressIn.sin_addr.s_addr;
        if (mask != INADDR_BROADCAST && address == (own | ~mask)) return true;
    }
    return false;
}

}  // namespace

// if_nametoindex needs Windows Vista, and its names are not the ones ipconfig
// shows; a zone is given by number, as ipconfig shows it (fe80::1%12).
std::uint32_t interface_index(const char* /*name*/) { return 0; }

int start_socket_layer() { return ::WSAStartup(MAKEWORD(2, 2), &socket_layer_data); }

void stop_socket_layer() { ::WSACleanup(); }

int last_socket_error() { return ::WSAGetLastError(); }

namespace {

bool set_option(SOCKET udp_socket, int level, int name, DWORD value) {
    return ::setsockopt(udp_socket, level, name, reinterpret_cast<const char*>(&value),
                        sizeof value) == 0;
}

}  // namespace

// port_shared is not honoured: Windows has no balancing of one port across
// sockets, and the server serves one socket there.
socket_handle open_udp_socket(const ip_address& local, bool /*port_shared*/) {
    // Without an IPv6 stack (Windows XP before it is installed) there is no
    // IPv6 socket.
    const bool ipv6 = !is_ipv4(local);
    const SOCKET udp_socket = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (udp_socket == INVALID_SOCKET) return invalid_socket;
    u_long non_blocking = 1;
    if (::ioctlsocket(udp_socket, static_cast<long>(FIONBIO), &non_blocking) != 0) {
        ::closesocket(udp_socket);
        return invalid_socket;
    }
    const bool told = ipv6 ? set_option(udp_socket, IPPROTO_IPV6, IPV6_PKTINFO, 1)
                           : set_option(udp_socket, IPPROTO_IP, IP_PKTINFO, 1);
    if (told) {
        receive_message = socket_extension<LPFN_WSARECVMSG>(udp_socket, WSAID_WSARECVMSG);
        send_message = socket_extension<LPFN_WSASENDMSG>(udp_socket, WSAID_WSASENDMSG);
        // Windows Vista and later also export it by name (Wine only so).
        if (send_message == nullptr)
            send_message = reinterpret_cast<LPFN_WSASENDMSG>(reinterpret_cast<void (*)()>(
                ::GetProcAddress(::GetModuleHandleA("ws2_32.dll"), "WSASendMsg")));
    }
    if (ipv6) {
        // :: takes IPv4 too, as mapped addresses, where the system allows it
        // (Windows Vista and later) and gives the packet information the
        // IPv4 rules need; otherwise IPv6 alone, Windows' own default.
        const bool both = is_unspecified(local) &&
                          set_option(udp_socket, IPPROTO_IPV6, IPV6_V6ONLY, 0) &&
                          (!told || set_option(udp_socket, IPPROTO_IP, IP_PKTINFO, 1));
        if (!both) set_option(udp_socket, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    }
    return static_cast<socket_handle>(udp_socket);
}

int enlarge_receive_buffer(socket_handle udp_socket, int bytes) {
    const auto s = static_cast<SOCKET>(udp_socket);
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    int granted = 0;
    int size = sizeof granted;
    ::getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &size);
    return granted;
}

int bind_socket(socket_handle udp_socket, const endpoint& local) {
    sockaddr_storage local_addr;
    const int length = socket_address_for(local, !is_ipv4(local.address), local_addr);
    return ::bind(static_cast<SOCKET>(udp_socket), reinterpret_cast<const sockaddr*>(&local_addr),
                  length);
}

// Windows balances no port across sockets: the server serves one socket
// there, and a group of more is refused.
int bind_shared_sockets(std::span<const socket_handle> sockets, const endpoint& local) {
    if (sockets.size() != 1) {
        ::WSASetLastError(WSAEOPNOTSUPP);
        return WSAEOPNOTSUPP;
    }
    return bind_socket(sockets[0], local) == 0 ? 0 : ::WSAGetLastError();
}

bool steer_by_sender_address(socket_handle /*member*/, std::uint32_t /*sockets*/) {
    ::WSASetLastError(WSAEOPNOTSUPP);
    return false;
}

void close_socket(socket_handle udp_socket) { ::closesocket(static_cast<SOCKET>(udp_socket)); }

namespace {

int receive_datagram(socket_handle udp_socket, char* buff, int capacity, arrival& from) {
    // A datagram longer than capacity fails with WSAEMSGSIZE, and a receive
    // after a port-unreachable report with WSAECONNRESET: both are failed
    // receives, which the caller logs and then waits for the next datagram.
    const SOCKET s = static_cast<SOCKET>(udp_socket);
    sockaddr_storage client_addr{};
    from = {};
    if (receive_message == nullptr) {
        int client_addr_size = sizeof client_addr;
        const int received = ::recvfrom(
            s, buff, capacity, 0, reinterpret_cast<sockaddr*>(&client_addr), &client_addr_size);
        if (received == SOCKET_ERROR) return -1;
        from.sender = endpoint_of(client_addr);
        from.on_ipv6_socket = client_addr.ss_family == AF_INET6;
        return received;
    }
    WSABUF data{static_cast<ULONG>(capacity), buff};
    // Room for both kinds of packet information, which an IPv4 datagram on a
    // socket that takes both families may carry.
    alignas(WSACMSGHDR) char control[128];
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&client_addr);
    message.namelen = sizeof client_addr;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control = {sizeof control, control};
    DWORD received = 0;
    if (receive_message(s, &message, &received, nullptr, nullptr) == SOCKET_ERROR) return -1;
    if (message.dwFlags & MSG_TRUNC) {
        ::WSASetLastError(WSAEMSGSIZE);
        return -1;
    }
    from.sender = endpoint_of(client_addr);
    from.on_ipv6_socket = client_addr.ss_family == AF_INET6;
    from.to_group = (message.dwFlags & (MSG_BCAST | MSG_MCAST)) != 0;
    for (WSACMSGHDR* item = WSA_CMSG_FIRSTHDR(&message); item != nullptr;
         item = WSA_CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO) {
            IN6_PKTINFO info{};
            std::memcpy(&info, WSA_CMSG_DATA(item), sizeof info);
            sockaddr_in6 asked{};
            asked.sin6_family = AF_INET6;
            asked.sin6_addr = info.ipi6_addr;
            asked.sin6_scope_id = info.ipi6_ifindex;
            const ip_address local = endpoint_of(asked).address;
            // An IPv4 datagram on a socket that takes both families: its own
            // packet information tells the rest.
            if (is_ipv4(local)) continue;
            // A multicast group (ff00::/8), or one of this host's addresses.
            if (local.bytes[0] == 0xFF)
                from.to_group = true;
            else
                from.local_address = local;
            continue;
        }
        if (item->cmsg_level != IPPROTO_IP || item->cmsg_type != IP_PKTINFO) continue;
        IN_PKTINFO info{};
        std::memcpy(&info, WSA_CMSG_DATA(item), sizeof info);
        const u_long asked = info.ipi_addr.s_addr;
        const bool multicast = (ntohl(asked) & 0xF0000000u) == 0xE0000000u;  // 224.0.0.0/4
        if (multicast || asked == INADDR_BROADCAST || is_subnet_broadcast(s, asked))
            from.to_group = true;
        else
            from.local_address = ntohl(asked);
    }
    return static_cast<int>(received);
}

}  // namespace

int receive_datagrams(socket_handle udp_socket, std::span<datagram_slot> slots) {
    // Windows Sockets receive one datagram per call.
    if (slots.empty()) return 0;
    datagram_slot& slot = slots[0];
    slot.length = receive_datagram(udp_socket, slot.data, slot.capacity, slot.from);
    slot.error = slot.length < 0 ? ::WSAGetLastError() : 0;
    // Nothing waiting is no failed receive.
    if (slot.length < 0 && slot.error == WSAEWOULDBLOCK) return 0;
    // A failed receive fills its slot: the caller logs it like any other.
    return 1;
}

namespace {

// The packet information that sends a reply from local: the IPv4 kind for
// an IPv4 address, on either kind of socket.
void write_source(WSAMSG& message, const ip_address& local) {
    WSACMSGHDR* item = WSA_CMSG_FIRSTHDR(&message);
    if (is_ipv4(local)) {
        item->cmsg_level = IPPROTO_IP;
        item->cmsg_type = IP_PKTINFO;
        item->cmsg_len = WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR)) + sizeof(IN_PKTINFO);
        IN_PKTINFO info{};
        info.ipi_addr.s_addr = htonl(ipv4_of(local));
        std::memcpy(WSA_CMSG_DATA(item), &info, sizeof info);
        message.Control.len =
            WSA_CMSGHDR_ALIGN(sizeof(WSACMSGHDR)) + WSA_CMSGHDR_ALIGN(sizeof(IN_PKTINFO));
        return;
    }
    item->cmsg_level = IPPROTO_IPV6;
    item->cmsg_type = IPV6_PKTINFO;
    item->cmsg_len = WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR)) + sizeof(IN6_PKTINFO);
    IN6_PKTINFO info{};
    std::memcpy(&info.ipi6_addr, local.bytes.data(), local.bytes.size());
    info.ipi6_ifindex = local.zone;
    std::memcpy(WSA_CMSG_DATA(item), &info, sizeof info);
    message.Control.len =
        WSA_CMSGHDR_ALIGN(sizeof(WSACMSGHDR)) + WSA_CMSGHDR_ALIGN(sizeof(IN6_PKTINFO));
}

int send_datagram(socket_handle udp_socket, const char* data, int length, const arrival& request) {
    const SOCKET s = static_cast<SOCKET>(udp_socket);
    sockaddr_storage client_addr;
    const int client_addr_size =
        socket_address_for(request.sender, request.on_ipv6_socket, client_addr);
    if (send_message != nullptr && !is_unspecified(request.local_address)) {
        // Send from the address the request was sent to.
        WSABUF text{static_cast<ULONG>(length), const_cast<char*>(data)};
        alignas(WSACMSGHDR) char control[WSA_CMSGHDR_ALIGN(sizeof(WSACMSGHDR)) +
                                         WSA_CMSGHDR_ALIGN(sizeof(IN6_PKTINFO))]{};
        WSAMSG message{};
        message.name = reinterpret_cast<sockaddr*>(&client_addr);
        message.namelen = client_addr_size;
        message.lpBuffers = &text;
        message.dwBufferCount = 1;
        message.Control = {sizeof control, control};
        write_source(message, request.local_address);
        DWORD sent = 0;
        if (send_message(s, &message, 0, &sent, nullptr, nullptr) == 0)
            return static_cast<int>(sent);
        // No room now: the caller waits and sends it again from this address.
        if (::WSAGetLastError() == WSAEWOULDBLOCK) return -1;
        // Where the socket layer takes no source address, plain sendto below.
    }
    const int sent = ::sendto(s, data, length, 0, reinterpret_cast<const sockaddr*>(&client_addr),
                              client_addr_size);
    return sent == SOCKET_ERROR ? -1 : sent;
}

}  // namespace

std::size_t send_replies(socket_handle udp_socket, std::span<datagram_slot> slots) {
    // Windows Sockets send one datagram per call.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        datagram_slot& slot = slots[i];
        if (slot.reply_length <= 0) continue;
        const int sent = send_datagram(udp_socket, slot.data, slot.reply_length, slot.from);
        // The send buffer is full: this one and the rest wait for room.
        if (sent < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return i;
        slot.sent = sent;
    }
    return slots.size();
}

void start_console() {
    // The log's writer writes each batch of entries through and flushes it:
    // the runtime's own buffer only gathers one write.
    std::setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
}

// The C runtime's writes tell nothing of a pipe's room.
std::size_t log_room() { return unknown_log_room; }
bool log_room_known() { return false; }

long write_log(const char* text, std::size_t length, int& error) {
    // The C runtime turns each line feed into CR LF and converts the code
    // page; what it was given is what counts as written.
    errno = 0;
    const std::size_t written = std::fwrite(text, 1, length, stdout);
    const bool flushed = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (written == length && flushed) return static_cast<long>(length);
    error = errno;
    std::clearerr(stdout);
    return written > 0 && written < length ? static_cast<long>(written) : -1;
}

void write_error_output(const char* text, std::size_t length) {
    // Through the C runtime, which turns each line feed into CR LF.
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
}

}  // namespace platform
