// The text forms of the addresses the command line takes: one address to
// serve (--bind) and the prefixes of the hosts answered (--allow).
#pragma once

#include <string_view>

#include "host_rules.h"
#include "ip_address.h"

enum class address_reading { good, not_an_address, unknown_interface };

// Reads an IPv4 address in dotted decimal (four parts 0 to 255, no leading
// zeros), or an IPv6 one in any of its text forms with, for a link-local
// address, its interface after "%" (a name, or the interface's number).
address_reading parse_address(std::string_view text, platform::ip_address& address);

// Reads "ADDRESS" or "ADDRESS/LENGTH" as --allow takes it (IPv4 in dotted
// decimal, length 0 to 32; IPv6, 0 to 128) into prefix; false when it is
// neither. Bits beyond the length are cleared.
bool parse_host_prefix(const char* text, host_prefix& prefix);
