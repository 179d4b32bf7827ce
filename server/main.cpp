// charcount-server: answers, over UDP (port 666 unless told otherwise), how many
// times a character occurs in a file, and logs every request on standard output.
//
// A serving thread waits on no file system, name server or log reader of
// another process or host: it receives datagrams, counts the small files
// the kernel can give it at once, hands the other counts to the workers,
// looks their senders' names up without waiting, sends each reply as soon
// as it is ready (in its sender's order), and writes each entry once it is
// whole (each sender's in its order) through the log's own thread. One
// serving thread for each processor, each with its own socket on the port:
// the kernel gives each sender's datagrams to the same one.
#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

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
// Threads in all: the serving threads, the log's, standard error's, the
// resolver's (on Windows), the stretch helpers and the workers, those left
// behind included.
constexpr int most_threads = 64;
// How long the thread that ends the process waits for the other serving
// threads to write their entries and stop: each has only its own table to
// go through.
constexpr std::uint32_t loops_stop_ms = 1000;
// The sets of each serving thread's reply-rate table at least (the
// server's are shared out).
constexpr std::size_t least_rate_sets = 64;
constexpr int resolver_threads = 4;
constexpr int most_stretch_helpers = 24;

// How long the loop may wait: until the first entry's name is due, or the
// next check for stalled counts.
std::uint32_t wait_limit(serving_loop& s, std::uint64_t now_ms) {
    // Orders not yet taken are looked at again soon: see keep_lanes_moving.
    std::uint64_t until = now_ms + (s.orders_waiting ? s.shared->workers.settings.grow_after_ms : 1000);
    // The first entry whose sender's name may be waited for no longer.
    until = std::min(until, std::max(now_ms, first_name_due_ms(s)));
    if (s.table.first != no_request) until = std::min(until, std::max(now_ms, s.next_stall_check_ms));
    if (s.exit_replied && ends_process(s))
        until = std::min(until, std::max(now_ms, s.exit_replied_ms + exit_entries_ms));
    if (s.send_blocked) until = std::min(until, std::max(now_ms, s.send_blocked_ms + stall_ms));
    // The status line of figures that moved, once it may go (the first
    // loop tells the service manager).
    if (s.index == 0 && s.shared->report.listening) {
        server_figures all;
        sum_figures(*s.shared, all);
        until = std::min(until, std::max(now_ms, next_status_due(s.shared->report, all)));
    }
    return static_cast<std::uint32_t>(until - now_ms);
}

// The status line for the service manager, with every loop's figures.
void report_status_of_all(serving_loop& s, std::uint64_t now_ms) {
    service_report& report = s.shared->report;
    if (s.index != 0 || !report.listening || now_ms < report.next_status_ms) return;
    server_figures all;
    sum_figures(*s.shared, all);
    report_status(report, all, requests_in_progress(s), now_ms);
}

void write_figures_of_all(serving_loop& s, const char* when) {
    server_figures all;
    sum_figures(*s.shared, all);
    write_figures_line(s.shared->errors, all, requests_in_progress(s), when);
}

// Ends the process: the sockets are closed first, so that a server started
// after it binds at once even while this one's reads are stuck (a thread
// in a read that never returns keeps the process from ending until the
// read returns); then the log of every reply sent is written, waiting for
// its reader until deadline_ms at most. What did not reach the log is
// counted on standard error. Ends as the signal given would have ended it,
// or else with status. When another loop ends the process already, this
// one only stops.
[[noreturn]] void end_process(serving_loop& s, std::uint64_t deadline_ms, int signal_number,
                              int status) {
    close_the_socket(s);
    std::uint64_t now_ms = platform::monotonic_milliseconds();
    if (!stop_other_loops(s, std::min(deadline_ms, now_ms + loops_stop_ms))) stop_loop(s);
    shared_server& shared = *s.shared;
    report_stopping(shared.report);
    now_ms = platform::monotonic_milliseconds();
    write_last_entries(s, now_ms);
    now_ms = platform::monotonic_milliseconds();
    const auto left_ms = static_cast<std::uint32_t>(deadline_ms > now_ms ? deadline_ms - now_ms : 0);
    const std::uint64_t not_written = finish_log(shared.log, left_ms) + shared.entries_not_logged.load();
    if (not_written > 0)
        say_line(shared.errors, "charcount-server: %" PRIu64 " log entries could not be written",
                 not_written);
    write_figures_of_all(s, "at exit");
    // Standard error gets what is left of the time, and a moment at least.
    now_ms = platform::monotonic_milliseconds();
    const std::uint64_t errors_deadline_ms = std::max(deadline_ms, now_ms + errors_finish_ms);
    const std::uint64_t not_said =
        finish_error_lines(shared.errors, static_cast<std::uint32_t>(errors_deadline_ms - now_ms));
    if (signal_number != 0) platform::end_by_signal(signal_number);
    if (not_written == 0 && not_said == 0) std::exit(status);
    // The log's thread, or standard error's, may be held in a write,
    // holding what a normal exit would wait for.
    platform::end_at_once(status);
}

