// charcount-server: answers, over UDP (port 666 unless told otherwise), how many
// times a character occurs in a file, and logs every request on standard output.
#include <array>
#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "batch_log.h"
#include "count_symbols.h"
#include "host_names.h"
#include "log_escape.h"
#include "options.h"
#include "platform.h"
#include "process.h"
#include "request.h"
#include "wire.h"

namespace {

// Long enough for any host name the reverse lookup can give.
constexpr std::size_t host_size = 1025;
// Datagrams taken per receive when several are waiting.
constexpr std::size_t batch_size = 32;

int users_online = 0;

void log_users_online(batch_log& log) {
    if (users_online != 0)
        log_line(log, "%d user on-line\n", users_online);
    else
        log_line(log, "No User on line\n");
}

void log_reply(batch_log& log, const char* buff, int length) {
    // The reply's own closing line feed is logged as it is: an empty line
    // follows every entry.
    char logged[logged_text_size];
    const std::string_view text(buff, static_cast<std::size_t>(length - 1));
    log_line(log, "Server:%s\n\n", escape_for_log(text, logged));
}

// A batch of received datagrams being served: the replies composed so far
// wait to be sent together, each request's log until its reply is sent.
struct batch_in_progress {
    platform::socket_handle udp_socket = platform::invalid_socket;
    std::span<platform::datagram_slot> slots;
    std::array<request_log, batch_size> entries;
    batch_log log;
    std::size_t first_waiting = 0;  // the first slot whose reply waits
    std::size_t serving = 0;        // the slot being served
    // The signals that end the process are let through while a large file
    // is counted (held again after it).
    bool interrupts_let_through = false;
};

// Sends the replies waiting (those of the requests served before the one
// being served), and writes their log with what each send returned.
void send_waiting(batch_in_progress& batch) {
    const auto waiting =
        batch.slots.subspan(batch.first_waiting, batch.serving - batch.first_waiting);
    platform::send_replies(batch.udp_socket, waiting);
    for (std::size_t i = batch.first_waiting; i < batch.serving; ++i) {
        write_before_sent_line(batch.log, batch.entries[i]);
        if (batch.slots[i].reply_length > 0) std::printf("Sent %d bytes\n", batch.slots[i].sent);
        write_after_sent_line(batch.log, batch.entries[i]);
    }
    for (platform::datagram_slot& slot : waiting) std::memset(slot.data, 0, wire::buff_size);
    batch.first_waiting = batch.serving;
}

// send_waiting for a batch_in_progress given as a callback's context.
void send_waiting_replies(void* batch) { send_waiting(*static_cast<batch_in_progress*>(batch)); }

// Before a large file's count: the replies waiting are sent and their log
// written, and the signals that end the process are let through while the
// count goes on, so that an interrupt need not wait for it (the request
// being counted has no reply yet, so no served request's log can be lost).
void before_large_count(void* context) {
    auto& batch = *static_cast<batch_in_progress*>(context);
    send_waiting(batch);
    platform::flush_log();
    platform::release_interrupts();
    batch.interrupts_let_through = true;
}

// Counts symbol in the file named in file_name and logs the count; when the
// file cannot be counted, file_name receives the error text instead and -1
// is returned. A large file's count does not hold up the replies already
// composed, nor an interrupt.
std::int64_t count_and_log(char* file_name, char symbol, batch_in_progress& batch) {
    batch_log& log = batch.log;
    const before_long_count send_first{before_large_count, &batch};
    const count_result result = count_symbols(file_name, symbol, send_first);
    if (batch.interrupts_let_through) {
        platform::hold_interrupts();
        batch.interrupts_let_through = false;
    }
    if (result.status != count_status::counted) {
        write_open_error(file_name);
        return -1;
    }
    char logged[logged_text_size];
    log_line(log, "(Function): file:%s, symbols = %" PRId64 "\n", escape_for_log(file_name, logged),
             result.count);
    return result.count;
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

// What serving one datagram came to: the exit command ends the process with
// its character, as a signed byte, as the status once its reply is sent.
struct served {
    bool exiting = false;
    int exit_status = 0;
};

// Serves one received datagram: logs it, and composes its reply in its slot
// (buff holds the datagram and then the reply) when it carries a request
// that may be answered. entry marks out its lines in log.
served serve_datagram(platform::datagram_slot& slot, char* file_name, batch_in_progress& batch) {
    batch_log& log = batch.log;
    request_log& entry = batch.entries[batch.serving];
    char* const buff = slot.data;
    const int n = slot.length;
    entry.start = log.length;
    slot.reply_length = 0;
    const auto end_entry = [&] { entry.sent_line_at = entry.end = log.length; };
    if (n < 0) log_line(log, "recvfrom error: %d\n", slot.error);
    if (n > 0) log_line(log, "Get %d bytes\n", n);
    // A failed receive and a datagram too short to hold a name, a separator,
    // a character and a terminator carry no request.
    if (n < wire::smallest_request) {
        end_entry();
        return {};
    }

    const platform::arrival& client_addr = slot.from;
    char dotted[platform::dotted_size];
    platform::dotted_address(client_addr.sender.address, dotted);
    if (const char* reason = why_not_answered(client_addr)) {
        log_line(log, "Not answered: [%s:%d] %s\n", dotted, client_addr.sender.port, reason);
        end_entry();
        return {};
    }

    const char symbol = cut_request(buff, n, file_name);
    // What a client sent, as the log shows it.
    char logged[logged_text_size];
    log_line(log, "C=>S:%s:%c\n", escape_for_log(file_name, logged), symbol);

    std::array<char, host_size> host;
    const char* host_text = "Unknown host";
    // Replies ready do not wait while a new sender's name is looked up.
    const host_names::before_wait send_first{send_waiting_replies, &batch};
    if (host_names::look_up(client_addr.sender.address, host.data(), host.size(), send_first))
        host_text = host.data();
    log_line(log, "+%s [%s:%d] new DATAGRAM!\n", escape_for_log(host_text, logged), dotted,
             client_addr.sender.port);

    ++users_online;
    log_users_online(log);

    if (wire::is_exit_word(file_name)) {
        slot.reply_length = compose_exit_reply(buff);
        log_reply(log, buff, slot.reply_length);
        end_entry();
        return {true, static_cast<signed char>(symbol)};
    }

    const std::int64_t result = count_and_log(file_name, symbol, batch);

    std::memset(buff, 0, wire::buff_size);
    slot.reply_length = compose_reply(buff, result, file_name);
    log_reply(log, buff, slot.reply_length);
    entry.sent_line_at = log.length;

    --users_online;
    log_line(log, "-disconnect\n");
    log_users_online(log);
    entry.end = log.length;
    return {};
}

// Serves the received datagrams one after the other in arrival order, each
// with its complete log. Their replies are sent together (when the log is
// full, before a large file is counted, and at the end), and their log is
// written with what each send returned.
void serve_batch(batch_in_progress& batch, char* file_name) {
    batch.log.length = 0;
    batch.first_waiting = batch.serving = 0;
    while (batch.serving < batch.slots.size()) {
        if (!has_room_for_request(batch.log)) {
            send_waiting(batch);
            batch.log.length = 0;
        }
        const served done = serve_datagram(batch.slots[batch.serving], file_name, batch);
        ++batch.serving;
        if (done.exiting) {
            send_waiting(batch);
            std::exit(done.exit_status);
        }
    }
    send_waiting(batch);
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

    const platform::socket_handle udp_socket = platform::open_udp_socket();
    if (udp_socket == platform::invalid_socket) {
        std::printf("Socket() error: %d\n", platform::last_socket_error());
        platform::stop_socket_layer();
        return -1;
    }

    const platform::endpoint local_addr{options.address, options.port};
    if (platform::bind_socket(udp_socket, local_addr) != 0) {
        std::printf("bind error: %d\n", platform::last_socket_error());
        platform::close_socket(udp_socket);
        platform::stop_socket_layer();
        return -1;
    }

    char drop_failure[platform::drop_reason_size];
    if (!platform::drop_root(options.user, drop_failure)) {
        std::printf("Cannot become user %s: %s\n", options.user, drop_failure);
        platform::close_socket(udp_socket);
        platform::stop_socket_layer();
        return -1;
    }

    // A large file is counted on every processor: the counting threads and
    // their buffers are made here, once.
    start_counting_threads();

    // The loop's one heap block: the current request's file name, or the
    // error text that replaces it.
    auto* file_name = static_cast<char*>(std::calloc(file_name_size, 1));
    if (file_name == nullptr) {
        std::printf("malloc error\n");
        platform::close_socket(udp_socket);
        platform::stop_socket_layer();
        return -1;
    }

    // The receive buffers of one batch of requests, each also the area in
    // which its reply is composed.
    std::array<std::array<char, wire::buff_size>, batch_size> buffs{};
    std::array<platform::datagram_slot, batch_size> batch;
    // Static: the log of a batch is far larger than the rest of main's state.
    static batch_in_progress serving;
    serving.udp_socket = udp_socket;
    for (std::size_t i = 0; i < batch_size; ++i) {
        batch[i].data = buffs[i].data();
        batch[i].capacity = wire::largest_request;
    }
    platform::flush_log();

    for (;;) {
        const int received = platform::receive_datagrams(udp_socket, batch);
        if (received < 0) {
            std::printf("recvfrom error: %d\n", platform::last_socket_error());
            platform::flush_log();
            continue;
        }
        // No reply goes out before its log is written: the signals that end
        // the process wait until the batch's log is out.
        platform::hold_interrupts();
        serving.slots = std::span(batch).first(static_cast<std::size_t>(received));
        serve_batch(serving, file_name);
        platform::flush_log();
        platform::release_interrupts();
    }
}
