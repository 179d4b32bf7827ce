// A request's stages, from its count to its entry: as a request moves on,
// the table puts it in the list of what the serving loop does next, so that
// the loop takes its work from these lists and never goes through every
// request in progress.
#pragma once

#include <cstdint>

#include "request.h"
#include "requests.h"

// Its count is known (or the file failed, or it was given up): its reply
// is ready once its sender's earlier replies have gone. The exit command's
// is ready once every other request in progress has had its reply.
void mark_counted(request_table& table, std::uint32_t slot);

// The next reply that may go: the oldest ready, else the exit command's
// when its turn has come; no_request when none.
std::uint32_t take_ready_reply(request_table& table);
// The sender's next request, when its count is known and it waits for
// nothing but the reply going now: it may follow in the same send.
std::uint32_t sender_next_counted(const request_table& table, std::uint32_t slot);
// The reply is going (or its turn passed): the sender's next may follow.
void mark_reply_going(request_table& table, std::uint32_t slot);
// The reply found no room to go: it waits again at the head of the
// replies ready, before those that came after it.
void mark_reply_back(request_table& table, std::uint32_t slot);
// The reply went (or its turn was passed, or none was due): the sender's
// next reply may go, and the entry waits for its sender's name (unless
// host_fixed already: name_fixed), then for its sender's earlier entries.
void settle_reply(request_table& table, std::uint32_t slot);

// The requests whose entries wait for their senders' names, oldest first,
// and the next of them.
inline std::uint32_t first_waiting_name(const request_table& table) { return table.names_waiting.first; }
inline std::uint32_t next_waiting_name(const request_table& table, std::uint32_t slot) {
    return table.requests[slot].list_next;
}
// The sender's name is fixed (host_fixed): the entry is whole.
void name_fixed(request_table& table, std::uint32_t slot);

// The next entry that may be written: the oldest whole one whose sender's
// earlier entries are written, else the exit command's once every other
// request has ended; no_request when none.
std::uint32_t take_whole_entry(request_table& table);
// The log had no room: the entry waits again first.
void entry_back(request_table& table, std::uint32_t slot);
// Whether every earlier request of the request's sender has had its entry
// written.
inline bool entry_turn(const request_table& table, std::uint32_t slot) {
    return table.requests[slot].sender_before == no_request;
}

// Composes the reply of a request that has one into buff (reply_size
// bytes); returns its length. A file that did not open or read: the error
// text stands in for the name, which the log still shows.
int compose_reply_to(const request& r, char* buff);

// Ends the request whose entry was written: its links are undone, its
// sender's next entry may be written, and its slot is free.
void release_request(request_table& table, std::uint32_t slot);
