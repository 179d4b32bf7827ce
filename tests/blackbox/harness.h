// Helpers for black-box tests: a private network namespace, the server as a
// child process with its log on a pipe, and a UDP client on loopback.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace blackbox {

using namespace std::chrono_literals;

// Moves this process into a new network namespace with only loopback up
// (and a user namespace when not root). Returns false if that is not allowed.
// The main of the test programs (harness_main.cpp) calls it before any test.
bool enter_private_network();
// Whether enter_private_network succeeded: tests that send datagrams skip
// when it did not.
bool in_private_network();

// Whether IPv6 works in the private network: ::1 is on its loopback.
bool has_ipv6();
// Puts the IPv6 address on the private network's loopback (as a second
// address beside ::1); true when it is there.
bool add_loopback_address(const char* ipv6_address);
// Routes IPv6 multicast (ff00::/8) through the loopback as local
// deliveries, so that a datagram sent to a group every interface has joined
// (ff02::1, ff01::1) reaches the sockets bound to :: here; true when done.
bool route_multicast_to_loopback();

// Moves this process, once, into a private mount namespace of its own, whose
// mounts go with it and do not reach the rest of the system; the programs it
// starts afterwards share it. Returns false if that is not allowed.
bool enter_private_mounts();

// Moves this process, once, into a private mount namespace as well, and
// mounts files of dir over /etc/resolv.conf, /etc/hosts and
// /etc/nsswitch.conf, holding the given texts; the servers started after it
// resolve names with them. Returns false if that is not allowed.
bool use_name_service(const std::filesystem::path& dir, std::string_view resolv_conf,
                      std::string_view hosts, std::string_view nsswitch_conf);

// Whether the server under test is the Windows build run under Wine
// (CHARCOUNT_TARGET=windows).
bool testing_windows_build();

// The line end the server's log uses: "\n", or "\r\n" for the Windows build
// (CHARCOUNT_LOG_EOL=crlf).
const std::string& log_eol();
// text with every "\n" written as the log's line end.
std::string log_text(std::string_view text);

// A directory of its own under the system's temporary directory, removed when
// the object goes.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::filesystem::path path;
    void write(const std::string& name, std::string_view content) const;
};

// The server under test, started in a working directory with its standard
// output on a pipe. The command is CHARCOUNT_SERVER (words split at blanks,
// e.g. "wine /path/charcount-server.exe"), or the binary that was built,
// followed by arguments; launcher's words, if any, come first (a program
// that runs the rest, such as without_openat2()), and before them those of
// without_io_uring() when CHARCOUNT_FILE_READS=plain. The descriptors given
// as handed_over become the process's descriptors 3 on, in their order, as
// a service manager hands sockets over; nothing else of this process's is
// passed on.
class server_process {
public:
    // A command given replaces the server's (CHARCOUNT_SERVER or the built
    // binary).
    explicit server_process(const std::filesystem::path& working_dir,
                            const std::vector<std::string>& arguments = {},
                            const std::vector<std::string>& launcher = {},
                            const std::vector<int>& handed_over = {},
                            const std::vector<std::string>& command = {});
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    // Waits until the banner and the start-up flush are in the log, i.e. the
    // socket is bound, or the process has ended.
    bool wait_until_serving(std::chrono::milliseconds timeout = 20s);
    // Waits until the log contains text; returns whether it does.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 10s);
    // Everything logged so far (reads what the pipe holds now).
    const std::string& log();
    // What has been logged since the last call, forgotten once returned: for
    // runs too long to keep their whole log.
    std::string take_log();
    // Whether the process has file open for reading right now: a descriptor
    // that has only found it (O_PATH) does not count.
    bool has_open(const std::filesystem::path& file) const;
    // Waits for the process to end and returns its exit status (0-255), or
    // nullopt when it did not end in time.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 20s);
    void send_signal(int signal_number);
    // Stops reading the log: the server's next writes find no reader.
    void close_log();
    pid_t pid() const { return pid_; }

private:
    // Reads what the log pipe holds, waiting up to wait for the first bytes.
    void read_available(std::chrono::milliseconds wait);
    pid_t pid_ = -1;
    int log_fd_ = -1;
    std::string log_;
    std::optional<int> status_;
};

