// What the serving loops hold, made once in main, and the steps of a
// request's life that a loop takes (arrivals.cpp, replies.cpp,
// entries.cpp): each step takes its work from the loop's request table's
// lists. Several loops serve one port, each on its own thread and socket;
// how they share the server and end together is in serving_loops.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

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

struct serving_loop;

// No serving loop: the exit command has come to none yet.
inline constexpr std::size_t no_loop = SIZE_MAX;

// What every serving loop shares, made once in main: the count workers,
// the log and its writer, standard error's lines, the service manager's
// channel, the folder served, the hosts answered; and what ends them all.
struct shared_server {
    platform::address_key sender_key;  // of the tables indexed by senders, drawn at start
    counter::count_workers workers;
    log_writer log;
    error_lines errors;  // what is said on standard error
    service_report report;
    // The folder served (--root) and the hosts answered.
    platform::file_root root;
    const host_rules* hosts = nullptr;
    // The process's bound of open descriptors.
    long descriptor_limit = 0;
    // Users between arrival and reply, in every loop.
    std::atomic<int> users_online{0};
    // The loops, the first of them the one that takes the ending signals and
    // tells the service manager.
    std::span<serving_loop> loops;
    // The loop that took the exit command in first: every other loop then
    // takes nothing more in (exit_told).
    std::atomic<std::size_t> exit_loop{no_loop};
    // The process ends: every loop but the one ending it lets its socket go,
    // writes what it can of its entries and stops (ended_loops counts them).
    std::atomic<bool> ending{false};
    std::atomic<std::size_t> ended_loops{0};
    // Entries of replies sent that the log had no room for at the end.
    std::atomic<std::uint64_t> entries_not_logged{0};
};

// What one serving loop holds, each on its own thread and socket: every
// request a loop takes in lives its whole life in that loop's table, so
// that a sender (whose datagrams the kernel always gives the same socket)
// has its replies and entries in its order.
struct serving_loop {
    std::size_t index = 0;  // its place in shared->loops
    shared_server* shared = nullptr;
    platform::socket_handle udp_socket = platform::invalid_socket;
    platform::waker woken;
    platform::resolver* resolver = nullptr;
    // The names of the senders this loop serves: a sender's address always
    // comes to the same loop, so no name is looked up by two.
    host_names::names* names = nullptr;
    platform::quick_reader* quick = nullptr;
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
    // The exit command (the table's exit_request, once received: nothing is
    // received after it).
    bool exit_logged = false;
    int exit_status = 0;
    bool exit_replied = false;
    std::uint64_t exit_replied_ms = 0;
    std::uint64_t next_stall_check_ms = 0;
    // The socket's send buffer took no reply since send_blocked_ms: the
    // replies ready wait for it to take them (wait_for_events).
    bool send_blocked = false;
    std::uint64_t send_blocked_ms = 0;
    // What it has done so far (the server's are the sum of every loop's).
    server_figures figures;
    // Its senders' reply rates: an address always comes to this loop.
    reply_rates rates;
    // For the other loops to read: the requests in progress here, and,
    // once another loop took the exit command in, whether every reply and
    // every entry of this loop is done.
    std::atomic<std::size_t> requests_now{0};
    std::atomic<bool> replies_done{false};
    std::atomic<bool> entries_done{false};
};

// Whether this loop has taken the exit command in.
inline bool exiting(const serving_loop& s) { return s.table.exit_request != no_request; }
// Whether another loop has taken the exit command in, or the process ends:
// this loop takes nothing more in.
inline bool exit_told(const serving_loop& s) {
    const std::size_t exit_loop = s.shared->exit_loop.load(std::memory_order_seq_cst);
    return (exit_loop != no_loop && exit_loop != s.index) || s.shared->ending.load(std::memory_order_seq_cst);
}

// --- A request arrives (arrivals.cpp) -------------------------------------------

// Points each slot of a receive at its room in the table, once.
bool aim_receives(serving_loop& s);
// Takes in what is waiting, up to a batch: each datagram becomes a request,
// its file counted here when small and cached, else handed to the workers;
// returns whether any datagram came (more is likely to follow at once).
bool receive(serving_loop& s, std::uint64_t now_ms);
// The counts the workers have done, and those given up as stalled.
void take_counts(serving_loop& s);
void give_up_stalled(serving_loop& s, std::uint64_t now_ms);

// --- Replies go out (replies.cpp) -----------------------------------------------

// Sends every reply that may go, a batch per system call.
void send_ready_replies(serving_loop& s, std::uint64_t now_ms, bool room);
// Lets the port go, once.
void close_the_socket(serving_loop& s);

// --- The log (entries.cpp) ------------------------------------------------------

// Fixes the host text of the request's entry when its sender's name is
// known now, or known to be missing, or when it may wait no longer
// (give_up): then "Unknown host". Returns whether it is fixed.
bool fix_host(serving_loop& s, std::uint32_t index, std::uint64_t now_ms, bool give_up);
// Fixes the names of the entries that wait for them, once known or due.
void fix_waiting_names(serving_loop& s, std::uint64_t now_ms);
// Writes every entry that may be written, in the order they may.
void write_whole_entries(serving_loop& s);
// At stop: every entry whose reply went is written, each with whatever
// name is known now; the sender's order gives way.
void write_last_entries(serving_loop& s, std::uint64_t now_ms);
// When the first entry waiting for its sender's name is due; UINT64_MAX
// when none waits.
std::uint64_t first_name_due_ms(const serving_loop& s);

// --- Several loops, one server (serving_loops.cpp) -----------------------------

// The exit command came to this loop (request index, with status): nothing
// more is taken in here; the first to come ends the process once every
// other loop has replied to what it took in, and tells them to take nothing
// more in.
void exit_command_came(serving_loop& s, std::uint32_t index, int status);
// Whether this loop took in the exit command that ends the process.
bool ends_process(const serving_loop& s);
// Before this loop's replies go: the loop of the exit command learns whether
// every other loop's replies and entries are done.
void look_at_other_loops(serving_loop& s);
// After every pass: the requests in progress here, for the figures; and,
// when told of another loop's exit command before the pass began, whether
// every reply (the socket let go then) and every entry of this loop is done
// (also at the start of a pass, when told by then: nothing comes in after).
void tell_other_loops(serving_loop& s, bool exit_was_told);
// Adds every loop's figures, and the notifications dropped, to sum.
void sum_figures(const shared_server& shared, server_figures& sum);
// The requests in progress in every loop (this loop's now, the others' as
// of their last pass).
std::size_t requests_in_progress(const serving_loop& s);
// The process ends: every other loop lets its socket go, writes what it can
// of its entries and stops. Waits for them until deadline_ms at most.
// Returns false when another loop ends the process already (this one then
// only stops: stop_loop).
bool stop_other_loops(serving_loop& s, std::uint64_t deadline_ms);
// Stops this loop for the one that ends the process; never returns.
[[noreturn]] void stop_loop(serving_loop& s);
