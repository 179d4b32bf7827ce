// Hostile files and requests against the built server, each followed by an
// ordinary request that must still be answered correctly: the server is one
// thread, so anything that crashed or blocked it would show there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace blackbox;
using namespace std::string_literals;

namespace {

const std::string control_request = request("text.txt", 'e');
const std::string control_reply = "Answer:3\n";

class HostileTest : public private_network_test {
protected:
    void SetUp() override {
        private_network_test::SetUp();
        if (IsSkipped()) return;
        start();
        ASSERT_FALSE(HasFailure()) << "the server did not start";
    }

    // The ordinary request after a hostile one.
    void expect_still_serving(const udp_client& client, const std::string& after) {
        EXPECT_EQ(client.ask(control_request), control_reply) << "after " << after;
        EXPECT_FALSE(server->wait_for_exit(0ms)) << "after " << after;
    }

};

struct hostile_file {
    const char* what;
    std::string name;
    std::string reply;
};

TEST_F(HostileTest, FilesThatAreNotRegularGetTheErrorText) {
    // A FIFO that a writer holds open, with bytes waiting in it; readable by
    // all, so that a server that gave up root still meets it.
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0644), 0);
    const int fifo_writer = ::open((dir.path / "fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo_writer, 0);
    ASSERT_EQ(::write(fifo_writer, "eee", 3), 3);

    // A Unix socket file with a listener behind it.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir.path / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    std::filesystem::create_directory(dir.path / "folder");
    std::filesystem::create_symlink("loop_b", dir.path / "loop_a");
    std::filesystem::create_symlink("loop_a", dir.path / "loop_b");
    std::filesystem::create_symlink("itself", dir.path / "itself");
    std::filesystem::create_symlink("nowhere", dir.path / "dangling");
    std::filesystem::create_symlink("folder", dir.path / "to_folder");
    std::filesystem::create_symlink("text.txt", dir.path / "to_text");

    const std::vector<hostile_file> cases = {
        {"FIFO held open by a writer", "fifo", open_error("fifo")},
        {"Unix socket file", "socket", open_error("socket")},
        {"symlink loop", "loop_a", open_error("loop_a")},
        {"symlink to itself", "itself", open_error("itself")},
        {"dangling symlink", "dangling", open_error("dangling")},
        {"symlink to a directory", "to_folder", open_error("to_folder")},
        {"a path through a file", "text.txt/x", open_error("text.txt/x")},
        {"symlink to a file is followed", "to_text", "Answer:3\n"},
    };
    udp_client client;
    for (const auto& c : cases) {
        EXPECT_EQ(client.ask(request(c.name, 'e')), c.reply) << c.what;
        expect_still_serving(client, c.what);
    }
    ::close(listener);
    ::close(fifo_writer);
}

// Files of the system rather than of the test: a case shows something only
// where its file is there and is of the kind the case is about, which is
// checked first (from this process; /proc/self is then the server's own).
enum class file_kind { character_device, regular_file, directory };

struct system_file {
    const char* what;
    const char* name;
    const char* precondition;  // must exist here, of kind
    file_kind kind;
};

bool is_here(const char* name, file_kind kind) {
    struct stat info {};
    if (::stat(name, &info) != 0) return false;
    switch (kind) {
    case file_kind::character_device: return S_ISCHR(info.st_mode);
    case file_kind::regular_file: return S_ISREG(info.st_mode);
    case file_kind::directory: return S_ISDIR(info.st_mode);
    }
    return false;
}

TEST_F(HostileTest, SystemFilesThatAreNoDiskFilesGetTheErrorText) {
    const system_file cases[] = {
        {"endless device", "/dev/zero", "/dev/zero", file_kind::character_device},
        {"endless random device", "/dev/urandom", "/dev/urandom", file_kind::character_device},
        {"terminal device", "/dev/tty", "/dev/tty", file_kind::character_device},
        {"the server's own log pipe", "/proc/self/fd/1", "/proc/self/fd", file_kind::directory},
        // Files the kernel makes claim to be regular files.
        {"process memory", "/proc/self/mem", "/proc/self/mem", file_kind::regular_file},
        {"256 GiB of page table", "/proc/self/pagemap", "/proc/self/pagemap",
         file_kind::regular_file},
        {"a small kernel-made file", "/proc/self/status", "/proc/self/status",
         file_kind::regular_file},
        {"a kernel-made file under /sys", "/sys/kernel/uevent_seqnum",
         "/sys/kernel/uevent_seqnum", file_kind::regular_file},
    };
    std::string not_here;
    udp_client client;
    for (const auto& c : cases) {
        if (!is_here(c.precondition, c.kind)) {
            not_here += std::string(" ") + c.precondition;
            continue;
        }
        EXPECT_EQ(client.ask(request(c.name, 'e')), open_error(c.name)) << c.what;
        expect_still_serving(client, c.what);
    }
    if (!HasFailure() && !not_here.empty())
        GTEST_SKIP() << "the other cases passed; not on this machine, or not of the kind the "
                        "case needs:"
                     << not_here;
}

TEST_F(HostileTest, NamesHoldingEveryByteValue) {
    // Every byte a file name can hold (all but the zero byte and '/'), as
    // the name of a real file.
    std::string every_name_byte;
    for (int value = 1; value < 256; ++value)
        if (value != '/') every_name_byte += static_cast<char>(value);
    dir.write(every_name_byte, "e\r\ne\r\ne");
    // Every non-zero byte value, '/' included: no such file.
    std::string every_nonzero_byte;
    for (int value = 1; value < 256; ++value) every_nonzero_byte += static_cast<char>(value);

    const std::vector<hostile_file> cases = {
        {"a file named with every name byte", every_name_byte, "Answer:3\n"},
        {"every non-zero byte", every_nonzero_byte, open_error(every_nonzero_byte)},
        {"every non-zero byte twice", every_nonzero_byte + every_nonzero_byte,
         open_error(every_nonzero_byte)},
        {"a zero byte first", "\0"s + every_nonzero_byte, open_error("")},
        {"a zero byte after a real name", "text.txt\0"s + every_nonzero_byte, "Answer:3\n"},
    };
    udp_client client;
    for (const auto& c : cases) {
        EXPECT_EQ(client.ask(request(c.name, 'e')), c.reply) << c.what;
        expect_still_serving(client, c.what);
    }
    // The log carries the name's bytes as they came, but for the control
    // bytes, which it writes as \xHH.
    std::string logged_name;
    for (const char c : every_name_byte) {
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(c));
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        logged_name += control ? std::string(escape) : std::string(1, c);
    }
    EXPECT_TRUE(server->wait_for_log("C=>S:" + logged_name + ":e" + log_eol()));
}

