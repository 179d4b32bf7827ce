// The requests in progress: every datagram received, from its arrival until
// its log entry is written, each in a slot of a table fixed at start. A
// slot is taken at arrival and free again as soon as its request's entry is
// written, whatever the other requests are doing: a request holds only its
// own slot. The requests in progress are linked in arrival order, and each
// to its sender's previous and next requests still in progress: a reply
// waits for its sender's earlier replies, an entry for its sender's earlier
// entries, and for nothing else.
//
// The table holds each request's stage, and the lists of what the serving
// loop does next (request_stages.h): replies that may go, entries waiting
// for their sender's name (in arrival order, so that the first is the
// first due), and entries that may be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "address_hash.h"
#include "platform.h"
#include "resolver.h"
#include "wire.h"

// The most requests in progress at once, shared among the serving threads'
// tables; at a table's bound its thread receives no datagram until an entry
// is written, and datagrams wait in its socket.
inline constexpr std::size_t most_requests = 4096;
// Each request's own room for its datagram, resident from the start, holds
// most; a longer one takes a room of the wire's largest from a pool with one
// for every request. That pool is made at start but becomes resident only
// as its rooms are first used: the room given back last is taken first, so
// that it holds no more pages than long datagrams were ever in progress at
// once (every request may still have one of the wire's largest).
inline constexpr std::size_t short_datagram_size = 128;
// Datagrams taken per receive at most: the kernel copies them into rooms of
// the wire's largest, from where each is kept in its request's slot.
inline constexpr std::size_t most_received_at_once = 32;
// A link to no request.
inline constexpr std::uint32_t no_request = UINT32_MAX;

// How far a request has come; it moves only forward. Its slot is free
// again once its entry is written.
enum class stage : unsigned char {
    free,      // the slot holds no request
    received,  // cut, its count under way
    counted,   // its count (or the file's failure, or its giving up) known:
               // its reply goes once its sender's earlier replies have gone
    replied,   // its reply sent, or none due: its entry waits for its
               // sender's name and its sender's earlier entries
};

// The lists a request waits in, one at a time: linked through the
// request's own list links, so that nothing is allocated.
enum class waiting_in : unsigned char {
    none,
    replies,  // counted, its sender's turn: its reply may go
    names,    // replied, its sender's name not yet fixed
    entries,  // whole, its sender's earlier entries written
};

// Every field is set as the request arrives (link_arrival and the serving
// loop), none cleared beforehand: what a request holds points at what it
// can (its name stays in its datagram, its sender's name in the cache of
// names) rather than copying it.
struct request {
    stage at = stage::free;
    bool answered = false;            // cut and served: it gets a reply
    bool exit_command = false;
    bool given_up = false;            // its file gave no data for too long
    bool share_held = false;          // given up at once: its file system held its share
    bool host_fixed = false;          // its sender's name found, or its time up
    bool has_sender = false;          // linked to its sender's requests
    char symbol = 0;
    // The sender's name held in the cache of names (host_names::held_name)
    // once fixed; -1: "Unknown host".
    int held_host = -1;
    std::uint64_t arrival = 0;        // its number in arrival order
    std::uint64_t arrived_ms = 0;     // monotonic clock
    std::uint64_t arrived_us = 0;     // the same in microseconds, for its reply time
    const char* not_answered = nullptr;  // why it gets no reply, when so
    // The name as cut, in its datagram; a reply is composed from it
    // elsewhere, so that the log still shows the name.
    const char* file_name = nullptr;
    std::int64_t count = -1;  // once counted: -1 when the file did not open or read
    int users_on_arrival = 0;
    int users_after_reply = 0;
    bool reply_settled = false;       // its reply's outcome known (sent, failed, passed)
    waiting_in list = waiting_in::none;
    // Its neighbours in the list it waits in.
    std::uint32_t list_previous = no_request;
    std::uint32_t list_next = no_request;
    // The requests in progress in arrival order, and the sender's own.
    std::uint32_t previous = no_request;
    std::uint32_t next = no_request;
    std::uint32_t sender_before = no_request;
    std::uint32_t sender_after = no_request;
};