// Serves for ever: the story of every request, one step at a time as its
// work comes back.
[[noreturn]] void serve(serving_loop& s) {
    int receives_unasked = 0;
    bool datagrams_came = false;
    for (;;) {
        std::uint64_t now_ms = platform::monotonic_milliseconds();
        // Another loop ends the process: this one stops.
        if (s.shared->ending.load(std::memory_order_seq_cst)) stop_loop(s);
        // Another loop took the exit command in: nothing more comes in here,
        // and what is done already is told at once.
        const bool exit_was_told = exit_told(s);
        if (exit_was_told) tell_other_loops(s, true);
        const bool room = in_progress(s.table) < s.table.capacity && !exiting(s) && !exit_was_told;
        platform::events happened;
        if (room && datagrams_came && receives_unasked < most_receives_unasked) {
            // The last receive brought datagrams: more are there, most likely.
            happened.datagrams = true;
            ++receives_unasked;
        } else {
            // Counts done meanwhile are taken at once; later ones wake the wait.
            platform::announce_wait(s.woken);
            const std::uint32_t limit =
                counter::has_done(s.shared->workers, s.index) ? 0 : wait_limit(s, now_ms);
            happened = platform::wait_for_events(s.udp_socket, room, s.woken, s.resolver, limit,
                                                 s.send_blocked);
            receives_unasked = 0;
            now_ms = platform::monotonic_milliseconds();
        }
        if (happened.ending_signal != 0)
            end_process(s, now_ms + log_finish_ms, happened.ending_signal, 0);
        if (happened.figures_asked) write_figures_of_all(s, "");
        datagrams_came = happened.datagrams && receive(s, now_ms);
        fix_waiting_names(s, now_ms);
        // Counts given up come back as counts done: taken in the same pass.
        give_up_stalled(s, now_ms);
        take_counts(s);
        s.orders_waiting = counter::keep_lanes_moving(s.shared->workers, now_ms);
        look_at_other_loops(s);
        send_ready_replies(s, now_ms, happened.room);
        platform::close_quick_reads(*s.quick);
        write_whole_entries(s);
        tell_other_loops(s, exit_was_told);
        report_status_of_all(s, now_ms);
        // The exit command: its reply went out after every earlier one, its
        // entry is the last; the process ends once the log is written, or
        // within log_finish_ms of the reply however the log is doing.
        if (s.exit_replied && ends_process(s) &&
            (s.exit_logged || now_ms >= s.exit_replied_ms + exit_entries_ms))
            end_process(s, s.exit_replied_ms + log_finish_ms - exit_margin_ms, 0, s.exit_status);
    }
}

void serve_on_own_thread(void* loop) { serve(*static_cast<serving_loop*>(loop)); }

// A start-up that failed once the socket layer was started: the sockets
// made are closed and the socket layer stopped; main returns what this
// returns.
int start_failed(std::span<serving_loop> loops) {
    for (serving_loop& loop : loops) close_the_socket(loop);
    platform::stop_socket_layer();
    return -1;
}

// Sockets the service manager handed over that cannot be served, or given
// beside --port or --bind, or beside another number of serving threads,
// end the start: returns the exit status then (255, or 2 for the usage
// error), or 0 to go on.
int refuse_handed_over(const server_options& options, const platform::handed_over_sockets& handed) {
    if (handed.state == platform::handed_over::refused) {
        std::fprintf(stderr,
                     "charcount-server: cannot serve the socket handed over by the service "
                     "manager: %s\n",
                     handed.reason);
        return 255;
    }
    if (handed.state != platform::handed_over::taken) return 0;
    server_options wrong;
    wrong.action = server_action::usage_error;
    if (options.placement_option != nullptr) {
        wrong.problem =
            "a socket is handed over by the service manager (LISTEN_FDS): no port or address "
            "may be given";
        wrong.argument = options.placement_option;
        return answer_command_line(wrong);
    }
    if (options.serving_threads != 0 && options.serving_threads != handed.count) {
        wrong.problem =
            "the service manager hands sockets over (LISTEN_FDS), one serving thread each: "
            "no other number may be given";
        wrong.argument = "--serving-threads";
        return answer_command_line(wrong);
    }
    return 0;
}

