// Senders' names through the real resolver and the cache together, against a
// name server of the test's own (behind a private /etc/resolv.conf,
// /etc/hosts and /etc/nsswitch.conf in the test's own mount namespace). The
// resolver is driven as the serving thread's wait drives it: a poll over its
// sockets, as long as its own deadlines allow, then its handling and the
// settling of its answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "events.h"
#include "fake_name_server.h"
#include "harness.h"
#include "host_names.h"
#include "resolver.h"
#include "posix/resolver_poll.h"
#include "threads.h"

using namespace blackbox;
using namespace std::chrono_literals;
using host_names::known_name;

namespace {

constexpr const char* name_server_address = "127.0.0.53";

constexpr const char* hosts_file =
    "127.0.0.1 localhost\n"
    "127.0.0.7 first.example second.example\n"
    "127.0.0.8 listed.first\n"
    "127.0.0.8 listed.second\n"
    "::1 ip6-localhost\n"
    "2001:db8::7 six.example\n";

bool is_ipv6(const std::string& text) { return text.find(':') != std::string::npos; }

// The address written in text, IPv4 or IPv6.
platform::ip_address address_of(const std::string& text) {
    if (is_ipv6(text)) {
        platform::ip_address address;
        ::inet_pton(AF_INET6, text.c_str(), address.bytes.data());
        return address;
    }
    in_addr raw{};
    ::inet_pton(AF_INET, text.c_str(), &raw);
    return ntohl(raw.s_addr);
}

// What the C library's getnameinfo names address as (the server's lookup
// before this resolver), or "" for no name.
std::string name_from_the_c_library(const std::string& text) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    ::inet_pton(AF_INET, text.c_str(), &peer.sin_addr);
    sockaddr_in6 peer6{};
    peer6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text.c_str(), &peer6.sin6_addr);
    const bool ipv6 = is_ipv6(text);
    char host[NI_MAXHOST];
    const int status = ipv6 ? ::getnameinfo(reinterpret_cast<const sockaddr*>(&peer6), sizeof peer6,
                                            host, sizeof host, nullptr, 0, NI_NAMEREQD)
                            : ::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer,
                                            host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (status != 0) return "";
    return host;
}

struct lookup_result {
    known_name known;
    std::string host;
};

class NamesResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_network()) GTEST_SKIP() << "no private network namespace here";
        if (!server.listening()) GTEST_SKIP() << "cannot listen on " << name_server_address << ":53";
    }

    // The name service files, then the resolver (which reads them as it
    // starts) and the cache over it.
    void start(const std::string& nsswitch_conf = "hosts: files dns\n",
               platform::resolver_settings settings = {}) {
        if (!use_name_service(dir.path, std::string("nameserver ") + name_server_address + "\n",
                              hosts_file, nsswitch_conf))
            GTEST_SKIP() << "no private mount namespace here";
        resolver = platform::start_resolver(settings, serving);
        ASSERT_NE(resolver, nullptr);
        names = host_names::start_names(resolver, {1, 2});
        ASSERT_NE(names, nullptr);
        kept_for_the_run().push_back({resolver, names});
    }

    // The server never ends its resolver and cache; nor does a test (the
    // list itself is never destroyed, so they stay reachable to the end).
    static std::vector<std::pair<platform::resolver*, host_names::names*>>& kept_for_the_run() {
        static auto* kept = new std::vector<std::pair<platform::resolver*, host_names::names*>>;
        return *kept;
    }

    lookup_result name_of(const std::string& dotted) {
        host_names::held_name held;
        const known_name known =
            host_names::name_of(*names, address_of(dotted), platform::monotonic_milliseconds(), held);
        const std::string host = known == known_name::named ? host_names::name_text(*names, held) : "";
        host_names::let_go(*names, held);
        return {known, host};
    }

    // Waits as the serving thread does, until done() or for at most limit;
    // returns done().
    template <class condition>
    bool drive_until(condition done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            pollfd items[16];
            const int count = platform::resolver_poll_items(*resolver, items, 16);
            const std::uint32_t timeout =
                platform::resolver_timeout_ms(*resolver, static_cast<std::uint32_t>(left.count()));
            ::poll(items, static_cast<nfds_t>(count), static_cast<int>(timeout));
            platform::resolver_handle(*resolver, items, count);
            host_names::settle_answers(*names, platform::monotonic_milliseconds());
        }
        return true;
    }

    bool settles(const std::string& dotted, std::chrono::milliseconds limit) {
        return drive_until([&] { return name_of(dotted).known != known_name::pending; }, limit);
    }

    temp_dir dir;
    fake_name_server server{name_server_address};
    // Made once per test and kept for the run, as the server keeps them.
    platform::waker serving;
    platform::resolver* resolver = nullptr;
    host_names::names* names = nullptr;
};

