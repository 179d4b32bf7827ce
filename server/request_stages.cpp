/*
 * Moves each request through three queues, replies ready, names waiting and entries ready, all
 * threaded through links in the request itself, so it can be in only one at a time. A request is
 * queued by whichever event removes its last obstacle: its own progress, or that of its sender's
 * previous request. The caller takes a reply, marks it going, settles it, has the name fixed if
 * needed, then takes the entry and releases the slot. The exit command stays out of the reply and
 * entry queues and is offered only when the others are done.
 */
#include "request_stages.h"

namespace {

// waiting_in::none would fall into the default and give entries_ready, so take_out rules it out
// first.
request_list& list_of(request_table& table, waiting_in list) {
    switch (list) {
    case waiting_in::replies: return table.replies_ready;
    case waiting_in::names: return table.names_waiting;
    default: return table.entries_ready;
    }
}

// Puts the request into list after `after` (no_request: first).
void insert_after(request_table& table, waiting_in list, std::uint32_t after, std::uint32_t slot) {
    request_list& into = list_of(table, list);
    request& own = table.requests[slot];
    own.list = list;
    own.list_previous = after;
    // Read before the neighbours' links change: putting C after A in A, B gives C the next B, then
    // points B back and A forward to C.
    own.list_next = after != no_request ? table.requests[after].list_next : into.first;
    if (own.list_next != no_request) table.requests[own.list_next].list_previous = slot;
    else into.last = slot;
    if (after != no_request) table.requests[after].list_next = slot;
    else into.first = slot;
}

void push_back(request_table& table, waiting_in list, std::uint32_t slot) {
    insert_after(table, list, list_of(table, list).last, slot);
}

void take_out(request_table& table, std::uint32_t slot) {
    request& own = table.requests[slot];
    // Lets release_request call this for a request that waits nowhere.
    if (own.list == waiting_in::none) return;
    request_list& from = list_of(table, own.list);
    if (own.list_previous != no_request) table.requests[own.list_previous].list_next = own.list_next;
    else from.first = own.list_next;
    if (own.list_next != no_request) table.requests[own.list_next].list_previous = own.list_previous;
    else from.last = own.list_previous;
    own.list = waiting_in::none;
    own.list_previous = own.list_next = no_request;
}

std::uint32_t take_first(request_table& table, waiting_in list) {
    const std::uint32_t first = list_of(table, list).first;
    if (first != no_request) take_out(table, first);
    return first;
}

// A request counted whose sender's earlier replies have gone waits in the
// replies ready (the exit command waits for every other, apart).
void ready_if_turn(request_table& table, std::uint32_t slot) {
    const request& own = table.requests[slot];
    // Both mark_counted and settle_reply of the request before can lead here; the list check keeps
    // the second from queuing it twice.
    if (own.at == stage::counted && own.list == waiting_in::none && slot != table.exit_request &&
        sender_turn(table, slot))
        push_back(table, waiting_in::replies, slot);
}

// A request that gets no reply needs no sender's name, so it is whole as soon as it is settled.
bool whole(const request& own) { return own.reply_settled && (!own.answered || own.host_fixed); }

// A whole entry whose sender's earlier entries are written may be written.
void writable_if_turn(request_table& table, std::uint32_t slot) {
    const request& own = table.requests[slot];
    if (whole(own) && own.list == waiting_in::none && slot != table.exit_request &&
        entry_turn(table, slot))
        push_back(table, waiting_in::entries, slot);
}


}  // namespace

void release_request(request_table& table, std::uint32_t slot) {
    request& own = table.requests[slot];
    take_out(table, slot);
    // A request ended before its reply stage must still leave the count, or the exit command would
    // wait forever.
    if (own.at != stage::replied) --table.not_replied;
    // Read first, since unlink_request clears the link; the next one's entry_turn holds only after
    // the unlinking.
    const std::uint32_t sender_next = own.sender_after;
    unlink_request(table, slot);
    if (sender_next != no_request) writable_if_turn(table, sender_next);
}