// How many serving threads: one for each socket handed over; else as asked,
// or one for each processor; one where the system cannot balance one port
// over several sockets.
std::size_t serving_loop_count(const server_options& options,
                               const platform::handed_over_sockets& handed) {
    if (handed.state == platform::handed_over::taken) return handed.count;
    if (!platform::balances_one_port()) return 1;
    if (options.serving_threads != 0) return options.serving_threads;
    return std::clamp<std::size_t>(static_cast<std::size_t>(platform::processor_count()), 1,
                                   platform::most_serving_sockets);
}

// Opens and binds a socket for each loop on the address and port asked for
// (several share the port); false, having said why, when any cannot be.
bool open_sockets(std::span<serving_loop> loops, const platform::endpoint& local) {
    const bool shared_port = loops.size() > 1;
    std::array<platform::socket_handle, platform::most_serving_sockets> sockets{};
    for (std::size_t i = 0; i < loops.size(); ++i) {
        loops[i].udp_socket = platform::open_udp_socket(local.address, shared_port);
        if (loops[i].udp_socket == platform::invalid_socket) {
            // No IPv6 socket (a system without IPv6) refuses the address
            // given, as a bind would.
            if (platform::is_ipv4(local.address))
                std::printf("Socket() error: %d\n", platform::last_socket_error());
            else
                std::printf("bind error: %d\n", platform::last_socket_error());
            return false;
        }
        sockets[i] = loops[i].udp_socket;
    }
    const int refused = shared_port
                            ? platform::bind_shared_sockets(std::span(sockets).first(loops.size()), local)
                            : platform::bind_socket(loops[0].udp_socket, local);
    if (refused != 0) {
        std::printf("bind error: %d\n", shared_port ? refused : platform::last_socket_error());
        return false;
    }
    return true;
}

// Each sender's datagrams to one socket, so that its requests stay in one
// loop; when the kernel refuses, it picks by address and port, which keeps
// each sender's order too while the sockets stay the same.
void steer_senders(shared_server& shared) {
    if (shared.loops.size() < 2) return;
    if (platform::steer_by_sender_address(shared.loops[0].udp_socket,
                                          static_cast<std::uint32_t>(shared.loops.size())))
        return;
    say_line(shared.errors,
             "charcount-server: the kernel refused to steer each address to one serving thread "
             "(%d): each sender's address and port is steered instead",
             platform::last_socket_error());
}

// What each loop holds for itself: its resolver and the names
// it looks up, its reply rates and its table. False when memory is short.
bool start_loop(serving_loop& s, shared_server& shared, std::size_t index,
                const server_options& options) {
    const std::size_t count = shared.loops.size();
    s.index = index;
    s.shared = &shared;
    // Many lookups under way at once, each one try of a second: a silent
    // name server costs each new sender a second of "Unknown host", and
    // holds nobody. As many for each loop as for one: a burst of new
    // senders may all come to one.
    s.resolver = platform::start_resolver({256, 1000}, s.woken);
    // A share of the senders remembered: each address comes to one loop.
    s.names = host_names::start_names(s.resolver, shared.sender_key,
                                      host_names::remembered_senders / count);
    const std::size_t rate_sets = std::max(least_rate_sets, std::bit_floor(reply_rate_sets / count));
    return s.names != nullptr &&
           start_reply_rates(s.rates, options.hosts.reply_rate, shared.sender_key, rate_sets) &&
           make_request_table(s.table, shared.sender_key, most_requests / count) && aim_receives(s);
}

}  // namespace