TEST_F(NamesResolverTest, AnAnswerOfTheNameServerSettlesThePendingSender) {
    struct answer_case {
        const char* what;
        const char* sender;
        name_behaviour behaviour;
        known_name known;
    };
    const answer_case cases[] = {
        {"a name at once", "127.0.0.2", {name_answer::name, 0ms}, known_name::named},
        {"a name after 300 ms", "127.0.0.3", {name_answer::name, 300ms}, known_name::named},
        {"no such name", "127.0.0.4", {name_answer::no_such_name, 0ms}, known_name::no_name},
        {"a failure for now", "127.0.0.5", {name_answer::server_failure, 0ms}, known_name::no_name},
        // IPv6 senders, asked for under ip6.arpa.
        {"an IPv6 name at once", "2001:db8::2", {name_answer::name, 0ms}, known_name::named},
        {"an IPv6 name after 300 ms",
         "2001:db8:1:2:3:4:5:6",
         {name_answer::name, 300ms},
         known_name::named},
        {"no such IPv6 name", "2001:db8::4", {name_answer::no_such_name, 0ms}, known_name::no_name},
    };
    for (const auto& test : cases) server.behave(test.sender, test.behaviour);
    start();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(name_of(test.sender).known, known_name::pending);
        // Asked again while the answer is on its way: still pending, and
        // no second query.
        if (test.behaviour.delay > 0ms) {
            drive_until([] { return false; }, test.behaviour.delay / 2);
            EXPECT_EQ(name_of(test.sender).known, known_name::pending);
        }
        ASSERT_TRUE(settles(test.sender, 3s));
        EXPECT_GE(std::chrono::steady_clock::now() - asked, test.behaviour.delay);
        const lookup_result result = name_of(test.sender);
        EXPECT_EQ(result.known, test.known);
        if (test.known == known_name::named) {
            EXPECT_EQ(result.host, fake_name_server::name_of(test.sender));
        }
        EXPECT_EQ(server.queries_for(test.sender), 1);
    }
}

TEST_F(NamesResolverTest, ASilentNameServerCostsEachLookupOneTryOfTheTimeout) {
    server.behave_by_default({name_answer::silence});
    server.behave("127.0.0.3", {name_answer::name, 0ms});
    platform::resolver_settings settings;
    settings.most_in_flight = 128;
    settings.timeout_ms = 1000;
    start("hosts: files dns\n", settings);

    std::vector<std::string> senders;
    for (int i = 0; i < 100; ++i) senders.push_back("127.0.1." + std::to_string(i + 1));
    const auto asked = std::chrono::steady_clock::now();
    for (const std::string& sender : senders)
        ASSERT_EQ(name_of(sender).known, known_name::pending) << sender;
    const auto all_settled = [&] {
        for (const std::string& sender : senders)
            if (name_of(sender).known == known_name::pending) return false;
        return true;
    };
    ASSERT_TRUE(drive_until(all_settled, 10s));
    const auto took = std::chrono::steady_clock::now() - asked;
    RecordProperty("ms_for_100_silent_lookups",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 1500ms) << "more than one try of the timeout";
    for (const std::string& sender : senders) {
        EXPECT_EQ(name_of(sender).known, known_name::no_name) << sender;
        EXPECT_EQ(server.queries_for(sender), 1) << sender;
    }
    // The resolver is not worn out: a name the server gives still comes.
    EXPECT_EQ(name_of("127.0.0.3").known, known_name::pending);
    ASSERT_TRUE(settles("127.0.0.3", 3s));
    EXPECT_EQ(name_of("127.0.0.3").host, fake_name_server::name_of("127.0.0.3"));
}