void mark_counted(request_table& table, std::uint32_t slot) {
    table.requests[slot].at = stage::counted;
    ready_if_turn(table, slot);
}

std::uint32_t take_ready_reply(request_table& table) {
    const std::uint32_t first = take_first(table, waiting_in::replies);
    if (first != no_request) return first;
    const std::uint32_t exit = table.exit_request;
    // The one reply left is the exit command's own. It is in no list, so it is offered again until
    // mark_reply_going.
    if (exit != no_request && table.requests[exit].at == stage::counted && table.not_replied == 1 &&
        table.others_replied)
        return exit;
    return no_request;
}

std::uint32_t sender_next_counted(const request_table& table, std::uint32_t slot) {
    const std::uint32_t next = table.requests[slot].sender_after;
    if (next == no_request || next == table.exit_request) return no_request;
    const request& own = table.requests[next];
    return own.at == stage::counted && own.list == waiting_in::none ? next : no_request;
}

void mark_reply_going(request_table& table, std::uint32_t slot) {
    table.requests[slot].at = stage::replied;
    --table.not_replied;
}

// Undoes mark_reply_going, the count included, so that the exit command goes on waiting for this
// reply.
void mark_reply_back(request_table& table, std::uint32_t slot) {
    request& own = table.requests[slot];
    own.at = stage::counted;
    ++table.not_replied;
    // The oldest first again: in front of every reply that became ready
    // after it; a later one of the same sender waits for it as before.
    if (slot == table.exit_request || !sender_turn(table, slot)) return;
    // With arrivals 5 and 9 ready, 7 goes between them; the walk stops at the first later arrival.
    std::uint32_t after = no_request;
    for (std::uint32_t at = table.replies_ready.first;
         at != no_request && table.requests[at].arrival < own.arrival; at = table.requests[at].list_next)
        after = at;
    insert_after(table, waiting_in::replies, after, slot);
}

void settle_reply(request_table& table, std::uint32_t slot) {
    request& own = table.requests[slot];
    own.reply_settled = true;
    // sender_turn looks for stage::replied on this request, so mark_reply_going has to come
    // before.
    if (own.sender_after != no_request) ready_if_turn(table, own.sender_after);
    if (whole(own)) {
        writable_if_turn(table, slot);
        return;
    }
    // In arrival order, so that the first is the first whose wait ends.
    std::uint32_t after = table.names_waiting.last;
    // Searched from the newest end: settling 5 among 3 and 8 steps back over 8 and gives 3, 5, 8.
    while (after != no_request && table.requests[after].arrival > own.arrival)
        after = table.requests[after].list_previous;
    insert_after(table, waiting_in::names, after, slot);
}

// host_fixed must be set beforehand, or the request ends up in no list. If an earlier entry of its
// sender is pending, release_request queues this one later.
void name_fixed(request_table& table, std::uint32_t slot) {
    take_out(table, slot);
    writable_if_turn(table, slot);
}

std::uint32_t take_whole_entry(request_table& table) {
    const std::uint32_t first = take_first(table, waiting_in::entries);
    if (first != no_request) return first;
    const std::uint32_t exit = table.exit_request;
    if (exit != no_request && table.first == exit && table.last == exit && whole(table.requests[exit]) &&
        table.others_logged)
        return exit;
    return no_request;
}

void entry_back(request_table& table, std::uint32_t slot) {
    // Each goes to the very front, so several handed back keep their order only if the last taken
    // returns first. The exit command needs no list: take_whole_entry finds it again.
    if (slot != table.exit_request) insert_after(table, waiting_in::entries, no_request, slot);
}

int compose_reply_to(const request& r, char* buff) {
    // Tested before the count, which link_arrival sets to -1 and which would otherwise select the
    // error text.
    if (r.exit_command) return compose_exit_reply(buff);
    if (r.count >= 0) return compose_reply(buff, r.count, r.file_name);
    // compose_reply would copy the bare file name here, as it expects the error text already in
    // its place.
    return compose_open_error_reply(buff, r.file_name);
}
