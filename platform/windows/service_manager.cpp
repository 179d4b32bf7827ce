// Windows: no sockets are handed over, and the service control manager is not
// spoken to; the server is started as a console program.
#include "service_manager.h"

namespace platform {

handed_over_sockets take_handed_over_sockets() { return {}; }

bool open_service_channel(service_channel& /*channel*/) { return false; }

notified notify_service_manager(const service_channel& /*channel*/, const char* /*state*/) {
    return notified::failed;
}

}  // namespace platform
