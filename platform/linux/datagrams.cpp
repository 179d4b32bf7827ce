// Linux: the server's UDP socket with packet information (the local address
// each datagram came to, and each reply goes from), a larger receive buffer,
// and datagrams received and sent in batches (recvmmsg, sendmmsg).
#include "platform.h"
#include "socket_address.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

bool set_option(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

socket_handle open_udp_socket(const ip_address& local, bool port_shared) {
    const bool ipv6 = !is_ipv4(local);
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return invalid_socket;
    if (port_shared && !set_option(fd, SOL_SOCKET, SO_REUSEPORT, 1)) {
        ::close(fd);
        return invalid_socket;
    }
    // Every datagram then tells which local address it was sent to.
    const bool told = ipv6 ? set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
                           : set_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
    if (!told) {
        ::close(fd);
        return invalid_socket;
    }
    if (ipv6) {
        // :: takes IPv4 too, as mapped addresses, with the packet
        // information its rules need; failing either, IPv6 alone (the
        // system's default may be either way, so it is always set).
        const bool both = is_unspecified(local) && set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0) &&
                          set_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
        if (!both) set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    }
    return static_cast<socket_handle>(fd);
}

int enlarge_receive_buffer(socket_handle udp_socket, int bytes) {
    const int fd = static_cast<int>(udp_socket);
    // SO_RCVBUFFORCE passes net.core.rmem_max for a process that may
    // administer the network (root, before it drops); others get what
    // SO_RCVBUF allows.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t size = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size);
    return granted;
}


namespace {

// The local address and kind of destination of a datagram, from its packet
// information.
void read_packet_info(msghdr& message, arrival& from) {
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
         item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            // An IPv4 datagram on a socket that takes both families: its own
            // packet information (below) tells the rest.
            if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) continue;
            // The destination in the header: one of this host's addresses,
            // or a multicast group (ff00::/8). IPv6 has no broadcast.
            from.to_group = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
            if (from.to_group) continue;
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_addr = info.ipi6_addr;
            local.sin6_scope_id = static_cast<std::uint32_t>(info.ipi6_ifindex);
            from.local_address = endpoint_of(local).address;
            continue;
        }
        if (item->cmsg_level != IPPROTO_IP || item->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(item), sizeof info);
        const bool to_broadcast_or_multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr)) ||
                                               info.ipi_addr.s_addr == htonl(INADDR_BROADCAST);
        // A datagram queued before the socket asked for packet information
        // (a socket handed over without it, the one that started the
        // service) has no local address: its reply goes out from the
        // socket's own address, and only its header tells a group apart.
        if (info.ipi_spec_dst.s_addr == htonl(INADDR_ANY)) {
            from.to_group = to_broadcast_or_multicast;
            continue;
        }
        // For a datagram sent to one of this host's own addresses the kernel
        // gives that address as the local one; for a broadcast or multicast
        // it gives some address of the interface, which differs from the
        // destination in the header.
        from.local_address = ntohl(info.ipi_spec_dst.s_addr);
        from.to_group = info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr || to_broadcast_or_multicast;
    }
}

// What recvmmsg leaves in one message: a datagram that did not fit is a
// failed receive, reported the way Windows Sockets does.
void finish_slot(datagram_slot& slot, msghdr& message, const sockaddr_storage& client_addr,
                 ssize_t received) {
    slot.from = {};
    slot.from.sender = endpoint_of(client_addr);
    slot.from.on_ipv6_socket = client_addr.ss_family == AF_INET6;
    read_packet_info(message, slot.from);
    slot.length = (message.msg_flags & MSG_TRUNC) != 0 ? -1 : static_cast<int>(received);
    slot.error = slot.length < 0 ? EMSGSIZE : 0;
}

constexpr std::size_t largest_batch = 64;
// An IPv4 datagram on a socket that takes both families carries both kinds
// of packet information.
constexpr std::size_t control_size =
    CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));

}  // namespace