// The newest request in progress of one sender (whose address and port
// are that request's datagram's): no_request marks an empty place.
struct sender_latest {
    std::uint32_t request = no_request;
};

// Where the kernel copies a datagram: on a cache-line boundary, as the
// counter's blocks (count_symbols.h). The rooms of the table are too.
struct alignas(64) datagram_buffer {
    char bytes[wire::buff_size];
};
struct alignas(64) short_datagram {
    char bytes[short_datagram_size];
};

// A request's datagram, as received, and what its reply's send returned.
struct request_datagram {
    char* data = nullptr;  // its bytes, in its own room or a long one
    int length = -1;       // bytes received, or -1 for a failed receive
    int error = 0;         // the socket layer's error code when length is -1
    int sent = -1;         // what its reply's send returned
    int long_room = -1;    // the long room it holds, or -1
    platform::arrival from;
};

// A list of requests, oldest first.
struct request_list {
    std::uint32_t first = no_request;
    std::uint32_t last = no_request;
};

struct request_table {
    std::size_t capacity = 0;             // requests in progress at most
    request* requests = nullptr;          // capacity of them
    request_datagram* slots = nullptr;    // each request's datagram
    short_datagram* short_rooms = nullptr;  // one for each request
    datagram_buffer* long_rooms = nullptr;  // capacity of them
    datagram_buffer* receive_rooms = nullptr;  // most_received_at_once of them
    std::uint32_t* free_slots = nullptr;  // a stack of the free ones
    std::size_t free_count = 0;
    int* free_long_rooms = nullptr;  // a stack of the free ones
    std::size_t free_long_count = 0;
    std::uint32_t first = no_request;  // the oldest request in progress
    std::uint32_t last = no_request;   // the newest
    std::uint64_t arrivals = 0;        // datagrams taken in so far
    // Each sender's newest request in progress: an open-addressing table of
    // twice the requests' room, so that it never fills.
    sender_latest* senders = nullptr;
    std::size_t sender_places = 0;  // a power of two
    platform::address_key sender_key;
    // What the serving loop does next (waiting_in).
    request_list replies_ready;
    request_list names_waiting;
    request_list entries_ready;
    // Requests in progress whose reply has not gone: the exit command's
    // goes when it is the only one.
    std::size_t not_replied = 0;
    std::uint32_t exit_request = no_request;  // the exit command, once received
    // With several serving threads, the exit command's reply goes only once
    // every other thread has sent the replies of the requests it took in,
    // and its entry is written only once their entries are: the serving
    // thread that took it in keeps these (true with one thread).
    bool others_replied = true;
    bool others_logged = true;
};

// Allocates the table once, for capacity requests (at most most_requests),
// its senders placed by their hash under sender_key; false when the memory
// cannot be had.
bool make_request_table(request_table& table, const platform::address_key& sender_key = {},
                        std::size_t capacity = most_requests);

inline std::size_t in_progress(const request_table& table) { return table.capacity - table.free_count; }

// Takes free slots for a receive: at most into.size(), their numbers into
// into; returns how many. Each receives its datagram with place_datagram and
// becomes a request with link_arrival, or is handed back with
// give_back_slot.
std::size_t take_free_slots(request_table& table, std::span<std::uint32_t> into);
void give_back_slot(request_table& table, std::uint32_t slot);

// Keeps the datagram received (its bytes, its length or error, whence it
// came) as slot's: in the slot's own room, or a long room when it does not
// fit there.
void place_datagram(request_table& table, std::uint32_t slot, const platform::datagram_slot& received);

// Makes the datagram received into slot the newest request: its arrival
// number, its place in arrival order, and (when it has a sender) its link
// to its sender's previous request in progress.
void link_arrival(request_table& table, std::uint32_t slot, std::uint64_t now_ms, bool has_sender);

// Whether every earlier request of the request's sender has had its reply
// (or passed its turn).
bool sender_turn(const request_table& table, std::uint32_t slot);

// Undoes the links of a request whose entry was written, and frees its
// slot (release_request, which also moves its sender's next entry on).
void unlink_request(request_table& table, std::uint32_t slot);
