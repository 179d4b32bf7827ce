// The requests in progress: every datagram received, from its arrival until
// its log entry is written, in a table fixed at start and used as a ring in
// arrival order. A request moves through stages (received, named, counted,
// replied, logged) as its work comes back; the serving loop decides what
// happens next by looking at them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "resolver.h"
#include "wire.h"

// The most requests in progress at once; at the bound no datagram is
// received until the oldest is logged, and datagrams wait in the socket.
inline constexpr std::size_t most_requests = 4096;

struct request {
    std::uint64_t arrival = 0;        // its number in arrival order
    std::uint64_t arrived_ms = 0;     // monotonic clock
    const char* not_answered = nullptr;  // why it gets no reply, when so
    bool answered = false;            // cut and served: it gets a reply
    bool exit_command = false;
    char symbol = 0;
    char file_name[wire::buff_size];  // the name, or the error text in its place
    // The count, once done.
    bool counted = false;
    bool given_up = false;  // its file gave no data for too long
    std::int64_t count = -1;
    // The reply: composed in its datagram slot once counted, sent once every
    // earlier request of its sender has had its reply.
    bool replied = false;
    std::uint64_t sender_before = 0;  // the arrival of its sender's previous request
    bool has_sender_before = false;
    int users_on_arrival = 0;
    int users_after_reply = 0;
    // The sender's name, fixed once found or once its time is up.
    bool host_fixed = false;
    char host[platform::host_name_size];
};

struct request_table {
    request* requests = nullptr;          // most_requests of them
    platform::datagram_slot* slots = nullptr;  // each request's datagram, then its reply
    char (*buffers)[wire::buff_size] = nullptr;
    std::uint64_t oldest = 0;  // the oldest not yet logged
    std::uint64_t next = 0;    // the arrival number of the next datagram
};

// Allocates the table once; false when the memory cannot be had.
bool make_request_table(request_table& table);

inline std::size_t index_of(std::uint64_t arrival) {
    return static_cast<std::size_t>(arrival % most_requests);
}
inline request& request_at(request_table& table, std::uint64_t arrival) {
    return table.requests[index_of(arrival)];
}
inline platform::datagram_slot& slot_at(request_table& table, std::uint64_t arrival) {
    return table.slots[index_of(arrival)];
}
inline std::size_t in_progress(const request_table& table) {
    return static_cast<std::size_t>(table.next - table.oldest);
}

// Whether the request at arrival may send its reply now: every earlier
// request of its sender has had its reply (or been given up).
bool sender_turn(request_table& table, std::uint64_t arrival);

// Notes, for a request just received, the latest earlier one of the same
// sender still waiting for its reply.
void find_sender_before(request_table& table, std::uint64_t arrival);
