// The client's name lookup, the same on every platform: getaddrinfo asked
// for IPv4 only, its first address taken with the port the user gave. Only
// what a failure means and how its reason reads differ between the POSIX
// resolver and Windows Sockets; posix.cpp and windows.cpp each say that
// (lookup_failure.h).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/lookup_failure.h"
#include "platform/net.h"
#include "socket_address.h"

namespace client_net {

lookup_outcome resolve_ipv4(const char* host, std::uint16_t port, platform::endpoint& out,
                            std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host, nullptr, &hints, &found);
    if (status == 0 && found != nullptr) {
        sockaddr_in address{};
        std::memcpy(&address, found->ai_addr, sizeof address);
        ::freeaddrinfo(found);
        out = {platform::endpoint_of(address).address, port};
        return lookup_outcome::found;
    }
    // A success with no address at all is read as a name without one.
    return lookup_failure(status != 0 ? status : EAI_NONAME, error);
}

}  // namespace client_net
