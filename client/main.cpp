// charcount: asks a charcount server how often a character occurs in a file,
// or tells it to stop, and prints the reply as it came.
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "platform.h"
#include "platform/net.h"

#ifndef CHARCOUNT_VERSION
#define CHARCOUNT_VERSION "unknown"
#endif

namespace {

// Exit statuses.
constexpr int status_count = 0;  // a count, or the server confirmed it stops
constexpr int status_error_text = 1;
constexpr int status_usage = 2;     // the user's mistake: nothing was sent
constexpr int status_no_answer = 3;  // the server could not be asked or did not answer

constexpr std::string_view usage_text =
    "Usage: charcount [OPTION]... FILE CHAR\n"
    "       charcount [OPTION]... --stop [CHAR]\n"
    "Ask a charcount server how many times CHAR occurs in FILE (a path on the\n"
    "server, relative to the folder it serves) and print its reply.\n"
    "\n"
    "CHAR is one byte, or one of the escapes \\n \\r \\t \\0 \\\\ \\xHH.\n"
    "\n"
    "  --host H      server name, IPv4 or IPv6 address (default 127.0.0.1); a\n"
    "                name's addresses are tried in turn until one answers\n"
    "  --port P      server UDP port, 1 to 65535 (default 666)\n"
    "  --timeout S   seconds to wait for each reply, 0.001 to 3600, a decimal\n"
    "                fraction allowed (default 2)\n"
    "  --retries N   requests sent again when no reply came, 0 to 100 (default 2)\n"
    "  --stop [CHAR] stop the server; its exit status is the byte CHAR (default\n"
    "                the digit 0, which gives status 48)\n"
    "  -h, --help    show this help\n"
    "  --version     show the version\n"
    "\n"
    "Exit status: 0 a count (or the server stops), 1 the server's error text,\n"
    "2 a usage error or an unknown host (nothing is sent), 3 no answer: no route\n"
    "to the server, nothing listening on its port, its name cannot be looked up\n"
    "now, or no reply after the retries.\n";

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

// The server as the user named it, with the address asked when the name
// was not that address's own text.
std::string describe(const client::settings& asked, const platform::endpoint& server) {
    char address[platform::address_text_size];
    platform::address_text(server.address, address);
    std::string text = asked.host;
    if (asked.host != address) text += std::string(" (") + address + ")";
    return text + " port " + std::to_string(server.port);
}

// Says in failure why the server cannot be reached and returns the status
// for it, or returns nullopt when the outcome is no reason to give up.
std::optional<int> give_up(client_net::outcome outcome, const char* doing,
                           const std::string& server, const std::string& error,
                           std::string& failure) {
    switch (outcome) {
        case client_net::outcome::done:
        case client_net::outcome::timed_out:
            return std::nullopt;
        case client_net::outcome::no_route:
            failure = "charcount: no route to " + server + ": " + error + "\n";
            break;
        case client_net::outcome::refused:
            // The host answered for the port: waiting or sending again would
            // only meet the same refusal.
            failure =
                "charcount: nothing listens on " + server + " (its host refused the request)\n";
            break;
        case client_net::outcome::failed:
            failure =
                "charcount: cannot " + std::string(doing) + " " + server + ": " + error + "\n";
            break;
    }
    return status_no_answer;
}

// Sends the request up to 1 + retries times, each time waiting up to the
// timeout for a reply, and prints the first reply that comes. Gives up at
// once when the server's host reports that nothing listens or that there is
// no route: retrying helps only against a lost datagram. When no reply
// comes, failure says why.
int exchange(const client::settings& asked, const platform::endpoint& server,
             client_net::link_handle link, std::string& failure) {
    const std::string server_text = describe(asked, server);
    std::string error;
    client_net::outcome outcome = client_net::connect_link(link, server, error);
    if (const auto status = give_up(outcome, "reach", server_text, error, failure)) return *status;

    const std::string datagram = compose_request(asked);
    std::array<char, 4096> reply{};
    int requests_sent = 0;
    for (int attempt = 0; attempt <= asked.retries; ++attempt) {
        outcome = client_net::send_request(link, datagram, error);
        if (const auto status = give_up(outcome, "send to", server_text, error, failure))
            return *status;
        ++requests_sent;
        const auto deadline = std::chrono::steady_clock::now() + asked.timeout;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::size_t size = 0;
            outcome = client_net::wait_for_reply(link, reply, size, left, error);
            if (const auto status = give_up(outcome, "receive from", server_text, error, failure))
                return *status;
            if (outcome == client_net::outcome::timed_out) break;
            // An empty datagram is no reply; keep waiting.
            if (size > 0) {
                std::fwrite(reply.data(), 1, size, stdout);
                std::fflush(stdout);
                return reply_status(asked, std::string_view(reply.data(), size));
            }
        }
    }
    failure = "charcount: no reply from " + server_text + " after " +
              std::to_string(requests_sent) + (requests_sent == 1 ? " request\n" : " requests\n");
    return status_no_answer;
}

// Asks server on a socket of its family; failure says why when no reply came.
int ask(const client::settings& asked, const platform::endpoint& server, std::string& failure) {
    std::string error;
    const client_net::link_handle link = client_net::open_link(server, error);
    if (link == client_net::no_link) {
        failure = "charcount: cannot open a UDP socket for " + describe(asked, server) + ": " +
                  error + "\n";
        return status_no_answer;
    }
    const int status = exchange(asked, server, link, failure);
    client_net::close_link(link);
    return status;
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

    if (const int code = platform::start_socket_layer(); code != 0) {
        std::fprintf(stderr, "charcount: the socket layer did not start: error %d\n", code);
        return status_no_answer;
    }
    std::vector<platform::endpoint> servers;
    switch (client_net::resolve(asked->host.c_str(), asked->port, servers, error)) {
        case client_net::lookup_outcome::found:
            break;
        case client_net::lookup_outcome::unknown_host:
            std::fprintf(stderr, "charcount: unknown host '%s': %s\n", asked->host.c_str(),
                         error.c_str());
            platform::stop_socket_layer();
            return status_usage;
        case client_net::lookup_outcome::unavailable:
            std::fprintf(stderr, "charcount: cannot look up '%s' now: %s\n", asked->host.c_str(),
                         error.c_str());
            platform::stop_socket_layer();
            return status_no_answer;
    }
    // A name's addresses in turn, until one answers (a reply, the error
    // text included). Why each failed is told only when none answered: a
    // name whose first address has no server behind it is no error.
    int status = status_no_answer;
    std::string failures;
    for (const platform::endpoint& server : servers) {
        std::string failure;
        status = ask(*asked, server, failure);
        if (status != status_no_answer) break;
        failures += failure;
    }
    if (status == status_no_answer) std::fputs(failures.c_str(), stderr);
    platform::stop_socket_layer();
    return status;
}
