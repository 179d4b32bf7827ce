// A name server of the test's own, on a loopback address: answers reverse
// (PTR) queries for IPv4 addresses (under in-addr.arpa) and IPv6 ones (under
// ip6.arpa), and questions about any other name, each
// its way as the test says (a name at once or late, no such name, a failure
// for now, or never), and counts the queries. Used by the black-box tests of
// the server and the client, and by the benchmark of named senders.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace blackbox {

enum class name_answer {
    name,            // the sender's name, after the delay (reverse queries only)
    no_such_name,    // "no such name", after the delay
    server_failure,  // "cannot answer now" (SERVFAIL), after the delay
    silence,         // no reply ever
};

struct name_behaviour {
    name_answer answer = name_answer::name;
    std::chrono::milliseconds delay{0};
};

class fake_name_server {
public:
    // Listens on address, port 53; listening() tells whether it could.
    explicit fake_name_server(const char* address);
    ~fake_name_server();
    fake_name_server(const fake_name_server&) = delete;
    fake_name_server& operator=(const fake_name_server&) = delete;

    bool listening() const { return fd_ >= 0; }
    // How questions not set with behave() are answered (a name at once
    // unless set otherwise; "no such name" for a forward question).
    void behave_by_default(name_behaviour behaviour);
    // asked: the sender's address for a reverse query (dotted, or IPv6 in
    // its shortest form such as 2001:db8::2), or the name asked about.
    void behave(const std::string& asked, name_behaviour behaviour);
    // Queries received for the sender's address (or name) so far.
    int queries_for(const std::string& asked) const;
    // Queries received for any address so far.
    int queries() const;

    // The name given for a sender: its address with dashes for dots and
    // colons, under ".test" (127.0.0.2 is "host-127-0-0-2.test", 2001:db8::2
    // "host-2001-db8--2.test").
    static std::string name_of(const std::string& sender);

private:
    void serve();
    int fd_ = -1;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    name_behaviour default_behaviour_;
    std::map<std::string, name_behaviour> behaviours_;
    std::map<std::string, int> queries_;
    int all_queries_ = 0;
    std::thread thread_;
};

}  // namespace blackbox
