// The text of the log's write errors, the same on every platform.
#include <cstring>

#include "platform.h"

namespace platform {

const char* error_text(int error) { return std::strerror(error); }

}  // namespace platform
