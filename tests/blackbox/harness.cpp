/*
 * Runs the server under test as a child process and exchanges UDP datagrams with it, inside
 * namespaces that keep the tests' network and mounts apart from the host's. The private network is
 * entered first, and fixtures skip their tests where that failed. Starting a server joins
 * launcher, server command and arguments into one command line, forks, and leaves the child's
 * output on a non-blocking pipe. What is read from that pipe gathers in log_, which the waits for
 * a text or for the exit keep filling until their deadline. Clients are plain sockets on the
 * loopback, independent of the process object. Environment variables choose the server, its
 * wrapper and its line ends.
 */
#include "harness.h"

#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
// After netinet/in.h, which it defers to for the address itself.
#include <linux/ipv6.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#ifndef CHARCOUNT_SERVER_PATH
#error "CHARCOUNT_SERVER_PATH must name the server binary"
#endif
#ifndef CHARCOUNT_REFUSE_CALLS_PATH
#error "CHARCOUNT_REFUSE_CALLS_PATH must name the refuse_calls wrapper, or be empty"
#endif

namespace blackbox {

namespace {

// The stream is closed before its state is read: the text may sit in the buffer until then, and
// only the write itself shows whether the kernel took it.
bool write_proc_file(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.close();
    return !file.fail();
}

bool bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

}  // namespace

// The variable's text is split at white space, without regard to quotes: "valgrind -q ./server"
// gives three words. A variable set to nothing counts as unset.
std::vector<std::string> command_words(const char* variable, const char* built_path) {
    std::vector<std::string> words;
    if (const char* command = std::getenv(variable); command && *command) {
        std::istringstream in(command);
        for (std::string word; in >> word;) words.push_back(word);
    } else {
        words.emplace_back(built_path);
    }
    return words;
}

// A command from the environment is returned as it is and nothing is copied, since its words may
// name a launcher rather than one binary.
std::vector<std::string> server_copy_in(const std::filesystem::path& dir) {
    if (const char* command = std::getenv("CHARCOUNT_SERVER"); command && *command)
        return command_words("CHARCOUNT_SERVER", CHARCOUNT_SERVER_PATH);
    const auto copy = dir / "charcount-server";
    std::error_code failed;
    std::filesystem::copy_file(CHARCOUNT_SERVER_PATH, copy,
                               std::filesystem::copy_options::overwrite_existing, failed);
    // Skipped after a failed copy, so that the copy's own error is still there for the message.
    if (!failed) std::filesystem::permissions(copy, std::filesystem::perms(0755), failed);
    EXPECT_FALSE(failed) << "cannot copy the server into " << dir << ": " << failed.message();
    return {copy.string()};
}

namespace {

// Set by enter_private_network and read by the fixtures' SetUp, which skips while it is false.
bool entered_private_network = false;

// A privileged process gets the network namespace directly. Any other needs a user namespace along
// with it, in which it counts as root and may configure the loopback.
bool enter_new_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Read before the unshare: in a new user namespace without a map, both ids would read as
        // the overflow id.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        // An unprivileged process may write gid_map only after setgroups is denied, so this comes
        // first. Its result is not looked at: a refusal that matters shows in the gid_map write.
        write_proc_file("/proc/self/setgroups", "deny");
        // Each map holds one id, as inside, outside, count: "0 1000 1" makes user 1000 outside
        // appear as root inside.
        if (!write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    return bring_loopback_up();
}

}  // namespace

bool enter_private_network() {
    entered_private_network = enter_new_network();
    return entered_private_network;
}

bool in_private_network() { return entered_private_network; }

// Binding to ::1 asks more than opening the socket does: the address must exist on the loopback
// too. Port 0 lets the kernel choose, so no port in use can spoil the answer.
bool has_ipv6() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    ::close(fd);
    return bound;
}

// The prefix of 128 bits adds this single address. One that is already there counts as added, so
// tests may ask for it repeatedly; text that is no IPv6 address gives false before the kernel is
// asked.
bool add_loopback_address(const char* ipv6_address) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    in6_ifreq request{};
    request.ifr6_prefixlen = 128;
    request.ifr6_ifindex = static_cast<int>(::if_nametoindex("lo"));
    bool added = ::inet_pton(AF_INET6, ipv6_address, &request.ifr6_addr) == 1 &&
                 (::ioctl(fd, SIOCSIFADDR, &request) == 0 || errno == EEXIST);
    ::close(fd);
    return added;
}

