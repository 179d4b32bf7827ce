// charcount: asks a charcount server how often a character occurs in a file,
// or tells it to stop, and prints the reply as it came.
#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "command_line.h"
#include "platform/net.h"

#ifndef CHARCOUNT_VERSION
#define CHARCOUNT_VERSION "unknown"
#endif

namespace {

// Exit statuses.
constexpr int status_count = 0;  // a count, or the server confirmed it stops
constexpr int status_error_text = 1;
constexpr int status_usage = 2;
constexpr int status_no_reply = 3;

constexpr std::string_view usage_text =
    "Usage: charcount [OPTION]... FILE CHAR\n"
    "       charcount [OPTION]... --stop [CHAR]\n"
    "Ask a charcount server how many times CHAR occurs in FILE (a path on the\n"
    "server, relative to the folder it serves) and print its reply.\n"
    "\n"
    "CHAR is one byte, or one of the escapes \\n \\r \\t \\0 \\\\ \\xHH.\n"
    "\n"
    "  --host H      server name or IPv4 address (default 127.0.0.1)\n"
    "  --port P      server UDP port (default 666)\n"
    "  --timeout S   seconds to wait for each reply, fractions allowed (default 2)\n"
    "  --retries N   requests sent again when no reply came (default 2)\n"
    "  --stop [CHAR] stop the server; its exit status is the byte CHAR (default 0)\n"
    "  --help        show this help\n"
    "  --version     show the version\n"
    "\n"
    "Exit status: 0 a count (or the server stops), 1 the server's error text,\n"
    "2 a usage error, 3 no reply after the retries.\n";

// The request datagram: the name, a blank, the character and a line feed.
std::string compose_request(const client::settings& asked) {
    std::string datagram = asked.file_name;
    datagram += ' ';
    datagram += asked.symbol;
    datagram += '\n';
    return datagram;
}

int reply_status(const client::settings& asked, std::string_view reply) {
    if (asked.what == client::action::stop_server)
        return reply == wire::exiting_reply ? status_count : status_error_text;
    return reply.starts_with(wire::answer_prefix) ? status_count : status_error_text;
}

std::string describe(const client::settings& asked, const client_net::ipv4_endpoint& server) {
    const std::uint32_t a = server.address;
    std::string text = asked.host;
    const std::string dotted = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) +
                               "." + std::to_string((a >> 8) & 255) + "." +
                               std::to_string(a & 255);
    if (dotted != asked.host) text += " (" + dotted + ")";
    return text + " port " + std::to_string(server.port);
}

// Waits until the deadline for the reply to one request. Returns the reply's
// length, or 0 when none came; notes a refusal from the server's host.
std::size_t await_reply(client_net::link_handle link, std::span<char> reply,
                        std::chrono::steady_clock::time_point deadline, bool& refused) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        std::size_t size = 0;
        std::string error;
        switch (client_net::wait_for_reply(link, reply, size, left, error)) {
            case client_net::wait_outcome::reply:
                // An empty datagram is no reply; keep waiting.
                if (size > 0) return size;
                break;
            case client_net::wait_outcome::timed_out:
                return 0;
            case client_net::wait_outcome::refused:
                // Nothing listens yet; wait the rest of the timeout all the
                // same, so that every request gives the server the same chance.
                refused = true;
                break;
            case client_net::wait_outcome::failed:
                std::fprintf(stderr, "charcount: receive failed: %s\n", error.c_str());
                return 0;
        }
    }
}

// Sends the request up to 1 + retries times, each time waiting up to the
// timeout for a reply, and prints the first reply that comes.
int exchange(const client::settings& asked, const client_net::ipv4_endpoint& server) {
    std::string error;
    const client_net::link_handle link = client_net::open_link(server, error);
    if (link == client_net::no_link) {
        std::fprintf(stderr, "charcount: cannot open a UDP socket: %s\n", error.c_str());
        return status_no_reply;
    }
    const std::string datagram = compose_request(asked);
    std::array<char, 4096> reply{};
    bool refused = false;
    int requests_sent = 0;
    for (int attempt = 0; attempt <= asked.retries; ++attempt) {
        client_net::outcome sent = client_net::send_request(link, datagram, error);
        if (sent == client_net::outcome::refused) {
            // The refusal belonged to the request before; send this one again.
            refused = true;
            sent = client_net::send_request(link, datagram, error);
        }
        if (sent != client_net::outcome::done) {
            std::fprintf(stderr, "charcount: cannot send to %s: %s\n",
                         describe(asked, server).c_str(), error.c_str());
            break;
        }
        ++requests_sent;
        const std::size_t size =
            await_reply(link, reply, std::chrono::steady_clock::now() + asked.timeout, refused);
        if (size > 0) {
            client_net::close_link(link);
            std::fwrite(reply.data(), 1, size, stdout);
            std::fflush(stdout);
            return reply_status(asked, std::string_view(reply.data(), size));
        }
    }
    client_net::close_link(link);
    std::fprintf(stderr, "charcount: no reply from %s after %d request%s%s\n",
                 describe(asked, server).c_str(), requests_sent, requests_sent == 1 ? "" : "s",
                 refused ? " (its host reports nothing listening on that port)" : "");
    return status_no_reply;
}

}  // namespace

int main(int argc, char** argv) {
    // Every byte printed reaches standard output as it is, line feeds
    // included, on every platform.
    client_net::use_raw_stdout();
    std::string error;
    const std::optional<client::settings> asked = client::parse_command_line(argc, argv, error);
    if (!asked) {
        std::fprintf(stderr, "charcount: %s\nTry 'charcount --help' for more information.\n",
                     error.c_str());
        return status_usage;
    }
    if (asked->what == client::action::show_help) {
        std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
        return status_count;
    }
    if (asked->what == client::action::show_version) {
        std::printf("charcount %s\n", CHARCOUNT_VERSION);
        return status_count;
    }

    if (!client_net::start(error)) {
        std::fprintf(stderr, "charcount: the socket layer did not start: %s\n", error.c_str());
        return status_no_reply;
    }
    client_net::ipv4_endpoint server;
    if (!client_net::resolve_ipv4(asked->host.c_str(), asked->port, server, error)) {
        std::fprintf(stderr, "charcount: unknown host '%s': %s\n", asked->host.c_str(),
                     error.c_str());
        client_net::stop();
        return status_usage;
    }
    const int status = exchange(*asked, server);
    client_net::stop();
    return status;
}
