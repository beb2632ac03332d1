// Memory, the fatal stop and whole writes.
#include "drive.h"
#include "recorder.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Faults for write(): the library's calls reach this definition first. While
// a schedule is loaded for a descriptor, each entry is the next result
// (-EINTR for an interrupted call, n > 0 for a short write of at most n bytes,
// 0 for a write that reports nothing written); otherwise the real write runs.
namespace {
int fault_fd = -1;
std::deque<long> fault_schedule;
long write_calls = 0;
std::vector<size_t> write_requests;  // the byte count of each call
}  // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    using write_fn = ssize_t (*)(int, const void *, size_t);
    static auto real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    if (fd != fault_fd) return real(fd, buf, n);
    ++write_calls;
    write_requests.push_back(n);
    if (fault_schedule.empty()) return real(fd, buf, n);
    long next = fault_schedule.front();
    fault_schedule.pop_front();
    if (next < 0) {
        errno = static_cast<int>(-next);
        return -1;
    }
    return next == 0 ? 0 : real(fd, buf, std::min<size_t>(n, next));
}

namespace {

struct Pipe {
    int r = -1, w = -1;
    Pipe() { EXPECT_EQ(pipe(&r), 0); }
    ~Pipe() {
        close(r);
        close(w);
    }
    std::string drain() {
        close(w);
        w = -1;
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(r, buf, sizeof buf)) > 0;) out.append(buf, n);
        return out;
    }
};

void print_fatal(char *s) { fprintf(stderr, "fatal callback: %s\n", s); }

}  // namespace

TEST(Memory, ZeroSizeGivesDistinctUsableBlocks) {
    char *a = static_cast<char *>(fs_get(0));
    char *b = static_cast<char *>(fs_get(0));
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    a[0] = 'x';
    fs_resize(reinterpret_cast<void **>(&b), 0);  // 0 is served as 1, not freed
    ASSERT_NE(b, nullptr);
    b[0] = 'y';
    fs_give(reinterpret_cast<void **>(&a));
    fs_give(reinterpret_cast<void **>(&b));
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    fs_give(reinterpret_cast<void **>(&a));  // already null: nothing freed
    EXPECT_EQ(a, nullptr);
}

TEST(Memory, ResizeKeepsContentAndUpdatesOwner) {
    char *p = static_cast<char *>(fs_get(4));
    memcpy(p, "abc", 4);
    fs_resize(reinterpret_cast<void **>(&p), 1 << 20);
    EXPECT_STREQ(p, "abc");
    fs_give(reinterpret_cast<void **>(&p));
}

// The fatal stops: the callback sees the message, then the process aborts.
// The allocation failures are real: an address-space limit makes malloc fail.
TEST(MemoryDeath, FatalStopsReportThenAbort) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer cannot run under the address-space limit, and ends the "
                    "process on a 1 TiB request itself, before fatal runs";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mm_callback_table t{};
    t.fatal = print_fatal;
    auto limited = [](auto action) {
        rlimit lim{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &lim);
        action();
    };
    struct Case {
        const char *message;
        std::function<void()> action;
    } cases[] = {
        {"Out of memory", [&] { limited([] { fs_get(size_t(1) << 40); }); }},
        {"Can't resize memory",
         [&] {
             limited([] {
                 void *p = fs_get(16);
                 fs_resize(&p, size_t(1) << 40);
             });
         }},
        {"custom stop", [] { fatal(const_cast<char *>("custom stop")); }},
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                os2_cclient_link(&t);
                c.action();
                exit(0);
            },
            testing::KilledBySignal(SIGABRT), std::string("fatal callback: ") + c.message)
            << c.message;
    }
    // With no fatal callback the process aborts all the same, silently.
    EXPECT_EXIT(fatal(const_cast<char *>("unseen")), testing::KilledBySignal(SIGABRT), "^$");
}

TEST(SafeWrite, CountsOfZeroOrLessReturnUnchangedWithoutWriting) {
    Pipe p;
    fault_fd = p.w;
    char buf[] = "x";
    for (long count : {0L, -1L, -2147483647L}) {
        write_calls = 0;
        EXPECT_EQ(safe_write(p.w, buf, count), count);
        EXPECT_EQ(write_calls, 0);
    }
    fault_fd = -1;
}

// Interrupted and short writes go on from the first unwritten byte; a write
// that reports nothing written fails instead of looping; a real error stops.
TEST(SafeWrite, FaultSchedules) {
    struct Case {
        std::deque<long> schedule;
        long result;
        std::string written;
    } cases[] = {
        {{}, 10, "0123456789"},
        {{-EINTR, -EINTR}, 10, "0123456789"},
        {{3, -EINTR, 1, 2}, 10, "0123456789"},
        {{4, 0}, -1, "0123"},
        {{0}, -1, ""},
        {{2, -EIO}, -1, "01"},
        {{-ENOSPC}, -1, ""},
    };
    for (const auto &c : cases) {
        Pipe p;
        fault_fd = p.w;
        fault_schedule = c.schedule;
        char buf[] = "0123456789";
        EXPECT_EQ(safe_write(p.w, buf, 10), c.result);
        fault_fd = -1;
        EXPECT_EQ(p.drain(), c.written);
    }
}

// A real pipe that a slow reader drains while signals interrupt the writer:
// every byte arrives once and in order.
TEST(SafeWrite, SignalsDuringARealPipeWriteLoseNothing) {
    Pipe p;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: writes see EINTR
    itimerval tick{{0, 500}, {0, 500}};
    setitimer(ITIMER_REAL, &tick, nullptr);

    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    std::string got;
    std::thread reader([&] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        char buf[1000];
        for (ssize_t n; (n = read(p.r, buf, sizeof buf)) > 0;) got.append(buf, n);
    });
    long n = safe_write(p.w, data.data(), static_cast<long>(data.size()));
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    close(p.w);
    p.w = -1;
    reader.join();
    EXPECT_EQ(n, static_cast<long>(data.size()));
    EXPECT_TRUE(got == data);
}

// A failing write (file size limit) is reported as the write's negative
// result, after the bytes that fit.
TEST(SafeWrite, FileSizeLimitFailsTheWrite) {
    support::Drive drive;
    std::string path = drive.host("c:\\big");
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    std::string data(10000, 'm');
    errno = 0;
    EXPECT_EQ(safe_write(fd, data.data(), 10000), -1);
    EXPECT_EQ(errno, EFBIG);
    close(fd);
    EXPECT_EQ(drive.read("c:\\big").size(), 4096u);
}

// No single write asks for more than 2147483647 bytes (maxposint): a larger
// count goes out in several. /dev/null takes the bytes without reading them,
// so the buffer is address space that is never touched.
TEST(SafeWrite, OneWriteAsksForAtMostMaxPosInt) {
    const long count = 2147483647L + 4096;
    void *big = mmap(nullptr, count, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(big, MAP_FAILED);
    fault_fd = ::open("/dev/null", O_WRONLY);
    write_requests.clear();
    EXPECT_EQ(safe_write(fault_fd, static_cast<char *>(big), count), count);
    close(fault_fd);
    fault_fd = -1;
    munmap(big, count);
    ASSERT_GE(write_requests.size(), 2u);
    EXPECT_EQ(write_requests.front(), 2147483647u);
    for (size_t n : write_requests) EXPECT_LE(n, 2147483647u);
}