bool route_multicast_to_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A multicast route through the loopback would be made a rejecting one;
    // a local one delivers to this host's sockets, which is all a test needs.
    in6_rtmsg route{};
    ::inet_pton(AF_INET6, "ff00::", &route.rtmsg_dst);
    // The first 8 bits, ff, cover the whole of IPv6 multicast.
    route.rtmsg_dst_len = 8;
    route.rtmsg_type = RTN_LOCAL;
    route.rtmsg_flags = RTF_UP | RTF_LOCAL;
    route.rtmsg_metric = 1;
    route.rtmsg_ifindex = static_cast<int>(::if_nametoindex("lo"));
    // A route left by an earlier call is as good as a new one.
    const bool routed = ::ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST;
    ::close(fd);
    return routed;
}

// Done once for the process: later calls give the first result, be it success or failure. Mounts
// are made private because a new namespace may still share their propagation with the old one, and
// a mount made here would then appear on the host.
bool enter_private_mounts() {
    static const bool own_mounts =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own_mounts;
}

// Each text is written to a file in dir, which is then bound over the system's own. Only this
// process's mount namespace, and so the servers started from it, sees the replacement.
bool use_name_service(const std::filesystem::path& dir, std::string_view resolv_conf,
                      std::string_view hosts, std::string_view nsswitch_conf) {
    // True once all three files have been replaced, so that the next call first takes those mounts
    // away instead of stacking new ones on them.
    static bool mounted = false;
    if (!enter_private_mounts()) return false;
    const std::pair<const char*, std::string_view> files[] = {
        {"/etc/resolv.conf", resolv_conf},
        {"/etc/hosts", hosts},
        {"/etc/nsswitch.conf", nsswitch_conf}};
    for (const auto& [target, text] : files) {
        const auto source = dir / std::filesystem::path(target).filename();
        std::ofstream(source, std::ios::binary) << text;
        // An earlier test's files go first: their directory may be gone.
        if (mounted) ::umount2(target, MNT_DETACH);
        // A bind mount needs its target to exist, so a system without one of these files gives
        // false here.
        if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return false;
    }
    mounted = true;
    return true;
}

bool testing_windows_build() {
    const char* target = std::getenv("CHARCOUNT_TARGET");
    return target != nullptr && std::string_view(target) == "windows";
}

// The variable is read at the first call only; changing it later in the same process has no
// effect.
const std::string& log_eol() {
    static const std::string eol = [] {
        const char* setting = std::getenv("CHARCOUNT_LOG_EOL");
        return std::string(setting && std::string_view(setting) == "crlf" ? "\r\n" : "\n");
    }();
    return eol;
}

// Turns expected text into what the log holds: with crlf set, "a\nb\n" becomes "a\r\nb\r\n".
std::string log_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += log_eol();
        else
            out += c;
    }
    return out;
}