int main(int argc, char** argv, char** /*envp*/) {
    const server_options options = parse_options(argc, argv);
    if (options.action != server_action::serve) return answer_command_line(options);
    // Started by socket activation: the sockets are descriptors 3 on.
    const platform::handed_over_sockets handed = platform::take_handed_over_sockets();
    const bool sockets_handed_over = handed.state == platform::handed_over::taken;
    // Nothing inherited is held while serving: see close_inherited_descriptors.
    platform::close_inherited_descriptors(sockets_handed_over ? handed.count : 0);
    if (const int refused = refuse_handed_over(options, handed); refused != 0) return refused;

    std::setlocale(LC_ALL, "Russian");
    platform::start_console();
    std::printf("UDP DEMO Server\n");

    if (platform::start_socket_layer() != 0) {
        std::printf("Error WSAStartup : %d\n", platform::last_socket_error());
        return -1;
    }

    static shared_server shared;
    static std::array<serving_loop, platform::most_serving_sockets> all_loops;
    const std::size_t loop_count = serving_loop_count(options, handed);
    shared.loops = std::span(all_loops).first(loop_count);
    // Their tables are used all round: resident from the start.
    platform::make_resident_in_place(&shared, sizeof shared);
    platform::make_resident_in_place(shared.loops.data(), shared.loops.size_bytes());
    shared.sender_key = {platform::random_number(), platform::random_number() ^ platform::monotonic_milliseconds()};
    const platform::endpoint local_addr =
        sockets_handed_over ? handed.local : platform::endpoint{options.address, options.port};
    if (sockets_handed_over) {
        for (std::size_t i = 0; i < loop_count; ++i) shared.loops[i].udp_socket = handed.sockets[i];
    } else if (!open_sockets(shared.loops, local_addr)) {
        return start_failed(shared.loops);
    }
    shared.descriptor_limit =
        platform::raise_descriptor_limit(static_cast<long>(most_requests) + spare_descriptors);
    // Room for bursts while the server is at its bound of requests.
    for (serving_loop& loop : shared.loops) platform::enlarge_receive_buffer(loop.udp_socket, receive_buffer_bytes);

    // The folder served, and the hosts answered.
    shared.hosts = &options.hosts;
    if (options.root != nullptr) {
        char problem[platform::file_root_reason_size];
        if (!platform::open_file_root(options.root, shared.root, problem)) {
            std::printf("Cannot serve the folder %s alone: %s\n", options.root, problem);
            return start_failed(shared.loops);
        }
    }
    // The service manager's channel is made before the user changes: its
    // socket may be one that only the user started can reach.
    open_service_report(shared.report, local_addr);
    char drop_failure[platform::drop_reason_size];
    if (!platform::drop_root(options.user, drop_failure)) {
        std::printf("Cannot become user %s: %s\n", options.user, drop_failure);
        return start_failed(shared.loops);
    }

    // The ending signals become events of the first loop before any other
    // thread starts, so that no other thread takes one.
    bool started = true;
    for (serving_loop& loop : shared.loops) started = started && platform::init_waker(loop.woken);
    if (started) platform::take_ending_signals(shared.loops[0].woken);
    for (std::size_t i = 0; i < loop_count; ++i)
        started = started && start_loop(shared.loops[i], shared, i, options);
    // Reads confined to the folder served, where the kernel cannot confine
    // the lookups alone: after the files read at start, before any thread.
    char confine_failure[platform::file_root_reason_size];
    if (!platform::confine_reads(shared.root, confine_failure)) {
        std::printf("Cannot serve the folder %s alone: %s\n", options.root, confine_failure);
        return start_failed(shared.loops);
    }
    for (serving_loop& loop : shared.loops) {
        const platform::quick_reader_start quick = platform::start_quick_reader(true, shared.root);
        loop.quick = quick.reader;
        if (quick.ring_refusal[0] != '\0' && loop.index == 0)
            std::fprintf(stderr,
                         "charcount-server: io_uring refused (%s): files are read with plain "
                         "system calls\n",
                         quick.ring_refusal);
        started = started && loop.quick != nullptr;
    }
    // The stretch helpers take one thread per further processor, but leave
    // the workers most of the bound however many processors there are.
    const int helpers = std::clamp(platform::processor_count() - 1, 1, most_stretch_helpers);
    counter::count_workers_settings settings;
    settings.stretch_helpers = helpers;
    settings.most_threads =
        most_threads - 2 - static_cast<int>(loop_count) - resolver_threads - helpers;
    settings.most_orders = most_requests;
    settings.done_per_serving = most_requests / loop_count;
    settings.stall_ms = stall_ms;
    settings.root = &shared.root;
    std::array<platform::waker*, platform::most_serving_sockets> wakers{};
    for (serving_loop& loop : shared.loops) wakers[loop.index] = &loop.woken;
    const std::span serving_wakers = std::span(wakers).first(loop_count);
    if (!started || !start_error_lines(shared.errors) ||
        !start_log_writer(shared.log, log_room_bytes, log_room_entries, serving_wakers, &shared.errors) ||
        !counter::start_count_workers(shared.workers, settings, serving_wakers)) {
        std::printf("malloc error\n");
        return start_failed(shared.loops);
    }
    steer_senders(shared);
    // The banner goes out before the log's thread writes any entry.
    std::fflush(stdout);
    report_ready(shared.report, shared.loops[0].figures, 0, platform::monotonic_milliseconds());
    static std::array<platform::thread_body, platform::most_serving_sockets> bodies;
    for (std::size_t i = 1; i < loop_count; ++i) {
        bodies[i] = {serve_on_own_thread, &shared.loops[i]};
        if (!platform::start_thread(bodies[i])) {
            std::printf("malloc error\n");
            return start_failed(shared.loops);
        }
    }
    serve(shared.loops[0]);
}
