// The Windows resolver: the system's own reverse lookup (gethostbyaddr,
// there since Windows 2000, which reads the hosts file and asks the
// configured name servers), run on a few threads of a lookup pool so that
// it never holds up the serving thread; each answer wakes that thread's
// wait. The system's lookup has its own timeouts: timeout_ms cannot
// shorten them, and most_in_flight bounds what a silent name server holds.
#include "resolver.h"

#include <cstring>
#include <new>

#include <winsock2.h>

#include "events.h"
#include "lookup_pool.h"

namespace platform {

struct resolver {
    lookup_pool* pool = nullptr;
};

namespace {

// The threads the lookups run on: a few, as each waits on the network.
constexpr int lookup_threads = 4;

bool system_reverse_lookup(void* /*context*/, const ip_address& address, char* host,
                           std::size_t host_size) {
    in_addr raw{};
    raw.s_addr = htonl(ipv4_of(address));
    // The record is the calling thread's own. An IPv6 address is asked for
    // under ip6.arpa (Windows XP and later).
    const hostent* record =
        is_ipv4(address) ? ::gethostbyaddr(reinterpret_cast<const char*>(&raw), sizeof raw, AF_INET)
                         : ::gethostbyaddr(reinterpret_cast<const char*>(address.bytes.data()),
                                           static_cast<int>(address.bytes.size()), AF_INET6);
    if (record == nullptr || record->h_name == nullptr || host_size == 0) return false;
    std::strncpy(host, record->h_name, host_size - 1);
    host[host_size - 1] = '\0';
    return true;
}

void wake_serving(void* serving) { wake(*static_cast<waker*>(serving)); }

}  // namespace

resolver* start_resolver(const resolver_settings& settings, waker& serving) {
    auto* names = new (std::nothrow) resolver;
    if (names == nullptr) return nullptr;
    lookup_pool_settings pool_settings;
    pool_settings.most_in_flight = settings.most_in_flight;
    pool_settings.threads = lookup_threads;
    pool_settings.look_up = system_reverse_lookup;
    pool_settings.answer_ready = wake_serving;
    pool_settings.context = &serving;
    names->pool = start_lookup_pool(pool_settings);
    if (names->pool == nullptr) {
        delete names;
        return nullptr;
    }
    return names;
}

bool begin_reverse_lookup(resolver& names, const ip_address& address) {
    return begin_pool_lookup(*names.pool, address);
}

std::size_t take_answers(resolver& names, std::span<reverse_answer> into) {
    return take_pool_answers(*names.pool, into);
}

}  // namespace platform