temp_dir::temp_dir() {
    std::random_device random;
    for (;;) {
        path = std::filesystem::temp_directory_path() /
               ("charcount-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        // False means that a directory of this name was there already: another number is drawn, so
        // two tests don't share one. Other errors throw.
        if (std::filesystem::create_directory(path)) break;
    }
    // Open to every user whatever the umask: a server started as root serves
    // as an unprivileged user.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// Errors are swallowed because an exception leaving a destructor would end the test program.
temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Replaces a file of the same name. Binary mode and the explicit permissions keep the bytes as
// given and the file readable by other users, whatever the umask.
void temp_dir::write(const std::string& name, std::string_view content) const {
    std::ofstream file(path / name, std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    std::error_code ignored;
    std::filesystem::permissions(path / name, std::filesystem::perms(0644), ignored);
}

// The words run from the outside in: the wrapper that refuses io_uring, if asked for, then
// launcher, server command and arguments. Each launcher is expected to run the words after it.
server_process::server_process(const std::filesystem::path& working_dir,
                               const std::vector<std::string>& arguments,
                               const std::vector<std::string>& launcher,
                               const std::vector<int>& handed_over,
                               const std::vector<std::string>& command) {
    int pipe_fds[2];
    // Both ends close on exec, while the copy that dup2 puts on standard output does not carry the
    // flag, so the server keeps only that one.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> words;
    const char* reads = std::getenv("CHARCOUNT_FILE_READS");
    if (reads != nullptr && std::string_view(reads) == "plain" && !testing_windows_build())
        words = without_io_uring();
    words.insert(words.end(), launcher.begin(), launcher.end());
    const auto server_words =
        command.empty() ? command_words("CHARCOUNT_SERVER", CHARCOUNT_SERVER_PATH) : command;
    words.insert(words.end(), server_words.begin(), server_words.end());
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into words, which must not change from here to the exec. The list is
    // made before the fork because the child may not allocate.
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    pid_ = ::fork();
    // The child leads a process group of its own, so that the destructor's signals to -pid_ also
    // reach what a launcher has started.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        // If standard input was closed in the test process, open returns 0 itself; closing it then
        // would undo the redirection.
        if (null_fd > STDIN_FILENO) ::close(null_fd);
        // The server starts with standard input, output and error only (and
        // the descriptors handed over, as 3 on), not with whatever this test
        // process happens to hold. Each is first copied above the numbers it
        // goes to, so that none is overwritten before it is moved.
        constexpr int first_handed_over = STDERR_FILENO + 1;
        // With two descriptors this is 3 + 2 = 5: the copies land on 5 or above, dup2 places them
        // on 3 and 4, and all from 5 up is closed.
        const int beyond_handed_over = first_handed_over + static_cast<int>(handed_over.size());
        // (Nothing is allocated here, between fork and exec.)
        int copies[64];
        // More descriptors than copies has room for end the child with 127, the same status as a
        // command that cannot be run.
        if (handed_over.size() > std::size(copies)) ::_exit(127);
        for (std::size_t i = 0; i < handed_over.size(); ++i)
            copies[i] = ::fcntl(handed_over[i], F_DUPFD, beyond_handed_over);
        for (std::size_t i = 0; i < handed_over.size(); ++i)
            ::dup2(copies[i], first_handed_over + static_cast<int>(i));
        ::close_range(static_cast<unsigned>(beyond_handed_over), ~0U, 0);
        // Changed before the exec, so a command given as a relative path is looked up from
        // working_dir.
        if (::chdir(working_dir.c_str()) != 0) ::_exit(127);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's writing end is closed by now; left open, it would keep reads from ever meeting
    // the end of the pipe.
    log_fd_ = pipe_fds[0];
    ::fcntl(log_fd_, F_SETFL, O_NONBLOCK);
}

// Once status_ is set the process has been reaped and its number may belong to another, so nothing
// is signalled then.
server_process::~server_process() {
    if (pid_ > 0 && !status_) {
        // A polite end first, so that a server run under a checker such as
        // valgrind gets to write its final report; then a certain one.
        ::kill(-pid_, SIGTERM);
        // An exit within these 10 s sets status_, which skips the kill below.
        wait_for_exit(10s);
    }
    // The process is signalled by its own number too: if it has not yet reached setpgid, the group
    // does not exist and the first kill finds nothing.
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (log_fd_ >= 0) ::close(log_fd_);
}

// Waits up to wait for the first bytes only, then takes whatever the pipe holds without waiting
// further.
void server_process::read_available(std::chrono::milliseconds wait) {
    // After close_log the descriptor is -1, which poll passes over: the call waits out its time
    // and reads nothing.
    pollfd ready{log_fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(log_fd_, chunk, sizeof chunk);
        // 0 is the end of the pipe; -1 is mostly the empty non-blocking pipe. Either way there is
        // nothing more for now.
        if (got <= 0) break;
        log_.append(chunk, static_cast<std::size_t>(got));
    }
}

// Searches all the log gathered since the start or the last take_log, so a text logged before the
// call is found at once.
bool server_process::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        read_available(20ms);
        // A server that has ended writes no more: one last read settles the answer without waiting
        // for the deadline.
        if (status_ || (log_.find(text) == std::string::npos && wait_for_exit(0ms))) {
            read_available(0ms);
            return log_.find(text) != std::string::npos;
        }
    }
    return true;
}

bool server_process::wait_until_serving(std::chrono::milliseconds timeout) {
    if (!wait_for_log(log_text("UDP DEMO Server\n"), timeout)) return false;
    // Under Wine a datagram that arrives between the bind and the server's
    // first receive does not wake that receive: give it time to start.
    if (testing_windows_build()) std::this_thread::sleep_for(500ms);
    // A server that logged its opening line and then ended does not count as serving.
    return !wait_for_exit(0ms);
}

// With the reading end gone, the server's next write to its log fails. The -1 keeps the destructor
// from closing the number again.
void server_process::close_log() {
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
}

// The reference is to the growing log itself: a later call or wait may change what it shows, so
// copy it to compare two moments.
const std::string& server_process::log() {
    read_available(0ms);
    return log_;
}

// Leaves the log empty, so that later waits and counts see only what comes after this call.
std::string server_process::take_log() {
    read_available(0ms);
    std::string taken;
    taken.swap(log_);
    return taken;
}

// Compares link targets as text, so file must be the absolute path with no symbolic links in it.
// Descriptors opened with O_PATH don't count, as they cannot read. A process already gone gives
// false.
bool server_process::has_open(const std::filesystem::path& file) const {
    std::error_code error;
    const auto process = "/proc/" + std::to_string(pid_);
    for (const auto& entry : std::filesystem::directory_iterator(process + "/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) != file) continue;
        // The descriptor's open flags, in octal, on the "flags:" line.
        std::ifstream info(process + "/fdinfo/" + entry.path().filename().string());
        std::string word;
        unsigned long flags = 0;
        while (info >> word)
            if (word == "flags:" && info >> std::oct >> flags) break;
        // The stream has failed if no "flags:" line was read, as when the descriptor was closed in
        // the meantime; such an entry is passed over.
        if (info && (flags & O_PATH) == 0) return true;
    }
    return false;
}

// The status is kept, since a process can be reaped only once: later calls return the same value
// at once.
std::optional<int> server_process::wait_for_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            // A death by signal is told as shells do: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            // Let the log's last bytes in before the caller reads it.
            read_available(0ms);
            return status_;
        }
        // Checked after waitpid, so a timeout of 0 ms still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Reaches the started process alone, not its group; a launcher that stays in front of the server
// is what receives it.
void server_process::send_signal(int signal_number) { ::kill(pid_, signal_number); }

server_process& server_in_dir::start(const std::vector<std::string>& arguments) {
    // The former server is ended and reaped before the next one starts, as clients address one
    // fixed port. References from an earlier start are no longer valid.
    server.reset();
    server.emplace(dir.path, arguments, launcher, handed_over, command);
    // A failure is recorded but does not stop the test, and the reference is returned all the
    // same.
    EXPECT_TRUE(server->wait_until_serving()) << server->log();
    return *server;
}

// The skip leaves only this function: a derived SetUp that calls it must check IsSkipped before
// going on.
void private_network_test::SetUp() {
    if (!in_private_network()) GTEST_SKIP() << "no private network namespace here";
    // 17 bytes, with three 'e': one in "one", two in "three".
    dir.write("text.txt", "one\r\ntwo\r\nthree\r\n");
}

namespace {

// address (IPv4 or IPv6 text) and port as a socket address; its length.
socklen_t socket_address(const char* address, std::uint16_t port, sockaddr_storage& into) {
    into = {};
    // Only IPv6 text holds a colon.
    if (std::strchr(address, ':') != nullptr) {
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &six.sin6_addr);
        std::memcpy(&into, &six, sizeof six);
        // The length of the family's own structure, not of the storage, is what bind and sendto
        // are to be given.
        return sizeof six;
    }
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &four.sin_addr);
    std::memcpy(&into, &four, sizeof four);
    return sizeof four;
}

}  // namespace

