// A request's log entry: the lines of its arrival, its count, its reply and
// what the send returned, composed as one text once the request is whole.
#pragma once

#include <string_view>

#include "entry_text.h"
#include "requests.h"

// Composes the entry of request r, whose datagram is slot, into entry:
// host is its sender's name as the entry shows it ("Unknown host" when it
// has none), reply its reply's text (the closing line feed included), and
// stall_seconds the bound after which a count or a reply is given up.
void compose_entry(entry_text& entry, const request& r, const request_datagram& slot,
                   std::string_view host, std::string_view reply, int stall_seconds);
