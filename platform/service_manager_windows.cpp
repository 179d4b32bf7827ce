// Windows: no socket is handed over, and the service control manager is not
// spoken to; the server is started as a console program.
#include "service_manager.h"

namespace platform {

handed_over_socket take_handed_over_socket() { return {}; }

void notify_service_manager(const char* /*state*/) {}

bool service_manager_listens() { return false; }

bool notifications_missing() { return false; }

}  // namespace platform
