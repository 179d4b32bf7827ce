/*
 * Turns the server's figures into text for the service manager's channel or for standard error.
 * One service_report carries the state between calls: open_service_report fills it first, since
 * the reporting calls return at once while listening is false. report_ready only marks READY=1 as
 * owed and leaves the sending to report_status, which handles its retries and the later status
 * lines, both paced by next_status_ms. next_status_due tells the caller when to come back.
 */
#include "service_report.h"

#include <cstdio>

#include "threads.h"

namespace {

// Moves whenever a request arrives or goes: the status line is not sent
// again for figures it already shows.
std::uint64_t mark_of(const server_figures& f) {
    // The number in progress is no part of the mark: a change in it alone sends nothing.
    return f.received + f.receive_failures + f.answered + f.given_up_stalled + f.given_up_shared +
           f.given_up_unsent + f.senders_named + f.senders_unnamed;
}

// The mark is kept only on success, so figures in a dropped line still count as unreported.
platform::notified send_status(service_report& report, const char* prefix,
                               const server_figures& figures, std::size_t in_progress) {
    char text[figures_text_size];
    // The 32 covers the fixed words: 8 for READY=1 and its newline, 15 and 2 around the address,
    // and the ending zero, 26 in all.
    char state[figures_text_size + platform::endpoint_text_size + 32];
    std::snprintf(state, sizeof state, "%sSTATUS=Serving %s; %s", prefix, report.address,
                  figures_text(figures, in_progress, text));
    const platform::notified result = platform::notify_service_manager(report.channel, state);
    if (result == platform::notified::sent) report.reported_mark = mark_of(figures);
    return result;
}

}  // namespace

void open_service_report(service_report& report, const platform::endpoint& served) {
    report.listening = platform::open_service_channel(report.channel);
    platform::endpoint_text(served, report.address);
}

void report_ready(service_report& report, const server_figures& figures, std::size_t in_progress,
                  std::uint64_t now_ms) {
    if (!report.listening) return;
    report.ready_owed = true;
    report.ready_given_up_ms = now_ms + service_report::ready_tries_ms;
    report_status(report, figures, in_progress, now_ms);
}

void report_status(service_report& report, const server_figures& figures, std::size_t in_progress,
                   std::uint64_t now_ms) {
    if (!report.listening || now_ms < report.next_status_ms) return;
    if (report.ready_owed) {
        const platform::notified result = send_status(report, "READY=1\n", figures, in_progress);
        // Owed since 10000, it is tried every 50 ms until a try at 15000 or later; a failure other
        // than would_block ends it at once.
        if (result == platform::notified::would_block && now_ms < report.ready_given_up_ms) {
            report.next_status_ms = now_ms + service_report::retry_interval_ms;
            return;
        }
        if (result != platform::notified::sent) ++report.dropped;
        report.ready_owed = false;
        report.next_status_ms = now_ms + service_report::status_interval_ms;
        return;
    }
    // next_status_ms stays as it was, so after a quiet spell the first change is sent without
    // delay.
    if (mark_of(figures) == report.reported_mark) return;
    // One not taken is dropped: the next, a second later, has newer figures.
    if (send_status(report, "", figures, in_progress) != platform::notified::sent)
        ++report.dropped;
    report.next_status_ms = now_ms + service_report::status_interval_ms;
}

std::uint64_t next_status_due(const service_report& report, const server_figures& figures) {
    // These conditions must match report_status, or the caller would wake for nothing or sleep
    // past a due line.
    if (!report.listening || (!report.ready_owed && mark_of(figures) == report.reported_mark))
        return UINT64_MAX;
    return report.next_status_ms;
}

void write_figures_line(error_lines& errors, const server_figures& figures,
                        std::size_t in_progress, const char* when) {
    char text[figures_text_size];
    say_line(errors, "charcount-server: figures%s%s: %s", *when != '\0' ? " " : "", when,
             figures_text(figures, in_progress, text));
}

void report_stopping(service_report& report) {
    if (!report.listening) return;
    // The server serves no more: it may try again for a short while.
    const std::uint64_t given_up_ms =
        platform::monotonic_milliseconds() + service_report::stopping_tries_ms;
    for (;;) {
        const platform::notified result = platform::notify_service_manager(report.channel, "STOPPING=1");
        if (result == platform::notified::sent) return;
        // Checked after a try, so at least one is made.
        if (result == platform::notified::failed ||
            platform::monotonic_milliseconds() >= given_up_ms)
            break;
        platform::sleep_milliseconds(10);
    }
    ++report.dropped;
}
