// The POSIX resolver: c-ares, driven from the serving thread's wait. Its
// channel reads /etc/resolv.conf, /etc/nsswitch.conf and /etc/hosts as the C
// library's resolver does, so a sender is named as getnameinfo would name
// it; but its queries go out on sockets of its own that the wait watches,
// and a silent name server costs one try of timeout_ms, not the C
// library's seconds of retries.
#include "resolver.h"
#include "resolver_answers.h"
#include "posix/resolver_poll.h"

#include <algorithm>
#include <new>

#include <ares.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>

namespace platform {

namespace {

struct lookup;

}  // namespace

struct resolver {
    ares_channel channel = nullptr;
    // Lookups begun whose answers have not been taken yet.
    int under_way = 0;
    int most_in_flight = 0;
    // One record per lookup under way (the callback's argument), from a
    // fixed array; free ones are chained.
    lookup* records = nullptr;
    lookup* free_records = nullptr;
    answer_ring answers;
};

namespace {

struct lookup {
    resolver* owner;
    ip_address address;
    lookup* next_free;
};

void on_answer(void* argument, int status, int /*timeouts*/, hostent* host) {
    lookup& record = *static_cast<lookup*>(argument);
    resolver& names = *record.owner;
    const bool found = status == ARES_SUCCESS && host != nullptr && host->h_name != nullptr;
    push_answer(names.answers, record.address, found ? host->h_name : nullptr);
    record.next_free = names.free_records;
    names.free_records = &record;
}

// With no lookup under way the channel has nothing to send, read or time
// out: the wait neither asks it for sockets nor lets it look at the clock,
// which saves its bookkeeping on every round of a server whose senders are
// all named already.
bool idle(const resolver& names) { return names.under_way == 0; }

// The channel's sockets are not handed to any program the server might
// start.
int close_on_exec(ares_socket_t socket, int /*type*/, void* /*context*/) {
    const int flags = ::fcntl(socket, F_GETFD);
    if (flags >= 0) ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
    return 0;
}

}  // namespace

resolver* start_resolver(const resolver_settings& settings, waker& /*serving*/) {
    // The wait watches the channel's sockets: nothing needs the waker here.
    if (settings.most_in_flight <= 0 || ::ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
        return nullptr;
    auto* names = new (std::nothrow) resolver;
    if (names == nullptr) return nullptr;
    const auto room = static_cast<std::size_t>(settings.most_in_flight);
    names->most_in_flight = settings.most_in_flight;
    names->records = new (std::nothrow) lookup[room];
    if (names->records == nullptr || !init_answer_ring(names->answers, room)) return nullptr;
    for (std::size_t i = 0; i < room; ++i)
        names->records[i] = {names, {}, i + 1 < room ? &names->records[i + 1] : nullptr};
    names->free_records = &names->records[0];

    ares_options options{};
    options.timeout = static_cast<int>(std::min<std::uint32_t>(settings.timeout_ms, 0x7FFFFFFF));
    options.tries = 1;
    if (::ares_init_options(&names->channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
        ARES_SUCCESS)
        return nullptr;
    ::ares_set_socket_configure_callback(names->channel, close_on_exec, nullptr);
    return names;
}

bool begin_reverse_lookup(resolver& names, const ip_address& address) {
    if (names.under_way >= names.most_in_flight || names.free_records == nullptr) return false;
    lookup& record = *names.free_records;
    names.free_records = record.next_free;
    record.address = address;
    ++names.under_way;
    // An answer from /etc/hosts comes before this returns.
    if (is_ipv4(address)) {
        const in_addr raw{htonl(ipv4_of(address))};
        ::ares_gethostbyaddr(names.channel, &raw, sizeof raw, AF_INET, on_answer, &record);
    } else {
        ::ares_gethostbyaddr(names.channel, address.bytes.data(),
                             static_cast<int>(address.bytes.size()), AF_INET6, on_answer, &record);
    }
    return true;
}

std::size_t take_answers(resolver& names, std::span<reverse_answer> into) {
    const std::size_t taken = take_from_ring(names.answers, into);
    names.under_way -= static_cast<int>(taken);
    return taken;
}

int resolver_poll_items(resolver& names, pollfd* items, int room) {
    if (idle(names)) return 0;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int wanted = ::ares_getsock(names.channel, sockets, ARES_GETSOCK_MAXNUM);
    int written = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM && written < room; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(wanted, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(wanted, i)) events |= POLLOUT;
        if (events == 0) break;  // the sockets in use come first
        items[written++] = {sockets[i], events, 0};
    }
    return written;
}

void resolver_handle(resolver& names, const pollfd* items, int count) {
    if (idle(names)) return;
    for (int i = 0; i < count; ++i) {
        const pollfd& item = items[i];
        // An error or a hang-up is read, so that c-ares sees it.
        const bool readable = (item.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (item.revents & POLLOUT) != 0;
        if (!readable && !writable) continue;
        ::ares_process_fd(names.channel, readable ? item.fd : ARES_SOCKET_BAD,
                          writable ? item.fd : ARES_SOCKET_BAD);
    }
    // The queries whose time is up end here.
    ::ares_process_fd(names.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

std::uint32_t resolver_timeout_ms(resolver& names, std::uint32_t at_most) {
    if (idle(names)) return at_most;
    // Answers already there (from /etc/hosts) are not left waiting.
    if (!names.answers.answers.empty()) return 0;
    timeval longest{static_cast<time_t>(at_most / 1000),
                    static_cast<suseconds_t>(at_most % 1000 * 1000)};
    timeval left{};
    const timeval* next = ::ares_timeout(names.channel, &longest, &left);
    if (next == nullptr) return at_most;
    // Rounded up: a wait that ends just before the deadline would only
    // have to wait again.
    const auto milliseconds = static_cast<std::uint64_t>(next->tv_sec) * 1000u +
                              (static_cast<std::uint64_t>(next->tv_usec) + 999u) / 1000u;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(milliseconds, at_most));
}

}  // namespace platform
