// The client's name lookup, the same on every platform: getaddrinfo asked
// for addresses of either family, every one it gives taken in its order with
// the port the user gave. An address given as text is one getaddrinfo reads
// itself, so it is never an unknown host. Only what a failure means and how
// its reason reads differ between the POSIX resolver and Windows Sockets;
// posix.cpp and windows.cpp each say that (lookup_failure.h).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>

#include "platform/lookup_failure.h"
#include "platform/net.h"
#include "socket_address.h"

namespace client_net {

lookup_outcome resolve(const char* host, std::uint16_t port, std::vector<platform::endpoint>& out,
                       std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host, nullptr, &hints, &found);
    out.clear();
    if (status == 0) {
        for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
            if (each->ai_family != AF_INET && each->ai_family != AF_INET6) continue;
            sockaddr_storage address{};
            std::memcpy(&address, each->ai_addr,
                        std::min(sizeof address, static_cast<std::size_t>(each->ai_addrlen)));
            platform::endpoint server = platform::endpoint_of(address);
            server.port = port;
            // A name listed twice (as in a hosts file) is asked once.
            if (std::find_if(out.begin(), out.end(), [&](const platform::endpoint& known) {
                    return known.address == server.address;
                }) == out.end())
                out.push_back(server);
        }
        ::freeaddrinfo(found);
        if (!out.empty()) return lookup_outcome::found;
    }
    // A success with no address at all is read as a name without one.
    return lookup_failure(status != 0 ? status : EAI_NONAME, error);
}

}  // namespace client_net
