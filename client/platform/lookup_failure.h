// What a failed getaddrinfo means, which the POSIX resolver and Windows
// Sockets say with codes and texts of their own: each platform's client file
// (posix.cpp, windows.cpp) defines it; resolve.cpp, the lookup itself, is
// shared.
#pragma once

#include <string>

#include "platform/net.h"

namespace client_net {

// Classifies getaddrinfo's nonzero status: unknown_host when the name
// servers answered that the name has no address, unavailable for
// anything that is not the user's mistake. Stores the reason's text in
// error. Called straight after getaddrinfo, which may have left its reason
// in errno.
lookup_outcome lookup_failure(int status, std::string& error);

}  // namespace client_net