// A file changed under the server while it counts it: the reply is still a
// count the file could give, and serving goes on.
enum class change { removed, truncated, grown };

struct change_case {
    const char* what;
    change how;
};

std::optional<std::int64_t> count_in(const std::optional<std::string>& reply) {
    constexpr std::string_view prefix = "Answer:";
    if (!reply || reply->rfind(prefix, 0) != 0 || reply->back() != '\n') return std::nullopt;
    std::int64_t count = -1;
    const char* last = reply->data() + reply->size() - 1;
    const auto [end, error] = std::from_chars(reply->data() + prefix.size(), last, count);
    if (error != std::errc{} || end != last) return std::nullopt;
    return count;
}

TEST_F(HostileTest, FileChangedWhileBeingCounted) {
    // Large and stored (holes would be counted without being read), long
    // enough to count that the change lands while the server reads it.
    // Its size is its count of 'x'.
    constexpr std::int64_t size = 256 << 20;
    constexpr std::int64_t growth = 64 << 20;
    const std::vector<change_case> cases = {
        {"deleted", change::removed},
        {"truncated", change::truncated},
        {"grown", change::grown},
    };
    const auto big = dir.path / "big.bin";
    udp_client client;
    // One request with the change made while the server holds the file;
    // returns whether it still held it once the change was made.
    const auto change_while_counting = [&](const change_case& c) {
        EXPECT_TRUE(write_stored_file(big, size));
        EXPECT_TRUE(client.send(request("big.bin", 'x')));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Holes are counted without being read, so the reply may come first.
        while (!server->has_open(big) && !client.has_datagram_waiting() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200us);
        switch (c.how) {
        case change::removed: std::filesystem::remove(big); break;
        case change::truncated: std::filesystem::resize_file(big, 0); break;
        case change::grown: std::filesystem::resize_file(big, size + growth); break;
        }
        bool caught_counting = server->has_open(big) ||
                               server->has_open(big.string() + " (deleted)");
        const auto reply = client.receive(300s);
        const auto count = count_in(reply);
        // A truncation ends the count at once; a short count shows it landed
        // while the server was reading.
        if (c.how == change::truncated && count && *count < size) caught_counting = true;
        EXPECT_TRUE(count.has_value()) << c.what << ": the reply was "
                                       << (reply ? "\"" + *reply + "\"" : "none");
        if (count) {
            switch (c.how) {
            case change::removed: EXPECT_EQ(*count, size) << c.what; break;
            case change::truncated: EXPECT_LE(*count, size) << c.what; break;
            case change::grown: EXPECT_EQ(*count, size) << c.what << ": counted as opened"; break;
            }
            std::printf("%s while counting: %s, count %lld\n", c.what,
                        caught_counting ? "yes" : "no (already counted)",
                        static_cast<long long>(*count));
        }
        expect_still_serving(client, c.what);
        std::filesystem::remove(big);
        return caught_counting;
    };
    // A change that landed only after the count proves nothing: each case
    // has three tries to land while the server counts.
    std::string never_while_counting;
    for (const auto& c : cases) {
        bool caught = false;
        for (int attempt = 0; attempt < 3 && !caught && !HasFailure(); ++attempt)
            caught = change_while_counting(c);
        if (!caught) never_while_counting += std::string(" ") + c.what;
    }
    if (!HasFailure() && !never_while_counting.empty())
        GTEST_SKIP() << "the server had counted the file before it changed, three times, for:"
                     << never_while_counting;
}

TEST_F(HostileTest, ReplyThatCannotBeDelivered) {
    // Each client is gone before its reply is sent: the port is closed, and
    // loopback answers the reply with "port unreachable".
    for (int i = 0; i < 20; ++i) {
        udp_client gone;
        ASSERT_TRUE(gone.send(i % 2 ? control_request : request("nofile", 'e')));
    }
    udp_client client;
    expect_still_serving(client, "undeliverable replies");
    EXPECT_EQ(client.ask(request("nofile", 'e')), open_error("nofile"));
    // All 22 were served and their replies handed to the network; the log
    // of the last one may still be on its way.
    const auto served = [this] { return occurrences(server->log(), "-disconnect"); };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (served() < 22 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(served(), 22u) << server->log();
    EXPECT_EQ(server->log().find("Sent -1 "), std::string::npos) << server->log();
}

}  // namespace
