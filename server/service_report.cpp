#include "service_report.h"

#include <cstdio>

#include "service_manager.h"

namespace {

constexpr std::uint64_t status_interval_ms = 1000;

// Moves whenever a request arrives or goes: the status line is not sent
// again for figures it already shows.
std::uint64_t mark_of(const server_figures& f) {
    return f.received + f.receive_failures + f.answered + f.given_up_stalled + f.given_up_shared +
           f.senders_named + f.senders_unnamed;
}

void send_status(service_report& report, const char* prefix, const server_figures& figures,
                 std::size_t in_progress) {
    char text[figures_text_size];
    char state[figures_text_size + platform::endpoint_text_size + 32];
    std::snprintf(state, sizeof state, "%sSTATUS=Serving %s; %s", prefix, report.address,
                  figures_text(figures, in_progress, text));
    platform::notify_service_manager(state);
    report.reported_mark = mark_of(figures);
}

}  // namespace

void start_service_report(service_report& report, const platform::endpoint& served) {
    report.listening = platform::service_manager_listens();
    platform::endpoint_text(served, report.address);
    if (platform::notifications_missing())
        std::fprintf(stderr,
                     "charcount-server: NOTIFY_SOCKET is set, but this build cannot notify the "
                     "service manager\n");
}

void report_ready(service_report& report, const server_figures& figures, std::size_t in_progress) {
    if (!report.listening) return;
    send_status(report, "READY=1\n", figures, in_progress);
}

void report_status(service_report& report, const server_figures& figures, std::size_t in_progress,
                   std::uint64_t now_ms) {
    if (!report.listening || now_ms < report.next_status_ms ||
        mark_of(figures) == report.reported_mark)
        return;
    send_status(report, "", figures, in_progress);
    report.next_status_ms = now_ms + status_interval_ms;
}

std::uint64_t next_status_due(const service_report& report, const server_figures& figures) {
    if (!report.listening || mark_of(figures) == report.reported_mark) return UINT64_MAX;
    return report.next_status_ms;
}

void write_figures_line(const server_figures& figures, std::size_t in_progress, const char* when) {
    char text[figures_text_size];
    std::fprintf(stderr, "charcount-server: figures%s%s: %s\n", *when != '\0' ? " " : "", when,
                 figures_text(figures, in_progress, text));
    std::fflush(stderr);
}

void report_stopping(const service_report& report) {
    if (report.listening) platform::notify_service_manager("STOPPING=1");
}
