// Windows: the server never changes its user; an account with less right is
// chosen by whoever starts it.
#include "process.h"

namespace platform {

void close_inherited_descriptors() {}

long raise_descriptor_limit(long wanted) { return wanted; }

bool drop_root(const char* /*user_name*/, char (&/*reason*/)[drop_reason_size]) { return true; }

}  // namespace platform
