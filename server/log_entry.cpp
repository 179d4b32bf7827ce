#include "log_entry.h"

#include "entry_text.h"
#include "wire.h"

namespace {

void log_users_online(entry_text& entry, int users_online) {
    if (users_online != 0) {
        put_number(entry, users_online);
        put_text(entry, " user on-line\n");
    } else {
        put_text(entry, "No User on line\n");
    }
}

}  // namespace

void compose_entry(entry_text& entry, const request& r, const request_datagram& slot,
                   std::string_view host, std::string_view reply, int stall_seconds) {
    entry.length = 0;
    if (slot.length < 0) log_line(entry, "recvfrom error: %d\n", slot.error);
    if (slot.length > 0) {
        put_text(entry, "Get ");
        put_number(entry, slot.length);
        put_text(entry, " bytes\n");
    }
    if (slot.length < wire::smallest_request) return;
    // An IPv4 sender as a.b.c.d:port, whichever socket it came in on; an
    // IPv6 one as [address]:port.
    char sender[platform::endpoint_text_size];
    platform::endpoint_text(slot.from.sender, sender);
    if (r.not_answered != nullptr) {
        log_line(entry, "Not answered: [%s] %s\n", sender, r.not_answered);
        return;
    }
    // What a client sent, as the log shows it: the character too, escaped
    // as the name is. The lines every request writes go piece by piece.
    put_text(entry, "C=>S:");
    put_escaped(entry, r.file_name);
    put_text(entry, ":");
    put_escaped(entry, std::string_view(&r.symbol, 1));
    put_text(entry, "\n+");
    put_escaped(entry, host);
    put_text(entry, " [");
    put_text(entry, sender);
    put_text(entry, "] new DATAGRAM!\n");
    log_users_online(entry, r.users_on_arrival);
    if (slot.sent == platform::send_would_block) {
        log_line(entry, "Not answered: [%s] its reply found no room to go for %d s\n", sender,
                 stall_seconds);
        if (r.exit_command) return;
        put_text(entry, "-disconnect\n");
        log_users_online(entry, r.users_after_reply);
        return;
    }
    if (r.given_up) {
        if (r.share_held)
            log_line(entry, "Not answered: [%s] its file system holds its share of the server\n",
                     sender);
        else
            log_line(entry, "Not answered: [%s] the file gave no data for %d s\n", sender,
                     stall_seconds);
        put_text(entry, "-disconnect\n");
        log_users_online(entry, r.users_after_reply);
        return;
    }
    if (!r.exit_command && r.count >= 0) {
        put_text(entry, "(Function): file:");
        put_escaped(entry, r.file_name);
        put_text(entry, ", symbols = ");
        put_number(entry, r.count);
        put_text(entry, "\n");
    }
    // The reply's own closing line feed is logged as it is: an empty line
    // follows every entry.
    put_text(entry, "Server:");
    put_escaped(entry, reply.substr(0, reply.size() - 1));
    put_text(entry, "\n\nSent ");
    put_number(entry, slot.sent);
    put_text(entry, " bytes\n");
    if (r.exit_command) return;
    put_text(entry, "-disconnect\n");
    log_users_online(entry, r.users_after_reply);
}
