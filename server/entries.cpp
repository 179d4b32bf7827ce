// The last steps of a request: its sender's name is fixed, and its entry
// is written once its sender's earlier entries are; then its slot is free.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "log_entry.h"
#include "server.h"

namespace {

// Composes the entry of a whole request and hands it to the log's writer;
// false when the log has no room for it now.
bool append_entry(serving_loop& s, std::uint32_t index) {
    const request& r = s.table.requests[index];
    const request_datagram& slot = s.table.slots[index];
    const std::string_view host =
        r.held_host >= 0 ? host_names::name_text(*s.names, {r.held_host}) : "Unknown host";
    std::string_view reply;
    if (r.answered && !r.given_up && slot.sent != platform::send_would_block)
        reply = {s.logged_reply, static_cast<std::size_t>(compose_reply_to(r, s.logged_reply))};
    compose_entry(s.entry, r, slot, host, reply, static_cast<int>(stall_ms / 1000));
    return append_held(s.shared->log, s.entry.text.data(), s.entry.length);
}

// The request's entry is in the log (or counted as lost at stop): its
// sender's name is let go and its slot is free.
void entry_done(serving_loop& s, std::uint32_t index) {
    if (index == s.table.exit_request) s.exit_logged = true;
    host_names::held_name held{s.table.requests[index].held_host};
    host_names::let_go(*s.names, held);
    release_request(s.table, index);
}

}  // namespace

bool fix_host(serving_loop& s, std::uint32_t index, std::uint64_t now_ms, bool give_up) {
    request& r = s.table.requests[index];
    const request_datagram& slot = s.table.slots[index];
    host_names::held_name held;
    const host_names::known_name known =
        host_names::name_of(*s.names, slot.from.sender.address, now_ms, held);
    if (known == host_names::known_name::pending && !give_up) return false;
    r.held_host = held.entry;
    ++(known == host_names::known_name::named ? s.figures.senders_named : s.figures.senders_unnamed);
    r.host_fixed = true;
    return true;
}

void fix_waiting_names(serving_loop& s, std::uint64_t now_ms) {
    // Names that came since the last pass may end any wait; else only the
    // first waits can be over, as they are in arrival order.
    const bool answers_came = host_names::settle_answers(*s.names, now_ms);
    std::uint32_t next;
    for (std::uint32_t i = first_waiting_name(s.table); i != no_request; i = next) {
        next = next_waiting_name(s.table, i);
        const bool due = now_ms >= s.table.requests[i].arrived_ms + name_wait_ms;
        if (!due && !answers_came) break;
        if (fix_host(s, i, now_ms, due)) name_fixed(s.table, i);
    }
}

std::uint64_t first_name_due_ms(const serving_loop& s) {
    const std::uint32_t first = first_waiting_name(s.table);
    return first == no_request ? UINT64_MAX : s.table.requests[first].arrived_ms + name_wait_ms;
}

// A full log (its reader slow) holds the entry, and with it its slot: the
// others wait until it moves, so that the log keeps each sender's order;
// the log's writer wakes this thread once it has made room.
void write_whole_entries(serving_loop& s) {
    begin_appending(s.shared->log);
    std::size_t appended = 0;
    for (std::uint32_t i; (i = take_whole_entry(s.table)) != no_request; ++appended) {
        if (!append_entry(s, i)) {
            entry_back(s.table, i);
            break;
        }
        entry_done(s, i);
    }
    end_appending(s.shared->log, appended > 0);
}

// The exit command's entry stays the last: it came last, and is written
// only when every entry of a request that came before it is.
void write_last_entries(serving_loop& s, std::uint64_t now_ms) {
    begin_appending(s.shared->log);
    std::size_t appended = 0;
    std::uint32_t next;
    for (std::uint32_t i = s.table.first; i != no_request; i = next) {
        next = s.table.requests[i].next;
        request& r = s.table.requests[i];
        if (r.at != stage::replied || !r.reply_settled) continue;
        if (r.answered && !r.host_fixed) fix_host(s, i, now_ms, true);
        if (i == s.table.exit_request && s.table.first != i) continue;
        if (append_entry(s, i)) ++appended;
        else s.shared->entries_not_logged.fetch_add(1, std::memory_order_relaxed);
        entry_done(s, i);
    }
    end_appending(s.shared->log, appended > 0);
}
