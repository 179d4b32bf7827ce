// charcount-server: answers, over UDP (port 666 unless told otherwise), how many
// times a character occurs in a file, and logs every request on standard output.
//
// The serving thread waits on no file system, name server or log reader of
// another process or host: it receives datagrams, counts the small files
// the kernel can give it at once, hands the other counts to the workers,
// looks their senders' names up without waiting, sends each reply as soon
// as it is ready (in its sender's order), and writes each entry once it is
// whole (each sender's in its order) through the log's own thread.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "count_workers.h"
#include "entry_text.h"
#include "error_lines.h"
#include "events.h"
#include "figures.h"
#include "files.h"
#include "host_rules.h"
#include "host_names.h"
#include "log_escape.h"
#include "log_writer.h"
#include "options.h"
#include "platform.h"
#include "process.h"
#include "quick_reads.h"
#include "reply_rates.h"
#include "request.h"
#include "requests.h"
#include "resident.h"
#include "resolver.h"
#include "service_manager.h"
#include "service_report.h"
#include "text_count.h"
#include "threads.h"
#include "wire.h"

namespace {

// Datagrams taken per receive when several are waiting.
constexpr std::size_t receive_batch = most_received_at_once;
static_assert(receive_batch <= platform::quick_batch, "a receive's files are read quickly at once");
// Replies sent per system call.
constexpr std::size_t send_batch = 64;
// After a receive that brought any datagram the next one follows without a
// wait: by the time the replies are out and the entries written, the
// client's next request is most often there already, and the wait's system
// call and the sleep and wake-up it leads to are saved (when none is there,
// the receive costs one call and the wait follows). At most this many in a
// row, so that a flood that never lets up still lets the ending signals,
// the workers' wake-ups and the resolver's answers in.
constexpr int most_receives_unasked = 4;
// How long a log entry waits for its sender's name, from the arrival: a
// resolver's cache or a name server on the same network answers in a few
// milliseconds, most distant ones within this.
constexpr std::uint64_t name_wait_ms = 100;
// A count whose file gives no data for this long is given up; so are the
// replies waiting while the socket's send buffer takes none for this long.
constexpr std::uint64_t stall_ms = 10000;
// How long an ending signal waits for the log to be written, when its
// reader does not read; the exit command ends the process within this of
// its reply, the first part of it given to the entries still to be made
// whole (a sender's name, a log with no room), the rest to their writing.
constexpr std::uint32_t log_finish_ms = 5000;
constexpr std::uint32_t exit_entries_ms = 2000;
constexpr std::uint32_t exit_margin_ms = 1000;
// The least time the lines for standard error get at the end, whatever the
// log took.
constexpr std::uint64_t errors_finish_ms = 500;
// The log's room for entries its reader has not taken yet, and the most
// entries it holds: a reader that keeps up needs little (the writer gathers
// for a few milliseconds); one that falls behind holds the entries beyond
// it in the table of requests, in order.
constexpr std::size_t log_room_bytes = 256 * 1024;
constexpr std::size_t log_room_entries = most_requests;
// The socket's receive buffer asked for.
constexpr int receive_buffer_bytes = 4 << 20;
// Threads in all: the serving thread, the log's, standard error's, the
// resolver's (on Windows), the stretch helpers and the workers, those left
// behind included.
constexpr int most_threads = 64;
constexpr int resolver_threads = 4;
constexpr int most_stretch_helpers = 24;
// Descriptors kept free of files found for requests in progress: the
// workers' open files, the sockets, the ring, the log.
constexpr long spare_descriptors = 1024;

// Everything the serving loop holds, made once in main.
struct server {
    platform::socket_handle udp_socket = platform::invalid_socket;
    platform::waker woken;
    platform::resolver* resolver = nullptr;
    host_names::names* names = nullptr;
    platform::address_key sender_key;  // of the tables indexed by senders, drawn at start
    platform::quick_reader* quick = nullptr;
    counter::count_workers workers;
    log_writer log;
    error_lines errors;  // what is said on standard error
    request_table table;
    entry_text entry;
    std::array<counter::count_order, receive_batch> orders;  // of one receive
    // The slots of one receive and of one send, kept here rather than made
    // anew for every call: a receive's datagrams land in the table's rooms
    // for them, and each is then kept in its request's slot (place_datagram).
    std::array<platform::datagram_slot, receive_batch> incoming;
    std::array<platform::datagram_slot, send_batch> outgoing;
    // Where the replies of one send are composed (the datagram keeps its
    // request's name), and a reply's text again for its log entry.
    struct alignas(64) reply_room {
        char bytes[reply_size];
    };
    std::array<reply_room, send_batch> replies;
    reply_room logged_reply;
    std::size_t order_count = 0;
    bool orders_waiting = false;  // counts not yet taken by a worker
    int users_online = 0;
    // The exit command, once received (see exiting): nothing is received
    // after it.
    std::uint32_t exit_request = no_request;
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
bool exiting(const server& s) { return s.exit_request != no_request; }

void log_users_online(entry_text& entry, int users_online) {
    if (users_online != 0) {
        put_number(entry, users_online);
        put_text(entry, " user on-line\n");
    } else {
        put_text(entry, "No User on line\n");
    }
}

// Datagrams that are not answered: one from a well-known service port (an
// echo or time service, another server like this one, or a forged source)
// would start a loop of replies between two services that answer anything;
// one sent to a broadcast or multicast address would reach every server of
// the network at once. Returns the reason, or nullptr when it may be answered.
const char* why_not_answered(const platform::arrival& from) {
    constexpr std::uint16_t first_unprivileged_port = 1024;
    if (from.sender.port < first_unprivileged_port) return "sent from a service port";
    if (from.to_group) return "sent to a broadcast or multicast address";
    return nullptr;
}

// Fixes the host text of the request's entry when its sender's name is
// known now, or known to be missing, or when it may wait no longer
// (give_up): then "Unknown host". Returns whether it is fixed.
bool fix_host(server& s, std::uint32_t index, std::uint64_t now_ms, bool give_up) {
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

// --- A request arrives -------------------------------------------------------

// Points each slot of a receive at its room in the table, once.
bool aim_receives(server& s) {
    for (std::size_t i = 0; i < receive_batch; ++i) {
        s.incoming[i].data = s.table.receive_rooms[i].bytes;
        s.incoming[i].capacity = wire::largest_request;
    }
    return true;
}

// Takes in the datagram just received into the slot: cuts it, starts the
// lookup of its sender's name, and hands its count to the workers.
void take_in(server& s, std::uint32_t index, std::uint64_t now_ms, std::uint64_t now_us) {
    request_datagram& slot = s.table.slots[index];
    link_arrival(s.table, index, now_ms, slot.length >= 0);
    request& r = s.table.requests[index];
    r.arrived_us = now_us;
    ++(slot.length >= 0 ? s.figures.received : s.figures.receive_failures);
    // A failed receive and a datagram too short to hold a name, a separator,
    // a character and a terminator carry no request.
    if (slot.length < wire::smallest_request) {
        if (slot.length >= 0) ++s.figures.too_short;
        r.at = stage::replied;
        return;
    }
    r.not_answered = why_not_answered(slot.from);
    if (r.not_answered != nullptr) {
        ++(slot.from.to_group ? s.figures.to_group : s.figures.from_service_port);
    } else {
        r.not_answered = why_refused(*s.hosts, s.rates, slot.from.sender.address, now_ms);
        if (r.not_answered != nullptr)
            ++(r.not_answered == over_rate_reason ? s.figures.over_rate : s.figures.not_allowed);
    }
    if (r.not_answered != nullptr) {
        r.at = stage::replied;
        return;
    }

    r.answered = true;
    r.symbol = cut_request_in_place(slot.data, slot.length);
    r.file_name = slot.data;
    r.users_on_arrival = ++s.users_online;
    fix_host(s, index, now_ms, false);

    if (wire::is_exit_word(r.file_name)) {
        r.exit_command = true;
        r.at = stage::counted;
        s.exit_request = index;
        s.exit_status = static_cast<signed char>(r.symbol);
        return;
    }
    // Handed over with the rest of its batch.
    counter::count_order& order = s.orders[s.order_count++];
    order = counter::count_order{};
    order.request = index;
    order.symbol = r.symbol;
    order.file_name = r.file_name;
    order.handed_over_ms = now_ms;
}

// The count of a request is known.
void counted(request& r, std::int64_t count) {
    r.count = count;
    r.at = stage::counted;
}

// Counts here the batch's files that are small and cached, read without
// waiting; the others stay in the batch's orders for the workers.
void count_cached_small_files(server& s) {
    std::array<platform::quick_read, receive_batch> reads;
    for (std::size_t i = 0; i < s.order_count; ++i)
        reads[i] = {s.orders[i].file_name};
    platform::read_quickly(*s.quick, reads.data(), s.order_count);
    std::size_t left = 0;
    for (std::size_t i = 0; i < s.order_count; ++i) {
        counter::count_order& order = s.orders[i];
        if (reads[i].outcome != platform::quick_outcome::read_whole) {
            order.file_system = reads[i].file_system;
            // Found here already: the workers open what was found, while
            // the bound of descriptors has room for every request to hold
            // one; past it, they look the name up again.
            if (static_cast<long>(in_progress(s.table)) + spare_descriptors <= s.descriptor_limit)
                order.found = reads[i].found;
            else if (reads[i].found != platform::no_file)
                platform::close_file(reads[i].found);
            s.orders[left++] = order;
            continue;
        }
        counted(s.table.requests[order.request],
                counter::count_text({reads[i].into, reads[i].length},
                                    static_cast<unsigned char>(order.symbol)));
    }
    s.order_count = left;
}

// A request that gets no count: given up. Its reply is passed over in its
// sender's turn.
void give_up(request& r) {
    r.given_up = true;
    r.at = stage::counted;
}

// Takes in what is waiting, up to a batch; returns whether any datagram
// came (more is likely to follow at once).
bool receive(server& s, std::uint64_t now_ms) {
    // Into free slots, wherever they are.
    std::array<std::uint32_t, receive_batch> taken;
    const std::size_t room = take_free_slots(s.table, taken);
    if (room == 0) return false;
    const int received = platform::receive_datagrams(s.udp_socket, std::span(s.incoming).first(room));
    const std::uint64_t now_us = platform::monotonic_microseconds();
    // Large counts give way while requests arrive (where their priority cannot).
    if (received > 0) counter::requests_arrived(s.workers);
    s.order_count = 0;
    std::size_t used = 0;
    if (received < 0) {
        // The receive itself failed: one entry that says so.
        platform::datagram_slot failed;
        failed.error = platform::last_socket_error();
        place_datagram(s.table, taken[used], failed);
        take_in(s, taken[used++], now_ms, now_us);
    }
    for (int i = 0; i < received && !exiting(s); ++i) {
        place_datagram(s.table, taken[used], s.incoming[static_cast<std::size_t>(i)]);
        take_in(s, taken[used++], now_ms, now_us);
    }
    // Slots not filled (fewer datagrams than room, or after the exit
    // command) are free again.
    for (std::size_t i = used; i < room; ++i) give_back_slot(s.table, taken[i]);
    const bool came = received > 0;
    if (s.order_count == 0) return came;
    count_cached_small_files(s);
    const std::span orders(s.orders.data(), s.order_count);
    std::array<counter::hand_over_outcome, receive_batch> outcomes;
    counter::hand_over(s.workers, orders, outcomes);
    // Refused when its file system holds its share of the workers: given up
    // at once. (The workers' queue holds as many as the table: never short.)
    for (std::size_t i = 0; i < orders.size(); ++i) {
        if (outcomes[i] == counter::hand_over_outcome::taken) continue;
        if (orders[i].found != platform::no_file) platform::close_file(orders[i].found);
        request& r = s.table.requests[orders[i].request];
        give_up(r);
        r.share_held = outcomes[i] == counter::hand_over_outcome::share_held;
    }
    return came;
}

// --- Counts come back ----------------------------------------------------------

void take_counts(server& s) {
    std::array<counter::count_done, 64> done;
    for (;;) {
        const std::size_t count = counter::collect_done(s.workers, done);
        for (std::size_t i = 0; i < count; ++i) {
            counted(s.table.requests[done[i].request],
                    done[i].result.status == count_status::counted ? done[i].result.count : -1);
        }
        if (count < done.size()) return;
    }
}

void give_up_stalled(server& s, std::uint64_t now_ms) {
    if (now_ms < s.next_stall_check_ms) return;
    s.next_stall_check_ms = now_ms + 500;
    std::array<std::uint32_t, 64> given_up;
    const std::size_t count = counter::give_up_stalled(s.workers, now_ms, given_up);
    for (std::size_t i = 0; i < count; ++i) give_up(s.table.requests[given_up[i]]);
}

// --- Replies go out ------------------------------------------------------------

// Lets the port go, once.
void close_the_socket(server& s) {
    if (s.udp_socket == platform::invalid_socket) return;
    platform::close_socket(s.udp_socket);
    s.udp_socket = platform::invalid_socket;
}

// Whether the request's reply may go now (or, given up, its turn pass).
bool ready_to_reply(server& s, std::uint32_t index) {
    const request& r = s.table.requests[index];
    if (r.at != stage::counted) return false;
    if (r.exit_command) {
        // After every request that came before it.
        for (std::uint32_t earlier = s.table.first; earlier != index; earlier = s.table.requests[earlier].next)
            if (s.table.requests[earlier].at != stage::replied) return false;
        return true;
    }
    return sender_turn(s.table, index);
}

// A reply sent (or one whose send failed, sent -1) goes into the figures.
void count_reply(server_figures& figures, const request& r, int sent, std::uint64_t sent_us) {
    if (sent < 0) return;
    ++figures.answered;
    if (!r.exit_command && r.count < 0) ++figures.answered_with_error;
    add_reply_time(figures.times, sent_us - r.arrived_us);
}

// Marks a request whose reply is passed over (given up, or its reply given
// up unsent) as replied.
void pass_over(server& s, request& r, std::uint64_t now_ms) {
    r.at = stage::replied;
    if (r.exit_command) {
        s.exit_replied = true;
        s.exit_replied_ms = now_ms;
        return;
    }
    r.users_after_reply = --s.users_online;
}

// Composes the reply of a request that has one into buff (reply_size
// bytes); returns its length. A file that did not open or read: the error
// text stands in for the name, which the log still shows.
int compose_reply_to(const request& r, char* buff) {
    if (r.exit_command) return compose_exit_reply(buff);
    if (r.count >= 0) return compose_reply(buff, r.count, r.file_name);
    return compose_open_error_reply(buff, r.file_name);
}

// Sends every reply that is ready, in arrival order, a batch per system
// call; a given-up request passes its sender's turn on without one. A send
// buffer with no room keeps the replies in the table until the socket has
// room (room); once it has taken none for stall_ms, the replies ready are
// given up, each logged as not sent.
void send_ready_replies(server& s, std::uint64_t now_ms, bool room) {
    if (s.send_blocked && !room && now_ms < s.send_blocked_ms + stall_ms) return;
    const bool give_up_unsent = s.send_blocked && !room;
    bool any_sent;
    do {
        any_sent = false;
        std::array<platform::datagram_slot, send_batch>& batch = s.outgoing;
        std::array<std::uint32_t, send_batch> of;
        std::size_t count = 0;
        for (std::uint32_t i = s.table.first; i != no_request && count < send_batch;
             i = s.table.requests[i].next) {
            if (!ready_to_reply(s, i)) continue;
            request& r = s.table.requests[i];
            // Each marked replied here: its sender's next reply may go in
            // the same batch, after it.
            if (r.given_up) {
                ++(r.share_held ? s.figures.given_up_shared : s.figures.given_up_stalled);
                pass_over(s, r, now_ms);
                any_sent = true;
                continue;
            }
            if (give_up_unsent) {
                s.table.slots[i].sent = platform::send_would_block;
                ++s.figures.given_up_unsent;
                pass_over(s, r, now_ms);
                any_sent = true;
                continue;
            }
            r.at = stage::replied;
            platform::datagram_slot& reply = batch[count];
            reply.from = s.table.slots[i].from;
            reply.data = s.replies[count].bytes;
            reply.reply_length = compose_reply_to(r, reply.data);
            of[count++] = i;
        }
        const std::size_t done =
            count > 0 ? platform::send_replies(s.udp_socket, std::span(batch).first(count)) : 0;
        const std::uint64_t sent_us = done > 0 ? platform::monotonic_microseconds() : 0;
        for (std::size_t i = 0; i < done; ++i) {
            request& r = s.table.requests[of[i]];
            s.table.slots[of[i]].sent = batch[i].sent;
            count_reply(s.figures, r, batch[i].sent, sent_us);
            if (!r.exit_command) r.users_after_reply = --s.users_online;
            if (r.exit_command) {
                s.exit_replied = true;
                s.exit_replied_ms = platform::monotonic_milliseconds();
            }
        }
        // The send buffer had no room: these wait in the table, in order,
        // for the socket to take them.
        for (std::size_t i = done; i < count; ++i) s.table.requests[of[i]].at = stage::counted;
        if (done < count) {
            if (!s.send_blocked || done > 0) s.send_blocked_ms = now_ms;
            s.send_blocked = true;
        } else if (count > 0) {
            s.send_blocked = false;
        }
        // Nothing is received or sent after the exit command's reply: the
        // port is let go at once, so that a new server binds it while this
        // one writes its log, or waits for a read that never returns.
        if (s.exit_replied) {
            close_the_socket(s);
            s.send_blocked = false;
        }
        // A reply sent may have been the turn another of its sender waited for.
        any_sent = (any_sent || done > 0) && !s.send_blocked;
    } while (any_sent);
    // Those given up, the next replies try the socket afresh.
    if (give_up_unsent) s.send_blocked = false;
}

// --- The log ---------------------------------------------------------------------

// Whether the request's entry is whole: its reply sent (or none due) and
// its sender's name fixed. At stop, whatever name is known now is taken.
bool entry_whole(server& s, std::uint32_t index, std::uint64_t now_ms, bool stopping) {
    const request& r = s.table.requests[index];
    if (r.at != stage::replied) return false;
    if (!r.answered || r.host_fixed) return true;
    return fix_host(s, index, now_ms, stopping || now_ms >= r.arrived_ms + name_wait_ms);
}

// Composes the log entry of a whole request: the lines of its arrival, its
// count, its reply and what the send returned, as one text.
void compose_entry(server& s, std::uint32_t index) {
    entry_text& entry = s.entry;
    const request& r = s.table.requests[index];
    const request_datagram& slot = s.table.slots[index];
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
    put_escaped(entry, r.held_host >= 0 ? host_names::name_text(*s.names, {r.held_host}) : "Unknown host");
    put_text(entry, " [");
    put_text(entry, sender);
    put_text(entry, "] new DATAGRAM!\n");
    log_users_online(entry, r.users_on_arrival);
    if (slot.sent == platform::send_would_block) {
        log_line(entry, "Not answered: [%s] its reply found no room to go for %d s\n", sender,
                 static_cast<int>(stall_ms / 1000));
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
                     static_cast<int>(stall_ms / 1000));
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
    const int reply_length = compose_reply_to(r, s.logged_reply.bytes);
    put_escaped(entry, std::string_view(s.logged_reply.bytes, static_cast<std::size_t>(reply_length - 1)));
    put_text(entry, "\n\nSent ");
    put_number(entry, slot.sent);
    put_text(entry, " bytes\n");
    if (r.exit_command) return;
    put_text(entry, "-disconnect\n");
    log_users_online(entry, r.users_after_reply);
}

// Appends the entry of every request that is whole, and whose sender's
// earlier entries are written, in arrival order; each slot is free again
// once its entry is in the log. A request still under way holds no other's
// entry: entries of different senders follow the order in which their
// requests end. At stop, the sender's order gives way: every whole entry
// is written, and the requests with no reply yet are passed over. Returns
// how many entries were appended.
std::size_t write_entries(server& s, std::uint64_t now_ms, bool stopping) {
    std::size_t appended = 0;
    std::uint32_t next;
    for (std::uint32_t i = s.table.first; i != no_request; i = next) {
        next = s.table.requests[i].next;
        if ((!stopping && !entry_turn(s.table, i)) || !entry_whole(s, i, now_ms, stopping)) continue;
        // The exit command's entry is the log's last: it waits for every
        // entry of a request that came before it (each bounded).
        if (i == s.exit_request && s.table.first != i) continue;
        compose_entry(s, i);
        // A full log (its reader slow) holds the entry, and with it its
        // slot: the others wait until it moves, so that the log keeps each
        // sender's order; the log's writer wakes this thread once it has
        // made room. At stop, the entry is counted as not written.
        if (!append_held(s.log, s.entry.text.data(), s.entry.length)) {
            if (!stopping) return appended;
            ++s.entries_not_logged;
        } else {
            ++appended;
        }
        if (i == s.exit_request) s.exit_logged = true;
        host_names::held_name held{s.table.requests[i].held_host};
        host_names::let_go(*s.names, held);
        release_request(s.table, i);
    }
    return appended;
}

// Writes the entries that are whole, handing them to the log's writer
// together: the log's lock is taken once for them all.
void write_whole_entries(server& s, std::uint64_t now_ms, bool stopping) {
    begin_appending(s.log);
    const std::size_t appended = write_entries(s, now_ms, stopping);
    end_appending(s.log, appended > 0);
}

// How long the loop may wait: until the first entry's name is due, or the
// next check for stalled counts.
std::uint32_t wait_limit(server& s, std::uint64_t now_ms) {
    // Orders not yet taken are looked at again soon: see keep_lanes_moving.
    std::uint64_t until = now_ms + (s.orders_waiting ? s.workers.settings.grow_after_ms : 1000);
    // Requests arrive in order of their times: the first one replied whose
    // name is not fixed is the first due.
    for (std::uint32_t i = s.table.first; i != no_request; i = s.table.requests[i].next) {
        const request& r = s.table.requests[i];
        if (r.at != stage::replied || !r.answered || r.host_fixed) continue;
        until = std::min(until, std::max(now_ms, r.arrived_ms + name_wait_ms));
        break;
    }
    if (s.table.first != no_request) until = std::min(until, std::max(now_ms, s.next_stall_check_ms));
    if (s.exit_replied) until = std::min(until, std::max(now_ms, s.exit_replied_ms + exit_entries_ms));
    if (s.send_blocked) until = std::min(until, std::max(now_ms, s.send_blocked_ms + stall_ms));
    // The status line of figures that moved, once it may go.
    until = std::min(until, std::max(now_ms, next_status_due(s.report, s.figures)));
    return static_cast<std::uint32_t>(until - now_ms);
}

// Ends the process: the socket is closed first, so that a server started
// after it binds at once even while this one's reads are stuck (a thread
// in a read that never returns keeps the process from ending until the
// read returns); then the log of every reply sent is written, waiting for
// its reader until deadline_ms at most. What did not reach the log is
// counted on standard error. Ends as the signal given would have ended it,
// or else with status.
[[noreturn]] void end_process(server& s, std::uint64_t deadline_ms, int signal_number,
                              int status) {
    close_the_socket(s);
    report_stopping(s.report, s.figures);
    std::uint64_t now_ms = platform::monotonic_milliseconds();
    write_whole_entries(s, now_ms, true);
    now_ms = platform::monotonic_milliseconds();
    const auto left_ms = static_cast<std::uint32_t>(deadline_ms > now_ms ? deadline_ms - now_ms : 0);
    const std::uint64_t not_written = finish_log(s.log, left_ms) + s.entries_not_logged;
    if (not_written > 0)
        say_line(s.errors, "charcount-server: %" PRIu64 " log entries could not be written",
                 not_written);
    write_figures_line(s.errors, s.figures, in_progress(s.table), "at exit");
    // Standard error gets what is left of the time, and a moment at least.
    now_ms = platform::monotonic_milliseconds();
    const std::uint64_t errors_deadline_ms = std::max(deadline_ms, now_ms + errors_finish_ms);
    const std::uint64_t not_said =
        finish_error_lines(s.errors, static_cast<std::uint32_t>(errors_deadline_ms - now_ms));
    if (signal_number != 0) platform::end_by_signal(signal_number);
    if (not_written == 0 && not_said == 0) std::exit(status);
    // The log's thread, or standard error's, may be held in a write,
    // holding what a normal exit would wait for.
    platform::end_at_once(status);
}

// Serves for ever: the story of every request, one step at a time as its
// work comes back.
[[noreturn]] void serve(server& s) {
    int receives_unasked = 0;
    bool datagrams_came = false;
    for (;;) {
        std::uint64_t now_ms = platform::monotonic_milliseconds();
        const bool room = in_progress(s.table) < most_requests && !exiting(s);
        platform::events happened;
        if (room && datagrams_came && receives_unasked < most_receives_unasked) {
            // The last receive brought datagrams: more are there, most likely.
            happened.datagrams = true;
            ++receives_unasked;
        } else {
            // Counts done meanwhile are taken at once; later ones wake the wait.
            platform::announce_wait(s.woken);
            const std::uint32_t limit = counter::has_done(s.workers) ? 0 : wait_limit(s, now_ms);
            happened = platform::wait_for_events(s.udp_socket, room, s.woken, s.resolver, limit,
                                                 s.send_blocked);
            receives_unasked = 0;
            now_ms = platform::monotonic_milliseconds();
        }
        if (happened.ending_signal != 0)
            end_process(s, now_ms + log_finish_ms, happened.ending_signal, 0);
        if (happened.figures_asked)
            write_figures_line(s.errors, s.figures, in_progress(s.table), "");
        datagrams_came = happened.datagrams && receive(s, now_ms);
        host_names::settle_answers(*s.names, now_ms);
        take_counts(s);
        give_up_stalled(s, now_ms);
        s.orders_waiting = counter::keep_lanes_moving(s.workers, now_ms);
        send_ready_replies(s, now_ms, happened.room);
        platform::close_quick_reads(*s.quick);
        write_whole_entries(s, now_ms, false);
        report_status(s.report, s.figures, in_progress(s.table), now_ms);
        // The exit command: its reply went out after every earlier one, its
        // entry is the last; the process ends once the log is written, or
        // within log_finish_ms of the reply however the log is doing.
        if (s.exit_replied && (s.exit_logged ||
                               now_ms >= s.exit_replied_ms + exit_entries_ms))
            end_process(s, s.exit_replied_ms + log_finish_ms - exit_margin_ms, 0, s.exit_status);
    }
}

// The folder served and the bounds on whom the server answers, from the
// command line; false, having said why, when the folder cannot be served
// as asked (never served unconfined) or memory is short.
bool start_confinement(server& s, const server_options& options) {
    s.hosts = &options.hosts;
    if (options.root != nullptr) {
        char problem[platform::file_root_reason_size];
        if (!platform::open_file_root(options.root, s.root, problem)) {
            std::printf("Cannot serve the folder %s alone: %s\n", options.root, problem);
            return false;
        }
    }
    if (!start_reply_rates(s.rates, options.hosts.reply_rate, s.sender_key)) {
        std::printf("malloc error\n");
        return false;
    }
    return true;
}

// A start-up that failed once the socket layer was started: the socket, if
// made, is closed and the socket layer stopped; main returns what this
// returns.
int start_failed(server& s) {
    close_the_socket(s);
    platform::stop_socket_layer();
    return -1;
}

// A socket the service manager handed over that cannot be served, or one
// beside --port or --bind, ends the start: returns the exit status then
// (255, or 2 for the usage error), or 0 to go on.
int refuse_handed_over(const server_options& options, const platform::handed_over_socket& handed) {
    if (handed.state == platform::handed_over::refused) {
        std::fprintf(stderr,
                     "charcount-server: cannot serve the socket handed over by the service "
                     "manager: %s\n",
                     handed.reason);
        return 255;
    }
    if (handed.state == platform::handed_over::taken && options.placement_option != nullptr) {
        server_options wrong;
        wrong.action = server_action::usage_error;
        wrong.problem =
            "a socket is handed over by the service manager (LISTEN_FDS): no port or address "
            "may be given";
        wrong.argument = options.placement_option;
        return answer_command_line(wrong);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv, char** /*envp*/) {
    const server_options options = parse_options(argc, argv);
    if (options.action != server_action::serve) return answer_command_line(options);
    // Started by socket activation: the socket is descriptor 3.
    const platform::handed_over_socket handed = platform::take_handed_over_socket();
    const bool socket_handed_over = handed.state == platform::handed_over::taken;
    // Nothing inherited is held while serving: see close_inherited_descriptors.
    platform::close_inherited_descriptors(socket_handed_over);
    if (const int refused = refuse_handed_over(options, handed); refused != 0) return refused;

    std::setlocale(LC_ALL, "Russian");
    platform::start_console();
    std::printf("UDP DEMO Server\n");

    if (platform::start_socket_layer() != 0) {
        std::printf("Error WSAStartup : %d\n", platform::last_socket_error());
        return -1;
    }

    static server s;
    // Its tables are used all round: resident from the start.
    platform::make_resident_in_place(&s, sizeof s);
    s.sender_key = {platform::random_number(), platform::random_number() ^ platform::monotonic_milliseconds()};
    const platform::endpoint local_addr =
        socket_handed_over ? handed.local : platform::endpoint{options.address, options.port};
    s.udp_socket = socket_handed_over ? handed.socket : platform::open_udp_socket(local_addr.address);
    if (s.udp_socket == platform::invalid_socket) {
        // No IPv6 socket (a system without IPv6) refuses the address given,
        // as a bind would.
        if (platform::is_ipv4(local_addr.address))
            std::printf("Socket() error: %d\n", platform::last_socket_error());
        else
            std::printf("bind error: %d\n", platform::last_socket_error());
        return start_failed(s);
    }

    s.descriptor_limit =
        platform::raise_descriptor_limit(static_cast<long>(most_requests) + spare_descriptors);
    // Room for bursts while the server is at its bound of requests.
    platform::enlarge_receive_buffer(s.udp_socket, receive_buffer_bytes);

    if (!socket_handed_over && platform::bind_socket(s.udp_socket, local_addr) != 0) {
        std::printf("bind error: %d\n", platform::last_socket_error());
        return start_failed(s);
    }

    if (!start_confinement(s, options)) return start_failed(s);
    // The service manager's channel is made before the user changes: its
    // socket may be one that only the user started can reach.
    open_service_report(s.report, local_addr);
    char drop_failure[platform::drop_reason_size];
    if (!platform::drop_root(options.user, drop_failure)) {
        std::printf("Cannot become user %s: %s\n", options.user, drop_failure);
        return start_failed(s);
    }

    // The ending signals become events of the serving thread before any
    // other thread starts, so that none of them takes one.
    const bool woken = platform::init_waker(s.woken);
    if (woken) platform::take_ending_signals(s.woken);
    // Many lookups under way at once, each one try of a second: a silent
    // name server costs each new sender a second of "Unknown host", and
    // holds nobody.
    s.resolver = woken ? platform::start_resolver({256, 1000}, s.woken) : nullptr;
    s.names = host_names::start_names(s.resolver, s.sender_key);
    // Reads confined to the folder served, where the kernel cannot confine
    // the lookups alone: after the files read at start, before any thread.
    char confine_failure[platform::file_root_reason_size];
    if (!platform::confine_reads(s.root, confine_failure)) {
        std::printf("Cannot serve the folder %s alone: %s\n", options.root, confine_failure);
        return start_failed(s);
    }
    const platform::quick_reader_start quick = platform::start_quick_reader(true, s.root);
    s.quick = quick.reader;
    if (quick.ring_refusal[0] != '\0')
        std::fprintf(stderr,
                     "charcount-server: io_uring refused (%s): files are read with plain system "
                     "calls\n",
                     quick.ring_refusal);
    // The stretch helpers take one thread per further processor, but leave
    // the workers most of the bound however many processors there are.
    const int helpers = std::clamp(platform::processor_count() - 1, 1, most_stretch_helpers);
    counter::count_workers_settings settings;
    settings.stretch_helpers = helpers;
    settings.most_threads = most_threads - 3 - resolver_threads - helpers;
    settings.most_orders = most_requests;
    settings.stall_ms = stall_ms;
    settings.root = &s.root;
    if (!woken || s.names == nullptr || s.quick == nullptr ||
        !make_request_table(s.table) || !aim_receives(s) ||
        !start_error_lines(s.errors) ||
        !start_log_writer(s.log, log_room_bytes, log_room_entries, s.woken, &s.errors) ||
        !counter::start_count_workers(s.workers, settings, s.woken)) {
        std::printf("malloc error\n");
        return start_failed(s);
    }
    // The banner goes out before the log's thread writes any entry.
    std::fflush(stdout);
    report_ready(s.report, s.figures, 0, platform::monotonic_milliseconds());
    serve(s);
}
