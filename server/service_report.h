// The server's figures as its operator sees them: on the service manager's
// status line (refreshed at most once a second while requests come), and as
// one line on standard error when asked (SIGUSR1) and at exit. The service
// manager also hears when the server is ready and when it stops.
//
// Nothing here waits for the service manager: a notification it does not
// take at once is not waited for. A status line is then dropped (and
// counted; the next one, with newer figures, takes its place); READY=1 is
// tried again until ready_tries_ms has passed, STOPPING=1 until
// stopping_tries_ms has, then dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error_lines.h"
#include "figures.h"
#include "platform.h"
#include "service_manager.h"

struct service_report {
    static constexpr std::uint64_t status_interval_ms = 1000;
    static constexpr std::uint64_t retry_interval_ms = 50;
    static constexpr std::uint64_t ready_tries_ms = 5000;
    static constexpr std::uint32_t stopping_tries_ms = 250;
    platform::service_channel channel;
    bool listening = false;  // a service manager listens (NOTIFY_SOCKET)
    char address[platform::endpoint_text_size] = "";
    // When the status line may next be sent, and the figures' mark when it
    // last was: it is sent again only once they have moved.
    std::uint64_t next_status_ms = 0;
    std::uint64_t reported_mark = 0;
    // READY=1 not taken yet: tried again until ready_given_up_ms.
    bool ready_owed = false;
    std::uint64_t ready_given_up_ms = 0;
    // Notifications the service manager did not take at once, given up
    // (the figures' notifications_dropped).
    figure dropped;
};

// Opens the channel to the service manager, when one listens, for a server
// serving served. Call before the process gives up root.
void open_service_report(service_report& report, const platform::endpoint& served);
// Tells the service manager that the server serves, with its status.
void report_ready(service_report& report, const server_figures& figures, std::size_t in_progress,
                  std::uint64_t now_ms);
// Sends READY=1 again when it is owed, or the status line when the figures
// moved and a second has passed since the last one.
void report_status(service_report& report, const server_figures& figures, std::size_t in_progress,
                   std::uint64_t now_ms);
// When report_status next has something to send: its due time, or
// UINT64_MAX when nothing waits.
std::uint64_t next_status_due(const service_report& report, const server_figures& figures);
// Says the figures as one line on standard error; when is "" for a line
// asked for, or what ends the server ("at exit").
void write_figures_line(error_lines& errors, const server_figures& figures,
                        std::size_t in_progress, const char* when);
// Tells the service manager that the server stops: tried for
// stopping_tries_ms at most.
void report_stopping(service_report& report);
