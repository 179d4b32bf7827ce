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
#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "count_workers.h"
#include "error_lines.h"
#include "events.h"
#include "figures.h"
#include "files.h"
#include "log_writer.h"
#include "options.h"
#include "platform.h"
#include "process.h"
#include "quick_reads.h"
#include "reply_rates.h"
#include "requests.h"
#include "resident.h"
#include "resolver.h"
#include "server.h"
#include "service_manager.h"
#include "service_report.h"
#include "threads.h"

namespace {

// After a receive that brought any datagram the next one follows without a
// wait: by the time the replies are out and the entries written, the
// client's next request is most often there already, and the wait's system
// call and the sleep and wake-up it leads to are saved (when none is there,
// the receive costs one call and the wait follows). At most this many in a
// row, so that a flood that never lets up still lets the ending signals,
// the workers' wake-ups and the resolver's answers in.
constexpr int most_receives_unasked = 4;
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

// How long the loop may wait: until the first entry's name is due, or the
// next check for stalled counts.
std::uint32_t wait_limit(server& s, std::uint64_t now_ms) {
    // Orders not yet taken are looked at again soon: see keep_lanes_moving.
    std::uint64_t until = now_ms + (s.orders_waiting ? s.workers.settings.grow_after_ms : 1000);
    // The first entry whose sender's name may be waited for no longer.
    until = std::min(until, std::max(now_ms, first_name_due_ms(s)));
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
    write_last_entries(s, now_ms);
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
            const std::uint32_t limit = counter::has_done(s.workers, 0) ? 0 : wait_limit(s, now_ms);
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
        fix_waiting_names(s, now_ms);
        // Counts given up come back with those done: marked in this round.
        give_up_stalled(s, now_ms);
        take_counts(s);
        s.orders_waiting = counter::keep_lanes_moving(s.workers, now_ms);
        send_ready_replies(s, now_ms, happened.room);
        platform::close_quick_reads(*s.quick);
        write_whole_entries(s);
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
    platform::waker* const serving_wakers[] = {&s.woken};
    settings.done_per_serving = most_requests;
    settings.stretch_helpers = helpers;
    settings.most_threads = most_threads - 3 - resolver_threads - helpers;
    settings.most_orders = most_requests;
    settings.stall_ms = stall_ms;
    settings.root = &s.root;
    if (!woken || s.names == nullptr || s.quick == nullptr ||
        !make_request_table(s.table, s.sender_key) || !aim_receives(s) ||
        !start_error_lines(s.errors) ||
        !start_log_writer(s.log, log_room_bytes, log_room_entries, s.woken, &s.errors) ||
        !counter::start_count_workers(s.workers, settings, serving_wakers)) {
        std::printf("malloc error\n");
        return start_failed(s);
    }
    // The banner goes out before the log's thread writes any entry.
    std::fflush(stdout);
    report_ready(s.report, s.figures, 0, platform::monotonic_milliseconds());
    serve(s);
}
