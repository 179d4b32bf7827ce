/*
 * Runs a small DNS server on UDP port 53 from one background thread, so that a test can decide how
 * each name lookup ends. The thread reads a query, turns its question into a plain text key,
 * counts it and looks up the behaviour set for that key. The reply is built at once but waits in a
 * list until its delay has passed, so a late answer does not hold up the others. Behaviours and
 * counters are shared with the test's threads under one mutex. The socket is closed only after the
 * thread has ended.
 */
#include "fake_name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

namespace blackbox {

namespace {

using clock_type = std::chrono::steady_clock;

// The question of a query: for a reverse query of a "d.c.b.a.in-addr.arpa"
// name the dotted IPv4 address, for one of an ip6.arpa name (32 nibbles,
// the last first) the IPv6 address in its shortest form, otherwise the name
// asked about; and where the question section ends.
struct question {
    std::string asked;
    bool reverse = false;
    std::size_t end = 0;
};

// Gives nothing for a query that is cut short or malformed, and serve() then neither counts nor
// answers it.
std::optional<question> read_question(const std::vector<unsigned char>& query) {
    if (query.size() < 12) return std::nullopt;
    std::vector<std::string> labels;
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        const std::size_t length = query[at];
        // A label holds at most 63 bytes. The limit also turns away compression pointers, whose
        // first byte is 0xC0 or more, so names are read only when written out in full.
        if (length > 63 || at + 1 + length > query.size()) return std::nullopt;
        labels.emplace_back(reinterpret_cast<const char*>(&query[at + 1]), length);
        at += 1 + length;
    }
    at += 1 + 4;  // the root label, the type and the class
    // Also catches a name that ran to the end of the datagram without its closing zero byte.
    if (at > query.size()) return std::nullopt;
    if (labels.size() == 6 && labels[4] == "in-addr" && labels[5] == "arpa")
        return question{labels[3] + "." + labels[2] + "." + labels[1] + "." + labels[0], true, at};
    if (labels.size() == 34 && labels[32] == "ip6" && labels[33] == "arpa") {
        in6_addr address{};
        for (std::size_t i = 0; i < 32; ++i) {
            const std::string& nibble = labels[i];
            if (nibble.size() != 1 || !std::isxdigit(static_cast<unsigned char>(nibble[0])))
                return std::nullopt;
            const auto value = static_cast<unsigned char>(std::stoi(nibble, nullptr, 16));
            // Two nibbles fill a byte, the low one first: labels 0 and 1 make byte 15, labels 30
            // and 31 byte 0.
            address.s6_addr[15 - i / 2] |=
                static_cast<unsigned char>(i % 2 == 0 ? value : value << 4);
        }
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, &address, text, sizeof text);
        return question{text, true, at};
    }
    std::string name;
    for (const std::string& label : labels) name += (name.empty() ? "" : ".") + label;
    return question{name, false, at};
}

// Writes a dotted name as labels with a length byte before each, closed by a zero:
// "host-127-0-0-2.test" becomes 14, its 14 characters, 4, "test", 0, which is 21 bytes.
void append_name(std::vector<unsigned char>& out, std::string_view name) {
    while (!name.empty()) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        out.push_back(static_cast<unsigned char>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    out.push_back(0);
}

void append_u16(std::vector<unsigned char>& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xFF));
}

