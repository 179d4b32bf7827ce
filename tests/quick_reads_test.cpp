// Small cached files read on the serving thread: through io_uring and with
// plain system calls, the same files are read whole and the same left to the
// workers, and nothing but a stored regular file is ever opened for reading.
#include "quick_reads.h"
#include "linux/quick_reader.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <iterator>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct quick_case {
    std::string name;  // relative to the test's folder, or absolute
    bool read_whole;
    std::string content;  // expected when read whole
    // Left to the workers with what found it (the same file), rather than
    // by its name.
    bool handed_as_found = false;
    // Whether the kernel finds it without waiting depends on the kernel and
    // on what its cache holds at the moment: either is right, as long as it
    // is left to the workers.
    bool either_way = false;
};

// Whether the descriptor finds the file at path (the same inode).
bool finds_file(int fd, const std::string& path) {
    struct stat by_descriptor {}, by_name {};
    return ::fstat(fd, &by_descriptor) == 0 && ::stat(path.c_str(), &by_name) == 0 &&
           by_descriptor.st_dev == by_name.st_dev && by_descriptor.st_ino == by_name.st_ino;
}

// How the files are read, and where they are: a disk's file system (the
// system's temporary folder) and memory (tmpfs), which are read differently.
struct quick_setting {
    platform::quick_path path;
    const char* folder;
};

class QuickReadsTest : public ::testing::TestWithParam<quick_setting> {
protected:
    void SetUp() override {
        std::string pattern = std::string(GetParam().folder) + "/quick-reads-XXXXXX";
        if (!fs::is_directory(GetParam().folder)) GTEST_SKIP() << "no " << GetParam().folder;
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        const platform::quick_reader_start start =
            platform::start_quick_reader(GetParam().path == platform::quick_path::ring);
        ASSERT_NE(start.reader, nullptr);
        reader = start.reader;
        if (start.path == platform::quick_path::none)
            GTEST_SKIP() << "this kernel cannot look names up without waiting";
        if (start.path != GetParam().path) GTEST_SKIP() << "io_uring refused: " << start.ring_refusal;
    }
    void TearDown() override {
        platform::end_quick_reader(reader);
        if (!dir.empty()) fs::remove_all(dir);
    }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(dir / name, std::ios::binary) << content;
    }
    std::string path_of(const std::string& name) const {
        return name.empty() || name.starts_with("/") ? name : (dir / name).string();
    }

    // Reads the cases as one batch and checks each one's outcome.
    void expect_batch(const std::vector<quick_case>& cases) {
        ASSERT_LE(cases.size(), platform::quick_batch);
        std::vector<std::string> names;
        for (const quick_case& one : cases) names.push_back(path_of(one.name));
        std::vector<platform::quick_read> batch(cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) batch[i] = {names[i].c_str()};
        // Looked up once before, as a name asked again is: in the cache.
        platform::read_quickly(*reader, batch.data(), batch.size());
        close_batch(batch);
        platform::read_quickly(*reader, batch.data(), batch.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(batch[i].outcome == platform::quick_outcome::read_whole, cases[i].read_whole);
            if (cases[i].read_whole && batch[i].outcome == platform::quick_outcome::read_whole) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch[i].into), batch[i].length),
                          cases[i].content);
                // Where the kernel's copy runs at full speed.
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(batch[i].into) % 64, 0u);
            }
            if (!cases[i].either_way) {
                EXPECT_EQ(batch[i].found != platform::no_file, cases[i].handed_as_found);
            }
            if (batch[i].found != platform::no_file) {
                EXPECT_TRUE(finds_file(static_cast<int>(batch[i].found), names[i]));
            }
        }
        close_batch(batch);
    }

    // Closes the batch's descriptors: the reader's, and those handed on.
    void close_batch(std::vector<platform::quick_read>& batch) {
        platform::close_quick_reads(*reader);
        for (platform::quick_read& one : batch)
            if (one.found != platform::no_file)
                ::close(static_cast<int>(std::exchange(one.found, platform::no_file)));
    }

    fs::path dir;
    platform::quick_reader* reader = nullptr;
};