int receive_datagrams(socket_handle udp_socket, std::span<datagram_slot> slots) {
    const std::size_t wanted = std::min(slots.size(), largest_batch);
    mmsghdr messages[largest_batch]{};
    iovec data[largest_batch];
    sockaddr_storage senders[largest_batch];
    alignas(cmsghdr) char control[largest_batch][control_size];
    for (std::size_t i = 0; i < wanted; ++i) {
        data[i] = {slots[i].data, static_cast<std::size_t>(slots[i].capacity)};
        msghdr& message = messages[i].msg_hdr;
        message.msg_name = &senders[i];
        message.msg_namelen = sizeof senders[i];
        message.msg_iov = &data[i];
        message.msg_iovlen = 1;
        message.msg_control = control[i];
        message.msg_controllen = control_size;
    }
    int received;
    do {
        received = ::recvmmsg(static_cast<int>(udp_socket), messages, static_cast<unsigned>(wanted),
                              0, nullptr);
    } while (received < 0 && errno == EINTR);
    // Nothing waiting is no failed receive.
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (received < 0) return -1;
    for (int i = 0; i < received; ++i)
        finish_slot(slots[static_cast<std::size_t>(i)], messages[i].msg_hdr, senders[i],
                    messages[i].msg_len);
    return received;
}

namespace {

// One kind of packet information, either.
constexpr std::size_t send_control_size =
    std::max(CMSG_SPACE(sizeof(in_pktinfo)), CMSG_SPACE(sizeof(in6_pktinfo)));

// Fills message to send slot's reply from the local address its request was
// sent to.
void prepare_reply(datagram_slot& slot, sockaddr_storage& client_addr, iovec& text, char* control,
                   msghdr& message) {
    const arrival& from = slot.from;
    text = {slot.data, static_cast<std::size_t>(slot.reply_length)};
    message = {};
    message.msg_name = &client_addr;
    message.msg_namelen = socket_address_for(from.sender, from.on_ipv6_socket, client_addr);
    message.msg_iov = &text;
    message.msg_iovlen = 1;
    if (is_unspecified(from.local_address)) return;
    message.msg_control = control;
    message.msg_controllen = send_control_size;
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    // An IPv4 sender's reply takes the IPv4 packet information, on either
    // kind of socket.
    if (is_ipv4(from.local_address)) {
        item->cmsg_level = IPPROTO_IP;
        item->cmsg_type = IP_PKTINFO;
        item->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(ipv4_of(from.local_address));
        std::memcpy(CMSG_DATA(item), &info, sizeof info);
        return;
    }
    item->cmsg_level = IPPROTO_IPV6;
    item->cmsg_type = IPV6_PKTINFO;
    item->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, from.local_address.bytes.data(), from.local_address.bytes.size());
    info.ipi6_ifindex = from.local_address.zone;
    std::memcpy(CMSG_DATA(item), &info, sizeof info);
}

}  // namespace

std::size_t send_replies(socket_handle udp_socket, std::span<datagram_slot> slots) {
    mmsghdr messages[largest_batch]{};
    sockaddr_storage receivers[largest_batch];
    iovec texts[largest_batch];
    alignas(cmsghdr) char control[largest_batch][send_control_size]{};
    datagram_slot* replied[largest_batch];
    std::size_t count = 0;
    // Sends what is gathered; false when the send buffer had no room for
    // one of them: it and the rest are left.
    auto send_gathered = [&] {
        std::size_t done = 0;
        while (done < count) {
            int sent;
            do {
                sent = ::sendmmsg(static_cast<int>(udp_socket), messages + done,
                                  static_cast<unsigned>(count - done), 0);
            } while (sent < 0 && errno == EINTR);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                count = done;
                return false;
            }
            if (sent <= 0) {
                // The first of the rest failed: it gets -1, and the others
                // are tried again after it.
                replied[done++]->sent = -1;
                continue;
            }
            for (int i = 0; i < sent; ++i, ++done)
                replied[done]->sent = static_cast<int>(messages[done].msg_len);
        }
        count = 0;
        return true;
    };
    // The slots before gathered_from are done.
    std::size_t gathered_from = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        datagram_slot& slot = slots[i];
        if (slot.reply_length > 0) {
            prepare_reply(slot, receivers[count], texts[count], control[count],
                          messages[count].msg_hdr);
            replied[count++] = &slot;
        }
        if (count == largest_batch || i + 1 == slots.size()) {
            if (!send_gathered()) return static_cast<std::size_t>(replied[count] - slots.data());
            gathered_from = i + 1;
        }
    }
    return gathered_from;
}

}  // namespace platform