// The socket's family follows the address text. With local_port 0 the kernel picks a free port,
// which port() then tells.
udp_client::udp_client(const char* local_address, std::uint16_t local_port) {
    sockaddr_storage local;
    const socklen_t length = socket_address(local_address, local_port, local);
    fd_ = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length);
}

udp_client::~udp_client() {
    if (fd_ >= 0) ::close(fd_);
}

bool udp_client::send(std::string_view datagram) const {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    // The server's loopback address must be of the socket's own family.
    return send_to(datagram, local.ss_family == AF_INET6 ? "::1" : "127.0.0.1", wire::server_port);
}

bool udp_client::send_to(std::string_view datagram, const char* server_address,
                         std::uint16_t server_port) const {
    sockaddr_storage server;
    const socklen_t length = socket_address(server_address, server_port, server);
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&server),
                    length) == static_cast<ssize_t>(datagram.size());
}

// No datagram in time and a failed receive both give nullopt; an empty datagram gives an empty
// string.
std::optional<std::string> udp_client::receive(std::chrono::milliseconds timeout) const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload (65507 bytes at most over IPv4), so no reply is cut short.
    std::string datagram(65536, '\0');
    const ssize_t got = ::recv(fd_, datagram.data(), datagram.size(), 0);
    if (got < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(got));
    return datagram;
}