TEST_P(QuickReadsTest, ReadsSmallStoredFilesWholeAndLeavesTheRestToTheWorkers) {
    const std::string text = "one\r\ntwo\r\n\x1a after the end";
    const std::string room(platform::quick_read_room, 'r');
    write("text.txt", text);
    write("empty.txt", "");
    write("room.txt", room);
    write("beyond-room.txt", room + "x");
    fs::create_directory(dir / "folder");
    const int held = ::open(path_of("text.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // An empty name first: its lookup fails as it is submitted, and must not
    // hold up the rest of the batch.
    expect_batch({
        {"", false, ""},
        {"text.txt", true, text},
        {"empty.txt", true, ""},
        {"room.txt", true, room},
        {"beyond-room.txt", false, "", true},
        {"folder", false, "", true},
        {"no-such-file", false, ""},
        {"/dev/null", false, "", true},
        // Never read here: procfs and sysfs make their files up as they are
        // read. Their lookups check every step, so the kernel most often
        // refuses them without waiting, but it may find one whose steps it
        // has just checked: either way they are left to the workers.
        {"/proc/self/status", false, "", false, true},
        {"/sys/kernel/mm/transparent_hugepage/enabled", false, "", false, true},
        // Links of the process file system are never followed.
        {"/proc/self/fd/" + std::to_string(held), false, ""},
        {"/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held), false, ""},
        {"/proc/self/cwd/" + path_of("text.txt"), false, ""},
    });
    ::close(held);
}

// The files of a batch share the reader's room: once it is full, the rest
// are left to the workers, as found.
TEST_P(QuickReadsTest, FilesBeyondTheBatchsRoomAreLeftToTheWorkers) {
    const std::string room(platform::quick_read_room, 'r');
    std::vector<quick_case> cases;
    for (std::size_t i = 0; i < platform::quick_batch_room / platform::quick_read_room; ++i) {
        write("room-" + std::to_string(i) + ".txt", room);
        cases.push_back({"room-" + std::to_string(i) + ".txt", true, room});
    }
    write("text.txt", "abc");
    cases.push_back({"text.txt", false, "", true});
    expect_batch(cases);
}

// A FIFO opened for reading would release a writer waiting to open it: it
// is never opened, only found.
TEST_P(QuickReadsTest, NeverOpensAFifoForReading) {
    const std::string fifo = path_of("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Returns only once a reader opens the FIFO.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    expect_batch({{"fifo", false, "", true}, {"fifo", false, "", true}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the FIFO's writer was released";
    ::kill(writer, SIGKILL);
    ::waitpid(writer, &status, 0);
}

// A file another process holds a write lease on is not opened here: the
// open would wait until the lease is given up or broken (45 s by default).
TEST_P(QuickReadsTest, LeavesAFileUnderAnotherProcesssLeaseToTheWorkers) {
    write("leased.txt", "abc");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // A lease break is told with SIGIO, whose default ends the process.
        ::signal(SIGIO, SIG_IGN);
        const int fd = ::open(path_of("leased.txt").c_str(), O_RDWR);
        const char taken = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
        if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char taken = 'n';
    EXPECT_EQ(::read(ready[0], &taken, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (taken == 'y') {
        const auto asked = std::chrono::steady_clock::now();
        expect_batch({{"leased.txt", false, "", true}});
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    }
    int status = 0;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, &status, 0);
    if (taken != 'y') GTEST_SKIP() << "no write lease could be taken here (fs.leases-enable?)";
}

// Every descriptor of a batch is closed by close_quick_reads.
TEST_P(QuickReadsTest, ClosesEveryDescriptorItOpens) {
    write("text.txt", "abc");
    const auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = open_descriptors();
    expect_batch({{"text.txt", true, "abc"}, {"text.txt", true, "abc"}, {"/dev/null", false, "", true}});
    EXPECT_EQ(open_descriptors(), before);
}

// A read that gives less than the file's size (only its first pages in the
// cache, and the rest not read without waiting) is not the whole file: it
// is left to the workers, never counted short.
TEST_P(QuickReadsTest, APartlyCachedFileIsLeftToTheWorkers) {
    if (std::string_view(GetParam().folder) != "/tmp")
        GTEST_SKIP() << "files in memory are read whole";
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::string content(platform::quick_read_room, 'c');
    write("partly.txt", content);
    const std::string path = path_of("partly.txt");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Written to disk, dropped from the cache, then the first page read
    // back alone (no read-ahead).
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    char first[1];
    ASSERT_EQ(::pread(fd, first, 1, 0), 1);
    const std::size_t pages = content.size() / static_cast<std::size_t>(page);
    std::vector<unsigned char> resident(pages);
    void* mapped = ::mmap(nullptr, content.size(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_EQ(::mincore(mapped, content.size(), resident.data()), 0);
    ::munmap(mapped, content.size());
    ::close(fd);
    if ((resident.front() & 1) == 0 || (resident.back() & 1) != 0)
        GTEST_SKIP() << "the file's pages could not be cached in part here";

    std::vector<platform::quick_read> batch{{path.c_str()}};
    platform::read_quickly(*reader, batch.data(), batch.size());
    if (batch[0].outcome == platform::quick_outcome::read_whole) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch[0].into), batch[0].length), content)
            << "a short read was taken for the whole file";
    } else {
        EXPECT_NE(batch[0].found, platform::no_file);
    }
    close_batch(batch);
}

// The mount a path lies on, by the identifier the kernel never reuses
// (STATX_MNT_ID_UNIQUE); 0 when the kernel does not give it.
std::uint64_t unique_mount_of(const std::string& path) {
    constexpr unsigned mount_id_unique = 0x4000;
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, mount_id_unique, &info) != 0 ||
        (info.stx_mask & mount_id_unique) == 0)
        return 0;
    return info.stx_mnt_id;
}

struct mount_case {
    std::string name;
    std::uint64_t file_system;
};

std::vector<std::uint64_t> expected_mounts(const std::vector<mount_case>& cases) {
    std::vector<std::uint64_t> mounts;
    for (const mount_case& one : cases) mounts.push_back(one.file_system);
    return mounts;
}

// Each file left to the workers carries its file system: the mount of the
// file found (through a link too), or where the name is not found, of its
// deepest folder found; so that a file system that stops answering holds
// only its share of the workers.
TEST_P(QuickReadsTest, NamesTheFileSystemOfEachFileLeftToTheWorkers) {
    const std::uint64_t own = unique_mount_of(dir.string());
    if (own == 0) GTEST_SKIP() << "this kernel names no mount for ever (before 6.8)";
    // A large file in a folder on the other mount of the two, and a link to
    // it here.
    const char* other_folder = std::string_view(GetParam().folder) == "/tmp" ? "/dev/shm" : "/tmp";
    const std::uint64_t other = unique_mount_of(other_folder);
    if (other == own) GTEST_SKIP() << "/tmp and /dev/shm are one mount here";
    std::string elsewhere = std::string(other_folder) + "/quick-reads-XXXXXX";
    ASSERT_NE(::mkdtemp(elsewhere.data()), nullptr);
    const std::string room_and_more(platform::quick_read_room + 1, 'r');
    std::ofstream(elsewhere + "/large.txt", std::ios::binary) << room_and_more;
    fs::create_symlink(elsewhere + "/large.txt", dir / "link-elsewhere");
    // A link is followed without waiting only when its access time needs
    // no update (relatime: one later than its change): set an hour ahead.
    const timespec times[2] = {{::time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_of("link-elsewhere").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    write("large.txt", room_and_more);

    const std::vector<mount_case> cases = {
        {path_of("large.txt"), own},
        {path_of("link-elsewhere"), other},
        {path_of("no-such-file"), own},
        {path_of("no-such-folder/deeper/file"), own},
        {path_of("large.txt/not-a-folder"), own},
        {elsewhere + "/no-such-file", other},
        // Relative: in the working folder.
        {"no-such-file-in-the-working-folder", unique_mount_of(".")},
    };
    std::vector<platform::quick_read> batch(std::size(cases));
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = {cases[i].name.c_str()};
    // A lookup that may not wait fails whenever a mount anywhere on the
    // machine changes while it walks (the kernel's walk without locks is then
    // given up): each case has ten tries to give its file system.
    std::vector<std::uint64_t> given(batch.size());
    for (int round = 0; round < 10 && given != expected_mounts(cases); ++round) {
        platform::read_quickly(*reader, batch.data(), batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            EXPECT_EQ(batch[i].outcome, platform::quick_outcome::left_to_workers) << cases[i].name;
            if (given[i] != cases[i].file_system) given[i] = batch[i].file_system;
        }
        close_batch(batch);
    }
    for (std::size_t i = 0; i < batch.size(); ++i)
        EXPECT_EQ(given[i], cases[i].file_system) << cases[i].name;
    fs::remove_all(elsewhere);
}

// The kernel fails every io_uring_enter from here on, in this process: a
// seccomp filter, for the rest of the process. False when it cannot be
// installed.
bool fail_ring_calls() {
#if defined(__x86_64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Once a submission to the ring fails, the ring is given up for good: what
// it left behind (entries not taken, completions not reaped) could be taken
// by a later batch for its own. The later batches are read with plain
// system calls, whole. In a child process, whose filter goes with it.
// (A reap that fails is not reached here: the ring's operations complete
// while being submitted, so a reap finds their completions waiting.)
TEST_P(QuickReadsTest, AfterTheRingFailsLaterBatchesAreReadWithPlainCalls) {
    if (GetParam().path != platform::quick_path::ring) GTEST_SKIP() << "the ring's own case";
    write("text.txt", "abc");
    const std::string name = path_of("text.txt");
    const auto read_once = [&](std::string& content) {
        platform::quick_read one{name.c_str()};
        platform::read_quickly(*reader, &one, 1);
        const bool whole = one.outcome == platform::quick_outcome::read_whole;
        if (whole) content.assign(reinterpret_cast<const char*>(one.into), one.length);
        if (one.found != platform::no_file) ::close(static_cast<int>(one.found));
        platform::close_quick_reads(*reader);
        return whole;
    };
    std::string content;
    ASSERT_TRUE(read_once(content));  // through the ring, its name now cached
    EXPECT_EXIT(
        {
            if (!fail_ring_calls()) std::_Exit(2);
            std::string later;
            read_once(later);  // the ring fails under it: given up
            const bool whole = read_once(later) && read_once(later) && later == "abc";
            std::_Exit(whole ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A reader is made by one thread and serves another (each serving thread's
// is made at start, on the main thread): the ring takes the thread that
// reads through it for its single issuer, rather than refusing it and
// leaving every read to plain calls.
TEST_P(QuickReadsTest, ARingMadeOnOneThreadReadsForTheThreadThatUsesIt) {
    if (GetParam().path != platform::quick_path::ring) GTEST_SKIP() << "the ring's own case";
    write("text.txt", "abc");
    const std::string name = path_of("text.txt");
    std::string content;
    std::thread serving([&] {
        for (int i = 0; i < 2; ++i) {
            platform::quick_read one{name.c_str()};
            platform::read_quickly(*reader, &one, 1);
            if (one.outcome == platform::quick_outcome::read_whole)
                content.assign(reinterpret_cast<const char*>(one.into), one.length);
            if (one.found != platform::no_file) ::close(static_cast<int>(one.found));
            platform::close_quick_reads(*reader);
        }
    });
    serving.join();
    EXPECT_EQ(content, "abc");
    EXPECT_EQ(reader->path, platform::quick_path::ring) << "the ring refused the thread that read";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, QuickReadsTest,
    ::testing::Values(quick_setting{platform::quick_path::ring, "/tmp"},
                      quick_setting{platform::quick_path::plain_calls, "/tmp"},
                      quick_setting{platform::quick_path::ring, "/dev/shm"},
                      quick_setting{platform::quick_path::plain_calls, "/dev/shm"}),
    [](const auto& setting) {
        return std::string(setting.param.path == platform::quick_path::ring ? "Ring" : "PlainCalls") +
               (std::string_view(setting.param.folder) == "/tmp" ? "OnDisk" : "InMemory");
    });

}  // namespace