// The reply to query: the question, and a PTR record naming the sender, or
// the code of the answer given instead.
std::vector<unsigned char> reply_to(const std::vector<unsigned char>& query, const question& asked,
                                    name_answer answer) {
    // A forward question has no name to give, so it falls through to "no such name" even when the
    // behaviour asks for a name.
    const bool named = answer == name_answer::name && asked.reverse;
    const unsigned char code = named                                   ? 0x00
                               : answer == name_answer::server_failure ? 0x02
                                                                       : 0x03;  // no such name
    // Copying from the start keeps the query's identifier, by which the asker matches the reply.
    // Whatever followed the question is dropped, so the record counts in bytes 8 to 11 are zeroed
    // below.
    std::vector<unsigned char> reply(query.begin(),
                                     query.begin() + static_cast<std::ptrdiff_t>(asked.end));
    reply[2] = static_cast<unsigned char>(0x84 | (query[2] & 0x01));  // an answer, authoritative
    reply[3] = static_cast<unsigned char>(0x80 | code);               // recursion available
    reply[4] = 0, reply[5] = 1;                                       // one question
    reply[6] = 0, reply[7] = named ? 1 : 0;
    for (std::size_t i = 8; i < 12; ++i) reply[i] = 0;
    if (named) {
        // The top two bits mark a reference and the rest is an offset: 12, where the question's
        // name starts right after the header.
        append_u16(reply, 0xC00C);  // the name asked about, by reference
        append_u16(reply, 12);      // PTR
        append_u16(reply, 1);       // IN
        // The time to live is a 32-bit number written as two halves, here 3600 seconds.
        append_u16(reply, 0), append_u16(reply, 3600);
        std::vector<unsigned char> target;
        append_name(target, fake_name_server::name_of(asked.asked));
        append_u16(reply, static_cast<unsigned>(target.size()));
        reply.insert(reply.end(), target.begin(), target.end());
    }
    return reply;
}

struct pending_reply {
    clock_type::time_point due;
    std::vector<unsigned char> datagram;
    sockaddr_in to;
};

}  // namespace

fake_name_server::fake_name_server(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    // A failed bind leaves fd_ at -1, which listening() reports, and no thread is started.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

fake_name_server::~fake_name_server() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    // serve() sees the flag on its next round, after a wait of at most 20 ms. Joining before the
    // close keeps the thread from using a closed descriptor. Replies still waiting are dropped.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void fake_name_server::behave_by_default(name_behaviour behaviour) {
    std::lock_guard<std::mutex> hold(mutex_);
    default_behaviour_ = behaviour;
}

void fake_name_server::behave(const std::string& asked, name_behaviour behaviour) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The key must be spelled as read_question() produces it, since the lookup compares exact
    // text. A second call for the same key replaces the first.
    behaviours_[asked] = behaviour;
}

int fake_name_server::queries_for(const std::string& asked) const {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = queries_.find(asked);
    return found == queries_.end() ? 0 : found->second;
}

int fake_name_server::queries() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return all_queries_;
}

std::string fake_name_server::name_of(const std::string& sender) {
    std::string name = "host-" + sender + ".test";
    // Stops before the last five characters, so that the dot of ".test" stays.
    for (std::size_t i = 0; i + 5 < name.size(); ++i)
        if (name[i] == '.' || name[i] == ':') name[i] = '-';
    return name;
}

void fake_name_server::serve() {
    // Only this thread touches the list, so it needs no lock.
    std::vector<pending_reply> replies;
    for (;;) {
        const auto now = clock_type::now();
        for (auto it = replies.begin(); it != replies.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            ::sendto(fd_, it->datagram.data(), it->datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
            it = replies.erase(it);
        }
        // The cap bounds how long a stop request goes unnoticed. Time left is rounded up, so 0.4
        // ms waits 1 ms instead of polling with 0 over and over until the reply is due.
        auto wait = std::chrono::milliseconds(20);
        for (const auto& reply : replies)
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(reply.due - now));
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_) return;
        }
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::max(wait.count(), 0L))) <= 0) continue;

        std::vector<unsigned char> query(512);
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t got = ::recvfrom(fd_, query.data(), query.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got <= 0) continue;
        query.resize(static_cast<std::size_t>(got));
        const auto asked = read_question(query);
        if (!asked) continue;
        name_behaviour behaviour;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ++all_queries_;
            // Counted before the behaviour is applied, so queries met with silence count too, and
            // a test that has its reply already finds the query counted.
            ++queries_[asked->asked];
            const auto found = behaviours_.find(asked->asked);
            behaviour = found == behaviours_.end() ? default_behaviour_ : found->second;
        }
        if (behaviour.answer == name_answer::silence) continue;
        // The behaviour is fixed here: a later behave() does not alter a waiting reply. With no
        // delay, the reply goes out at the top of the next round.
        replies.push_back(
            {clock_type::now() + behaviour.delay, reply_to(query, *asked, behaviour.answer), from});
    }
}

}  // namespace blackbox