// A test's own directory and the server serving it.
struct server_in_dir {
    temp_dir dir;
    std::optional<server_process> server;
    // Words that start() puts before the server's command.
    std::vector<std::string> launcher;
    // Descriptors that start() hands over as the server's descriptors 3 on.
    std::vector<int> handed_over;
    // The server's command, when not the usual one (e.g. server_copy_in()).
    std::vector<std::string> command;
    // Starts a server in dir (ending one already running) and waits until it
    // serves; a failure to start is a test failure.
    server_process& start(const std::vector<std::string>& arguments = {});
};

// The fixture of the black-box tests: a test skips when this process has no
// private network namespace, and finds text.txt in its directory, holding
// three 'e' and three line feeds (written as CR LF).
class private_network_test : public ::testing::Test, protected server_in_dir {
protected:
    void SetUp() override;
};

// A UDP socket bound to a loopback address (any port, or the one given) that
// talks to the server at 127.0.0.1:666, or for an IPv6 address (one with a
// colon) at [::1]:666.
class udp_client {
public:
    explicit udp_client(const char* local_address = "127.0.0.1", std::uint16_t local_port = 0);
    ~udp_client();
    udp_client(const udp_client&) = delete;
    udp_client& operator=(const udp_client&) = delete;

    bool send(std::string_view datagram) const;
    // Sends to a server at another address (of the client's family) or port.
    bool send_to(std::string_view datagram, const char* server_address,
                 std::uint16_t server_port) const;
    // The next datagram, or nullopt after timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s) const;
    // send, then receive.
    std::optional<std::string> ask(std::string_view datagram,
                                   std::chrono::milliseconds timeout = 10s) const;
    // Whether a datagram is waiting to be received, without waiting.
    bool has_datagram_waiting() const;
    // The port it is bound to; 0 when the bind failed and nothing was sent.
    std::uint16_t port() const;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The command of a program under test: the environment variable's words
// (split at blanks, e.g. "wine /path/program.exe"), or built_path when the
// variable is unset or empty.
std::vector<std::string> command_words(const char* variable, const char* built_path);

// The server's command with the built binary copied into dir, for a test that
// runs it as another user (nobody): the build lies wherever the clone does,
// maybe in a folder that only its owner may enter. A CHARCOUNT_SERVER command
// is returned as it is.
std::vector<std::string> server_copy_in(const std::filesystem::path& dir);

// The words that run a command with the openat2 system call refused, as on a
// kernel older than 5.6 (ENOSYS), or with the error named (e.g. "EPERM", as
// some container seccomp profiles refuse it): the refuse_calls wrapper, as a
// server_process launcher. Empty where the wrapper is not built (it knows
// x86-64 and arm64 only).
std::vector<std::string> without_openat2(std::string_view error_name = "ENOSYS");
// The same with io_uring refused (io_uring_setup), as where it is turned
// off (EPERM) or unknown (ENOSYS). With CHARCOUNT_FILE_READS=plain in the
// environment, every server_process of a Linux run starts this way, so
// that the whole suite runs on the server's plain file reads too.
std::vector<std::string> without_io_uring(std::string_view error_name = "EPERM");
// The same with setpriority refused, as a sandbox may refuse a thread its
// lower priority.
std::vector<std::string> without_setpriority(std::string_view error_name = "EPERM");

// The host text the server should log for a sender (IPv4 or IPv6): its
// reverse name, or "Unknown host".
std::string host_text_for(const char* address);

// How the log shows a sender: "127.0.0.1:40312", or for IPv6
// "[::1]:40312" (the address as given: write it in its shortest form).
std::string sender_text(std::string_view address, std::uint16_t port);

// How many times word occurs in text (overlapping ones included).
std::size_t occurrences(std::string_view text, std::string_view word);

// Writes a file of size bytes of 'x', all stored (no holes), readable by
// every user; true when it was written whole.
bool write_stored_file(const std::filesystem::path& path, std::int64_t size);

// The request layout: name, blank, character, line feed.
std::string request(std::string_view name, char symbol);

// The reply to a request whose file does not open: the error text with the
// name as sent, cut to the 237 bytes such a reply carries.
std::string open_error(std::string_view name);

// Whether this process is root of the whole machine, not only of a user
// namespace of its own (false for the Windows build, which has no root to
// give up): a server started so drops to nobody.
bool really_root();

// A figure of a process's /proc/<pid>/status ("Threads", "VmRSS" in kB), or
// -1.
long status_figure(pid_t pid, const std::string& field);

// A file descriptor closed when it goes.
struct descriptor {
    int fd = -1;
    ~descriptor();
};

}  // namespace blackbox