TEST_F(NamesResolverTest, NoMoreThanMostInFlightAreLookedUpAtOnce) {
    server.behave_by_default({name_answer::silence});
    platform::resolver_settings settings;
    settings.most_in_flight = 2;
    settings.timeout_ms = 200;
    start("hosts: files dns\n", settings);
    EXPECT_EQ(name_of("127.0.0.2").known, known_name::pending);
    EXPECT_EQ(name_of("127.0.0.3").known, known_name::pending);
    // Refused: no name this time, and nothing asked or remembered.
    EXPECT_EQ(name_of("127.0.0.4").known, known_name::no_name);
    ASSERT_TRUE(settles("127.0.0.2", 2s));
    ASSERT_TRUE(settles("127.0.0.3", 2s));
    EXPECT_EQ(server.queries_for("127.0.0.4"), 0);
    // Their answers taken, a lookup can begin again.
    EXPECT_EQ(name_of("127.0.0.4").known, known_name::pending);
    ASSERT_TRUE(settles("127.0.0.4", 2s));
    EXPECT_EQ(server.queries_for("127.0.0.4"), 1);

    // An answer not yet taken still counts: it holds its place among the
    // answers, which would otherwise overflow.
    ASSERT_TRUE(platform::begin_reverse_lookup(*resolver, address_of("127.0.0.1")));
    ASSERT_TRUE(platform::begin_reverse_lookup(*resolver, address_of("127.0.0.7")));
    EXPECT_FALSE(platform::begin_reverse_lookup(*resolver, address_of("127.0.0.8")));
    platform::reverse_answer answers[4];
    ASSERT_EQ(platform::take_answers(*resolver, answers), 2u);
    EXPECT_STREQ(answers[0].name, "localhost");
    EXPECT_STREQ(answers[1].name, "first.example");
    EXPECT_TRUE(platform::begin_reverse_lookup(*resolver, address_of("127.0.0.8")));
}

TEST_F(NamesResolverTest, NamesAreTheCLibrarysFromTheHostsFileAtOnceAndFromTheNameServer) {
    struct source_case {
        const char* what;
        const char* nsswitch_conf;
        const char* sender;
        known_name known;  // at once, in the call that begins the lookup
        bool asks_the_name_server;
    };
    const source_case cases[] = {
        {"localhost", "hosts: files dns\n", "127.0.0.1", known_name::named, false},
        {"a line with aliases", "hosts: files dns\n", "127.0.0.7", known_name::named, false},
        {"an address on two lines", "hosts: files dns\n", "127.0.0.8", known_name::named, false},
        {"not in the hosts file", "hosts: files dns\n", "127.0.0.9", known_name::pending, true},
        {"the name server first", "hosts: dns files\n", "127.0.0.1", known_name::pending, true},
        {"the hosts file alone", "hosts: files\n", "127.0.0.9", known_name::no_name, false},
        {"IPv6 localhost", "hosts: files dns\n", "::1", known_name::named, false},
        {"an IPv6 address listed", "hosts: files dns\n", "2001:db8::7", known_name::named, false},
        {"an IPv6 address not listed", "hosts: files dns\n", "2001:db8::9", known_name::pending,
         true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        start(test.nsswitch_conf);
        const int queries_before = server.queries();
        const std::string expected = name_from_the_c_library(test.sender);
        const int c_library_queries = server.queries() - queries_before;
        EXPECT_EQ(c_library_queries, test.asks_the_name_server ? 1 : 0);

        EXPECT_EQ(name_of(test.sender).known, test.known);
        ASSERT_TRUE(settles(test.sender, 3s));
        EXPECT_EQ(name_of(test.sender).host, expected);
        EXPECT_EQ(server.queries() - queries_before - c_library_queries,
                  test.asks_the_name_server ? 1 : 0);
    }
}

TEST_F(NamesResolverTest, AnAnswerAlreadyThereLetsTheWaitEndAtOnce) {
    start();
    ASSERT_TRUE(platform::begin_reverse_lookup(*resolver, address_of("127.0.0.1")));
    EXPECT_EQ(platform::resolver_timeout_ms(*resolver, 5000), 0u);
    platform::reverse_answer answers[4];
    ASSERT_EQ(platform::take_answers(*resolver, answers), 1u);
    EXPECT_EQ(answers[0].address, address_of("127.0.0.1"));
    EXPECT_TRUE(answers[0].found);
    EXPECT_STREQ(answers[0].name, "localhost");
    EXPECT_EQ(platform::resolver_timeout_ms(*resolver, 5000), 5000u);
}

}  // namespace
