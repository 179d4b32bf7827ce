// What the serving loop holds, made once in main, and the steps of a
// request's life that the loop takes (arrivals.cpp, replies.cpp,
// entries.cpp): each step takes its work from the request table's lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "count_workers.h"
#include "entry_text.h"
#include "error_lines.h"
#include "events.h"
#include "figures.h"
#include "files.h"
#include "host_names.h"
#include "host_rules.h"
#include "log_writer.h"
#include "platform.h"
#include "quick_reads.h"
#include "reply_rates.h"
#include "request.h"
#include "request_stages.h"
#include "requests.h"
#include "resolver.h"
#include "service_report.h"
#include "wire.h"

// Datagrams taken per receive when several are waiting.
constexpr std::size_t receive_batch = most_received_at_once;
static_assert(receive_batch <= platform::quick_batch, "a receive's files are read quickly at once");
// Replies sent per system call.
constexpr std::size_t send_batch = 64;
// How long a log entry waits for its sender's name, from the arrival: a
// resolver's cache or a name server on the same network answers in a few
// milliseconds, most distant ones within this.
constexpr std::uint64_t name_wait_ms = 100;
// A count whose file gives no data for this long is given up; so are the
// replies waiting while the socket's send buffer takes none for this long.
constexpr std::uint64_t stall_ms = 10000;
// Descriptors kept free of files found for requests in progress: the
// workers' open files, the sockets, the ring, the log.
constexpr long spare_descriptors = 1024;

// Everything the serving loop holds, made once in main.
struct server {
    platform::socket_handle udp_socket = platform::invalid_socket;
    platform::waker woken;
    platform::resolver* resolver = nullptr;
    host_names::names* names = nullptr;
    platform::quick_reader* quick = nullptr;
    counter::count_workers workers;
    log_writer log;
    error_lines errors;  // what is said on standard error
    request_table table;
    entry_text entry;
    // The text of a reply again, for its log entry.
    char logged_reply[reply_size];
    std::array<counter::count_order, receive_batch> orders;  // of one receive
    // The slots of one receive and of one send, kept here rather than made
    // anew for every call: a receive's datagrams land in the table's rooms
    // for them, and each is then kept in its request's slot (place_datagram).
    std::array<platform::datagram_slot, receive_batch> incoming;
    std::array<platform::datagram_slot, send_batch> outgoing;
    // Where the replies of one send are composed (the datagram keeps its
    // request's name).
    struct alignas(64) reply_room {
        char bytes[reply_size];
    };
    std::array<reply_room, send_batch> replies;
    std::size_t order_count = 0;
    bool orders_waiting = false;  // counts not yet taken by a worker
    int users_online = 0;
    // The exit command (the table's exit_request, once received: nothing is
    // received after it).
    bool exit_logged = false;
    int exit_status = 0;
    bool exit_replied = false;
    std::uint64_t exit_replied_ms = 0;
    // Entries of replies sent that the log had no room for when the
    // process ended.
    std::uint64_t entries_not_logged = 0;
    std::uint64_t next_stall_check_ms = 0;
    // The socket's send buffer took no reply since send_blocked_ms: the
    // replies ready wait for it to take them (wait_for_events).
    bool send_blocked = false;
    std::uint64_t send_blocked_ms = 0;
    // The process's bound of open descriptors.
    long descriptor_limit = 0;
    // What it has done so far, and who is told.
    server_figures figures;
    service_report report;
    // The folder served (--root), the hosts answered and their reply rates.
    platform::file_root root;
    const host_rules* hosts = nullptr;
    reply_rates rates;
};

// Whether the exit command has been received.
inline bool exiting(const server& s) { return s.table.exit_request != no_request; }

// --- A request arrives (arrivals.cpp) -------------------------------------------

// Points each slot of a receive at its room in the table, once.
bool aim_receives(server& s);
// Takes in what is waiting, up to a batch: each datagram becomes a request,
// its file counted here when small and cached, else handed to the workers;
// returns whether any datagram came (more is likely to follow at once).
bool receive(server& s, std::uint64_t now_ms);
// The counts the workers have done, and those given up as stalled.
void take_counts(server& s);
void give_up_stalled(server& s, std::uint64_t now_ms);

// --- Replies go out (replies.cpp) -----------------------------------------------

// Sends every reply that may go, a batch per system call.
void send_ready_replies(server& s, std::uint64_t now_ms, bool room);
// Lets the port go, once.
void close_the_socket(server& s);

// --- The log (entries.cpp) ------------------------------------------------------

// Fixes the host text of the request's entry when its sender's name is
// known now, or known to be missing, or when it may wait no longer
// (give_up): then "Unknown host". Returns whether it is fixed.
bool fix_host(server& s, std::uint32_t index, std::uint64_t now_ms, bool give_up);
// Fixes the names of the entries that wait for them, once known or due.
void fix_waiting_names(server& s, std::uint64_t now_ms);
// Writes every entry that may be written, in the order they may.
void write_whole_entries(server& s);
// At stop: every entry whose reply went is written, each with whatever
// name is known now; the sender's order gives way.
void write_last_entries(server& s, std::uint64_t now_ms);
// When the first entry waiting for its sender's name is due; UINT64_MAX
// when none waits.
std::uint64_t first_name_due_ms(const server& s);
