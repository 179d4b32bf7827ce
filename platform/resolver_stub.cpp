// Placeholder until the resolver lands.
#include "resolver.h"
#include "resolver_linux.h"

namespace platform {
// Always nullptr, so callers get no resolver from here to pass to the functions below.
resolver* start_resolver(const resolver_settings&, waker&) { return nullptr; }
bool begin_reverse_lookup(resolver&, std::uint32_t) { return false; }
std::size_t take_answers(resolver&, std::span<reverse_answer>) { return 0; }
int resolver_poll_items(resolver&, pollfd*, int) { return 0; }
void resolver_handle(resolver&, const pollfd*, int) {}
// Hands the limit back unchanged, 500 giving 500: no lookup is under way whose deadline could
// shorten it.
std::uint32_t resolver_timeout_ms(resolver&, std::uint32_t at_most) { return at_most; }
}  // namespace platform
