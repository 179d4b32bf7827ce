// The server's figures as its operator sees them: on the service manager's
// status line (refreshed at most once a second while requests come), and as
// one line on standard error when asked (SIGUSR1) and at exit. The service
// manager also hears when the server is ready and when it stops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "figures.h"
#include "platform.h"

struct service_report {
    bool listening = false;  // a service manager listens (NOTIFY_SOCKET)
    char address[platform::endpoint_text_size] = "";
    // When the status line may next be sent, and the figures' mark when it
    // last was: it is sent again only once they have moved.
    std::uint64_t next_status_ms = 0;
    std::uint64_t reported_mark = 0;
};

// Readies the report of a server serving served; says on standard error
// when a service manager waits for notifications this build cannot send.
void start_service_report(service_report& report, const platform::endpoint& served);
// Tells the service manager that the server serves, with its status.
void report_ready(service_report& report, const server_figures& figures, std::size_t in_progress);
// Sends the status line when the figures moved and a second has passed
// since the last one.
void report_status(service_report& report, const server_figures& figures, std::size_t in_progress,
                   std::uint64_t now_ms);
// When report_status next has something to send: its due time, or
// UINT64_MAX when nothing waits.
std::uint64_t next_status_due(const service_report& report, const server_figures& figures);
// Writes the figures as one line on standard error; when is "" for a line
// asked for, or what ends the server ("at exit").
void write_figures_line(const server_figures& figures, std::size_t in_progress, const char* when);
// Tells the service manager that the server stops.
void report_stopping(const service_report& report);