// Takes the first datagram to arrive, whichever request it answers. After an ask that timed out, a
// late reply could be taken for the next one's, so use a new client then.
std::optional<std::string> udp_client::ask(std::string_view datagram,
                                           std::chrono::milliseconds timeout) const {
    if (!send(datagram)) return std::nullopt;
    return receive(timeout);
}

// Only looks: the datagram stays in the socket for receive.
bool udp_client::has_datagram_waiting() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
}

std::uint16_t udp_client::port() const {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
    // The port lies at the same place in both families' structures.
    sockaddr_in four;
    std::memcpy(&four, &local, sizeof four);
    return ntohs(four.sin_port);
}

namespace {

// The refuse_calls wrapper's words that refuse call with the error named.
std::vector<std::string> refusing(std::string_view call, std::string_view error_name) {
    const std::string wrapper = CHARCOUNT_REFUSE_CALLS_PATH;
    // No words means that the wrapper was not built; callers test for that and skip, as an empty
    // launcher would run the server with the call still allowed.
    if (wrapper.empty()) return {};
    // For example the wrapper, "--errno=ENOSYS" and "--call=openat2"; the command to run goes
    // after them.
    return {wrapper, "--errno=" + std::string(error_name), "--call=" + std::string(call)};
}

}  // namespace

std::vector<std::string> without_openat2(std::string_view error_name) {
    return refusing("openat2", error_name);
}

std::vector<std::string> without_io_uring(std::string_view error_name) {
    return refusing("io_uring_setup", error_name);
}

std::vector<std::string> without_setpriority(std::string_view error_name) {
    return refusing("setpriority", error_name);
}

// NI_NAMEREQD makes the lookup fail for an address without a name, where it would otherwise return
// the address as text.
std::string host_text_for(const char* address) {
    sockaddr_storage peer;
    const socklen_t length = socket_address(address, 0, peer);
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return "Unknown host";
    return host;
}

std::string sender_text(std::string_view address, std::uint16_t port) {
    const bool ipv6 = address.find(':') != std::string_view::npos;
    return (ipv6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" +
           std::to_string(port);
}

// The search resumes one character further on, so overlapping finds count: "aa" occurs twice in
// "aaa".
std::size_t occurrences(std::string_view text, std::string_view word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// Writes real bytes rather than a hole, in blocks of 1 MiB, so size is to be a multiple of that: 1
// << 20 takes one write. A short write ends the loop and gives false.
bool write_stored_file(const std::filesystem::path& path, std::int64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The mode given to open is trimmed by the umask and ignored for an existing file.
    bool whole = ::fchmod(fd, 0644) == 0;
    const std::vector<char> block(1 << 20, 'x');
    for (std::int64_t written = 0; whole && written < size; written += std::ssize(block))
        whole = ::write(fd, block.data(), block.size()) == std::ssize(block);
    ::close(fd);
    return whole;
}

// The colon keeps a field from matching a longer name. For "Threads:\t12" stol skips the tab and
// gives 12; a unit after the number is left unread. -1 stands for a missing field or process.
long status_figure(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

descriptor::~descriptor() {
    if (fd >= 0) ::close(fd);
}

// Being user 0 is not enough, since enter_new_network may have made an ordinary user root in its
// own namespace. There the map reads like "0 1000 1"; the host's maps 0 to 0 over all 4294967295
// ids. An unreadable map leaves count at 0 and gives false.
bool really_root() {
    if (testing_windows_build()) return false;
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    return ::geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295UL;
}

// The reply expected for a file that cannot be opened. The name is cut at 237 bytes: one of 300
// loses its last 63, a shorter one appears whole.
std::string open_error(std::string_view name) {
    constexpr std::size_t longest_name_replied = 237;
    return std::string(wire::open_error_prefix) + std::string(name.substr(0, longest_name_replied)) +
           std::string(wire::open_error_suffix) + "\n";
}

// request("text.txt", 'e') gives "text.txt e\n".
std::string request(std::string_view name, char symbol) {
    std::string datagram(name);
    datagram += ' ';
    datagram += symbol;
    datagram += '\n';
    return datagram;
}

}  // namespace blackbox
