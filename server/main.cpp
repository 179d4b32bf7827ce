// charcount-server: answers, over UDP (port 666 unless told otherwise), how many
// times a character occurs in a file, and logs every request on standard output.
//
// The serving thread waits on nothing it does not control: it receives
// datagrams, counts the small files the kernel can give it at once, hands
// the other counts to the workers, looks their senders' names up without
// waiting, sends each reply as soon as it is ready (in its sender's order),
// and writes the log in arrival order through the log's own thread.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "count_workers.h"
#include "entry_text.h"
#include "events.h"
#include "host_names.h"
#include "log_escape.h"
#include "log_writer.h"
#include "options.h"
#include "platform.h"
#include "process.h"
#include "quick_reads.h"
#include "request.h"
#include "requests.h"
#include "resident.h"
#include "resolver.h"
#include "text_count.h"
#include "threads.h"
#include "wire.h"

namespace {

// Datagrams taken per receive when several are waiting.
constexpr std::size_t receive_batch = 32;
static_assert(receive_batch <= platform::quick_batch, "a receive's files are read quickly at once");
// Replies sent per system call.
constexpr std::size_t send_batch = 64;
// How long a log entry waits for its sender's name, from the arrival: a
// resolver's cache or a name server on the same network answers in a few
// milliseconds, most distant ones within this.
constexpr std::uint64_t name_wait_ms = 100;
// A count whose file gives no data for this long is given up.
constexpr std::uint64_t stall_ms = 10000;
// How long an ending signal or the exit command waits for the log to be
// written, when its reader does not read.
constexpr std::uint32_t log_finish_ms = 5000;
// The socket's receive buffer asked for.
constexpr int receive_buffer_bytes = 4 << 20;
// Threads in all: the serving thread, the log's, the resolver's (on Windows),
// the stretch helpers and the workers, those left behind included.
constexpr int most_threads = 64;
constexpr int resolver_threads = 4;
constexpr int most_stretch_helpers = 24;

// Everything the serving loop holds, made once in main.
struct server {
    platform::socket_handle udp_socket = platform::invalid_socket;
    platform::waker woken;
    platform::resolver* resolver = nullptr;
    host_names::names* names = nullptr;
    platform::quick_reader* quick = nullptr;
    unsigned char* quick_buffers = nullptr;  // receive_batch files of quick_read_room
    counter::count_workers workers;
    log_writer log;
    request_table table;
    entry_text entry;
    std::array<counter::count_order, receive_batch> orders;  // of one receive
    std::size_t order_count = 0;
    bool orders_waiting = false;  // counts not yet taken by a worker
    int users_online = 0;
    // The exit command, once received: nothing is received after it.
    bool exiting = false;
    std::uint64_t exit_arrival = 0;
    int exit_status = 0;
    std::uint64_t next_stall_check_ms = 0;
};

void log_users_online(entry_text& entry, int users_online) {
    if (users_online != 0)
        log_line(entry, "%d user on-line\n", users_online);
    else
        log_line(entry, "No User on line\n");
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
bool fix_host(server& s, request& r, std::uint64_t now_ms, bool give_up) {
    const platform::datagram_slot& slot = slot_at(s.table, r.arrival);
    const host_names::known_name known =
        host_names::name_of(*s.names, slot.from.sender.address, now_ms, r.host, sizeof r.host);
    if (known == host_names::known_name::pending && !give_up) return false;
    if (known != host_names::known_name::named) std::strcpy(r.host, "Unknown host");
    r.host_fixed = true;
    return true;
}

// --- A request arrives -------------------------------------------------------

// Takes in the datagram just received at arrival: cuts it, starts the
// lookup of its sender's name, and hands its count to the workers.
void take_in(server& s, std::uint64_t arrival, std::uint64_t now_ms) {
    request& r = request_at(s.table, arrival);
    platform::datagram_slot& slot = slot_at(s.table, arrival);
    r = {};
    r.arrival = arrival;
    r.arrived_ms = now_ms;
    slot.reply_length = 0;
    slot.sent = -1;
    // A failed receive and a datagram too short to hold a name, a separator,
    // a character and a terminator carry no request.
    if (slot.length < wire::smallest_request) return;
    r.not_answered = why_not_answered(slot.from);
    if (r.not_answered != nullptr) return;

    r.answered = true;
    r.symbol = cut_request(slot.data, slot.length, r.file_name);
    r.users_on_arrival = ++s.users_online;
    find_sender_before(s.table, arrival);
    fix_host(s, r, now_ms, false);

    if (wire::is_exit_word(r.file_name)) {
        r.exit_command = true;
        s.exiting = true;
        s.exit_arrival = arrival;
        s.exit_status = static_cast<signed char>(r.symbol);
        return;
    }
    // Handed over with the rest of its batch.
    s.orders[s.order_count++] = {static_cast<std::uint32_t>(index_of(arrival)), r.file_name,
                                 r.symbol, now_ms, {}};
}

// Counts here the batch's files that are small and cached, read without
// waiting; the others stay in the batch's orders for the workers.
void count_cached_small_files(server& s) {
    std::array<platform::quick_read, receive_batch> reads;
    for (std::size_t i = 0; i < s.order_count; ++i)
        reads[i] = {s.orders[i].file_name, s.quick_buffers + i * platform::quick_read_room};
    platform::read_quickly(*s.quick, reads.data(), s.order_count);
    std::size_t left = 0;
    for (std::size_t i = 0; i < s.order_count; ++i) {
        const counter::count_order& order = s.orders[i];
        if (reads[i].outcome != platform::quick_outcome::read_whole) {
            s.orders[left++] = order;
            continue;
        }
        request& r = s.table.requests[order.request];
        r.counted = true;
        r.count = counter::count_text({reads[i].into, reads[i].length},
                                      static_cast<unsigned char>(order.symbol));
    }
    s.order_count = left;
}

void receive(server& s, std::uint64_t now_ms) {
    // Into the free requests that follow each other in the ring.
    const std::size_t free = most_requests - in_progress(s.table);
    const std::size_t until_wrap = most_requests - index_of(s.table.next);
    const std::size_t room = std::min({receive_batch, free, until_wrap});
    if (room == 0) return;
    const std::span slots(&slot_at(s.table, s.table.next), room);
    const int received = platform::receive_datagrams(s.udp_socket, slots);
    s.order_count = 0;
    if (received < 0) {
        // The receive itself failed: one entry that says so.
        platform::datagram_slot& slot = slots[0];
        slot.length = -1;
        slot.error = platform::last_socket_error();
        take_in(s, s.table.next++, now_ms);
        return;
    }
    for (int i = 0; i < received && !s.exiting; ++i) take_in(s, s.table.next++, now_ms);
    count_cached_small_files(s);
    const std::span orders(s.orders.data(), s.order_count);
    const std::size_t handed = counter::hand_over(s.workers, orders);
    // The workers' queue holds as many as the table: never short.
    for (const counter::count_order& left : orders.subspan(handed))
        s.table.requests[left.request].given_up = true;
}

// --- Counts come back ----------------------------------------------------------

void take_counts(server& s) {
    std::array<counter::count_done, 64> done;
    for (;;) {
        const std::size_t count = counter::collect_done(s.workers, done);
        for (std::size_t i = 0; i < count; ++i) {
            request& r = s.table.requests[done[i].request];
            r.counted = true;
            r.count = done[i].result.status == count_status::counted ? done[i].result.count : -1;
        }
        if (count < done.size()) return;
    }
}

void give_up_stalled(server& s, std::uint64_t now_ms) {
    if (now_ms < s.next_stall_check_ms) return;
    s.next_stall_check_ms = now_ms + 500;
    std::array<std::uint32_t, 64> given_up;
    const std::size_t count = counter::give_up_stalled(s.workers, now_ms, given_up);
    for (std::size_t i = 0; i < count; ++i) s.table.requests[given_up[i]].given_up = true;
}

// --- Replies go out ------------------------------------------------------------

// Whether the request's reply may go now (or, given up, its turn pass).
bool ready_to_reply(server& s, std::uint64_t arrival) {
    const request& r = request_at(s.table, arrival);
    if (!r.answered || r.replied) return false;
    if (r.exit_command) {
        // After every request that came before it.
        for (std::uint64_t earlier = s.table.oldest; earlier < arrival; ++earlier) {
            const request& other = request_at(s.table, earlier);
            if (other.answered && !other.replied) return false;
        }
        return true;
    }
    return (r.counted || r.given_up) && sender_turn(s.table, arrival);
}

// Sends every reply that is ready, in arrival order, a batch per system
// call; a given-up request passes its sender's turn on without one.
void send_ready_replies(server& s) {
    bool any_sent;
    do {
        any_sent = false;
        std::array<platform::datagram_slot, send_batch> batch;
        std::array<std::uint64_t, send_batch> of;
        std::size_t count = 0;
        for (std::uint64_t a = s.table.oldest; a < s.table.next && count < send_batch; ++a) {
            if (!ready_to_reply(s, a)) continue;
            request& r = request_at(s.table, a);
            platform::datagram_slot& slot = slot_at(s.table, a);
            if (r.given_up) {
                r.replied = true;
                r.users_after_reply = --s.users_online;
                any_sent = true;
                continue;
            }
            std::memset(slot.data, 0, wire::buff_size);
            if (r.exit_command) {
                slot.reply_length = compose_exit_reply(slot.data);
            } else if (r.count >= 0) {
                slot.reply_length = compose_reply(slot.data, r.count, r.file_name);
            } else {
                // A file that did not open or read: the error text stands in
                // for the name, which the log still shows.
                char error_text[file_name_size];
                std::memcpy(error_text, r.file_name, file_name_size);
                write_open_error(error_text);
                slot.reply_length = compose_reply(slot.data, r.count, error_text);
            }
            batch[count] = slot;
            of[count++] = a;
            // Its sender's next reply may go in the same batch, after it.
            r.replied = true;
        }
        platform::send_replies(s.udp_socket, std::span(batch).first(count));
        for (std::size_t i = 0; i < count; ++i) {
            request& r = request_at(s.table, of[i]);
            slot_at(s.table, of[i]).sent = batch[i].sent;
            if (!r.exit_command) r.users_after_reply = --s.users_online;
        }
        // A reply sent may have been the turn another of its sender waited for.
        any_sent = any_sent || count > 0;
    } while (any_sent);
}

// --- The log ---------------------------------------------------------------------

// Whether the request's entry is whole: its reply sent (or none due) and
// its sender's name fixed. At stop, whatever name is known now is taken.
bool entry_whole(server& s, request& r, std::uint64_t now_ms, bool stopping) {
    if (r.answered && !r.replied) return false;
    if (!r.answered || r.host_fixed) return true;
    return fix_host(s, r, now_ms, stopping || now_ms >= r.arrived_ms + name_wait_ms);
}

// Composes the log entry of a whole request: the lines of its arrival, its
// count, its reply and what the send returned, as one text.
void compose_entry(server& s, const request& r) {
    entry_text& entry = s.entry;
    const platform::datagram_slot& slot = slot_at(s.table, r.arrival);
    entry.length = 0;
    if (slot.length < 0) log_line(entry, "recvfrom error: %d\n", slot.error);
    if (slot.length > 0) log_line(entry, "Get %d bytes\n", slot.length);
    if (slot.length < wire::smallest_request) return;
    // An IPv4 sender as a.b.c.d:port, whichever socket it came in on; an
    // IPv6 one as [address]:port.
    char sender[platform::endpoint_text_size];
    platform::endpoint_text(slot.from.sender, sender);
    if (r.not_answered != nullptr) {
        log_line(entry, "Not answered: [%s] %s\n", sender, r.not_answered);
        return;
    }
    char logged[logged_text_size];
    char logged_symbol[8];
    // What a client sent, as the log shows it: the character too, escaped
    // as the name is.
    log_line(entry, "C=>S:%s:%s\n", escape_for_log(r.file_name, logged),
             escape_for_log(std::string_view(&r.symbol, 1), logged_symbol));
    log_line(entry, "+%s [%s] new DATAGRAM!\n", escape_for_log(r.host, logged), sender);
    log_users_online(entry, r.users_on_arrival);
    if (r.given_up) {
        log_line(entry, "Not answered: [%s] the file gave no data for %d s\n", sender,
                 static_cast<int>(stall_ms / 1000));
        log_line(entry, "-disconnect\n");
        log_users_online(entry, r.users_after_reply);
        return;
    }
    if (!r.exit_command && r.count >= 0)
        log_line(entry, "(Function): file:%s, symbols = %" PRId64 "\n", escape_for_log(r.file_name, logged),
                 r.count);
    // The reply's own closing line feed is logged as it is: an empty line
    // follows every entry.
    const std::string_view reply(slot.data, static_cast<std::size_t>(slot.reply_length - 1));
    log_line(entry, "Server:%s\n\n", escape_for_log(reply, logged));
    log_line(entry, "Sent %d bytes\n", slot.sent);
    if (r.exit_command) return;
    log_line(entry, "-disconnect\n");
    log_users_online(entry, r.users_after_reply);
}

// Appends the entries of the oldest requests while they are whole, in
// arrival order. At stop, the requests with no reply yet are passed over.
void write_entries_in_order(server& s, std::uint64_t now_ms, bool stopping) {
    while (s.table.oldest < s.table.next) {
        request& r = request_at(s.table, s.table.oldest);
        if (!entry_whole(s, r, now_ms, stopping)) {
            if (!stopping) return;
            ++s.table.oldest;
            continue;
        }
        compose_entry(s, r);
        // A full log (its reader slow) holds the entry, and with it the
        // table: nothing more is received until it moves. The log's writer
        // wakes this thread once it has made room.
        if (!append_entry(s.log, s.entry.text.data(), s.entry.length)) return;
        ++s.table.oldest;
    }
}

// Writes the entries of the oldest requests while they are whole, in
// arrival order, handing them to the log's writer together.
void write_whole_entries(server& s, std::uint64_t now_ms, bool stopping) {
    const std::uint64_t first = s.table.oldest;
    write_entries_in_order(s, now_ms, stopping);
    if (s.table.oldest != first) let_writer_write(s.log);
}

// How long the loop may wait: until the oldest entry's name is due, or the
// next check for stalled counts.
std::uint32_t wait_limit(server& s, std::uint64_t now_ms) {
    // Orders not yet taken are looked at again soon: see keep_lanes_moving.
    std::uint64_t until = now_ms + (s.orders_waiting ? s.workers.settings.grow_after_ms : 1000);
    if (s.table.oldest < s.table.next) {
        const request& r = request_at(s.table, s.table.oldest);
        if (r.answered && r.replied && !r.host_fixed)
            until = std::min(until, std::max(now_ms, r.arrived_ms + name_wait_ms));
        until = std::min(until, std::max(now_ms, s.next_stall_check_ms));
    }
    return static_cast<std::uint32_t>(until - now_ms);
}

// Ends the process after an ending signal: the log of every reply sent is
// written first, waiting at most log_finish_ms for its reader.
[[noreturn]] void end_on_signal(server& s, int signal_number) {
    write_whole_entries(s, platform::monotonic_milliseconds(), true);
    const std::uint64_t not_written = finish_log(s.log, log_finish_ms);
    if (not_written > 0)
        std::fprintf(stderr, "charcount-server: %" PRIu64 " log entries could not be written\n",
                     not_written);
    platform::end_by_signal(signal_number);
}

// Serves for ever: the story of every request, one step at a time as its
// work comes back.
[[noreturn]] void serve(server& s) {
    for (;;) {
        std::uint64_t now_ms = platform::monotonic_milliseconds();
        const bool room = in_progress(s.table) < most_requests && !s.exiting;
        // Counts done meanwhile are taken at once; later ones wake the wait.
        platform::announce_wait(s.woken);
        const std::uint32_t limit = counter::has_done(s.workers) ? 0 : wait_limit(s, now_ms);
        const platform::events happened =
            platform::wait_for_events(s.udp_socket, room, s.woken, s.resolver, limit);
        now_ms = platform::monotonic_milliseconds();
        if (happened.ending_signal != 0) end_on_signal(s, happened.ending_signal);
        if (happened.datagrams) receive(s, now_ms);
        host_names::settle_answers(*s.names, now_ms);
        take_counts(s);
        give_up_stalled(s, now_ms);
        s.orders_waiting = counter::keep_lanes_moving(s.workers, now_ms);
        send_ready_replies(s);
        platform::close_quick_reads(*s.quick);
        write_whole_entries(s, now_ms, false);
        // The exit command: its reply went out after every earlier one, its
        // entry is the last; the process ends once the log is written.
        if (s.exiting && s.table.oldest > s.exit_arrival) {
            finish_log(s.log, log_finish_ms);
            std::exit(s.exit_status);
        }
    }
}

}  // namespace

int main(int argc, char** argv, char** /*envp*/) {
    const server_options options = parse_options(argc, argv);
    if (options.action != server_action::serve) return answer_command_line(options);
    // Nothing inherited is held while serving: see close_inherited_descriptors.
    platform::close_inherited_descriptors();

    std::setlocale(LC_ALL, "Russian");
    platform::start_console();
    std::printf("UDP DEMO Server\n");

    if (platform::start_socket_layer() != 0) {
        std::printf("Error WSAStartup : %d\n", platform::last_socket_error());
        return -1;
    }

    static server s;
    const platform::endpoint local_addr{options.address, options.port};
    s.udp_socket = platform::open_udp_socket(local_addr.address);
    if (s.udp_socket == platform::invalid_socket) {
        // No IPv6 socket (a system without IPv6) refuses the address given,
        // as a bind would.
        if (platform::is_ipv4(local_addr.address))
            std::printf("Socket() error: %d\n", platform::last_socket_error());
        else
            std::printf("bind error: %d\n", platform::last_socket_error());
        platform::stop_socket_layer();
        return -1;
    }

    // Room for bursts while the server is at its bound of requests.
    platform::enlarge_receive_buffer(s.udp_socket, receive_buffer_bytes);

    if (platform::bind_socket(s.udp_socket, local_addr) != 0) {
        std::printf("bind error: %d\n", platform::last_socket_error());
        platform::close_socket(s.udp_socket);
        platform::stop_socket_layer();
        return -1;
    }

    char drop_failure[platform::drop_reason_size];
    if (!platform::drop_root(options.user, drop_failure)) {
        std::printf("Cannot become user %s: %s\n", options.user, drop_failure);
        platform::close_socket(s.udp_socket);
        platform::stop_socket_layer();
        return -1;
    }

    // The ending signals become events of the serving thread before any
    // other thread starts, so that none of them takes one.
    const bool woken = platform::init_waker(s.woken);
    if (woken) platform::take_ending_signals(s.woken);
    // Many lookups under way at once, each one try of a second: a silent
    // name server costs each new sender a second of "Unknown host", and
    // holds nobody.
    s.resolver = woken ? platform::start_resolver({256, 1000}, s.woken) : nullptr;
    s.names = host_names::start_names(s.resolver);
    const platform::quick_reader_start quick = platform::start_quick_reader(true);
    s.quick = quick.reader;
    s.quick_buffers =
        static_cast<unsigned char*>(std::calloc(receive_batch, platform::quick_read_room));
    if (s.quick_buffers != nullptr)
        platform::make_resident(s.quick_buffers, receive_batch * platform::quick_read_room);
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
    settings.most_threads = most_threads - 2 - resolver_threads - helpers;
    settings.most_orders = most_requests;
    settings.stall_ms = stall_ms;
    if (!woken || s.names == nullptr || s.quick == nullptr || s.quick_buffers == nullptr ||
        !make_request_table(s.table) ||
        !start_log_writer(s.log, std::size_t{1} << 20, 16384, s.woken) ||
        !counter::start_count_workers(s.workers, settings, s.woken)) {
        std::printf("malloc error\n");
        platform::close_socket(s.udp_socket);
        platform::stop_socket_layer();
        return -1;
    }
    // The banner goes out before the log's thread writes any entry.
    std::fflush(stdout);
    serve(s);
}
