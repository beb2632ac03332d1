// The syslog client, datagram by datagram: a receiver bound where
// "\socket\syslog" lands on the host takes what the client sends. Each case
// runs its calls in a child process, so that it starts from the state at load.
//
// Built twice: against the shared library, which exports only openlog and
// syslog (a program calling closelog or setlogmask reaches the C library's),
// and with the client's module linked in whole (LOG_CONTROL), for the cases
// that need closelog and setlogmask.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

// Before c-client's headers, which define T and NIL as macros.
#include "drive.h"
#include "process.h"
#include "syslog.h"

#include "os2port.h"

namespace {

class Syslog : public ::testing::Test {
protected:
    void SetUp() override { drive_.make_dirs("c:\\socket"); }
    void TearDown() override { finish(); }

    // The daemon's side: a datagram socket at the mapped path.
    void listen() { rx_.emplace(drive_.host("c:\\socket\\syslog")); }

    // Runs body in a child with a fresh library state; its standard error
    // is kept. The body's result is the child's exit status.
    void run(std::function<int()> body) {
        support::ChildOptions options;
        options.capture = true;
        child_.emplace([body]() -> std::string { _exit(body()); }, options);
    }
    pid_t child_pid() const { return child_ ? child_->pid() : -1; }

    // The next datagram, whole.
    std::string next() { return rx_->next(); }

    // The child's exit status, after at most a few seconds.
    int finish() {
        if (!child_) return -1;
        support::ChildResult r = child_->wait();
        child_.reset();
        stderr_ = r.err;
        return r.status;
    }

    std::string stderr_text() { return stderr_; }

    support::Drive drive_;
    std::optional<support::SyslogReceiver> rx_;
    std::optional<support::InChild> child_;
    std::string stderr_;
};

TEST_F(Syslog, FirstMessageWithoutOpenlog) {
    listen();
    run([] {
        syslog(6, "Hello");
        return 0;
    });
    const std::string d = next();
    EXPECT_EQ(d, "<14>syslog: Hello");
    EXPECT_EQ(d.size(), 17u);
    EXPECT_EQ(finish(), 0);
}

TEST_F(Syslog, TagPidAndFacility) {
    listen();
    run([] {
        openlog(nullptr, 0x01, 0);
        syslog(6, "Hello");
        openlog("", 0, 0);
        syslog(6, "Hello");
        openlog("imapd", 0, 0x18);
        syslog(6, "own %s", "facility");
        syslog(0x26, "auth");                 // carries its own facility
        for (int facility : {0, 0x400, 7}) {  // leave the default in force
            openlog(nullptr, 0, facility);
            syslog(3, "still daemon");
        }
        return 0;
    });
    EXPECT_EQ(next(), "<14>syslog[" + std::to_string(child_pid()) + "]: Hello");
    EXPECT_EQ(next(), "<14>: Hello");
    EXPECT_EQ(next(), "<30>imapd: own facility");
    EXPECT_EQ(next(), "<38>imapd: auth");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next(), "<27>imapd: still daemon");
    EXPECT_EQ(finish(), 0);
}

#ifdef LOG_CONTROL
TEST_F(Syslog, MasksAndInvalidPrioritiesSendNothing) {
    listen();
    run([] {
        // An invalid priority opens nothing: the lowest free descriptor stays.
        const int before = dup(0);
        close(before);
        for (int priority : {1024, -1, 0x400 | 6, 0x7FFFFFFF}) syslog(priority, "invalid");
        const int after = dup(0);
        close(after);
        if (before != after) return 2;
        if (setlogmask(1 << 3) != 0xFF) return 3;
        syslog(6, "dropped");
        syslog(3, "error");
        if (setlogmask(0) != 1 << 3) return 4;
        syslog(6, "dropped");
        syslog(0x23, "error");
        return 0;
    });
    EXPECT_EQ(next(), "<11>syslog: error");
    EXPECT_EQ(next(), "<35>syslog: error");
    EXPECT_EQ(finish(), 0);
}
#endif

TEST_F(Syslog, PercentM) {
    listen();
    run([] {
        errno = ENOENT;
        syslog(3, "open: %m (%d%%)", 5);
        errno = EACCES;
        syslog(3, "%m%m|%%m|100%%");
        return 0;
    });
    EXPECT_EQ(next(), std::string("<11>syslog: open: ") + strerror(ENOENT) + " (5%)");
    // "%%" stays the literal per-cent sign, also in front of an m.
    EXPECT_EQ(next(),
              std::string("<11>syslog: ") + strerror(EACCES) + strerror(EACCES) + "|%m|100%");
    EXPECT_EQ(finish(), 0);
}

TEST_F(Syslog, LengthLimits) {
    listen();
    const std::string e = strerror(ENOENT);
    run([e] {
        const std::string long_format(1500, 'f');
        syslog(6, "%s", long_format.c_str());  // 2047 bytes in all, then cut
        syslog(6, "%s", std::string(3000, 'a').c_str());
        syslog(6, long_format.c_str(), 0);  // the format is cut at 1023
        errno = ENOENT;
        syslog(6, (std::string(1020, 'x') + "%m" + "tail").c_str(), 0);
        const std::string long_tag(3000, 't');
        openlog(long_tag.c_str(), 0x01, 0);
        syslog(6, "lost");
        return 0;
    });
    EXPECT_EQ(next(), "<14>syslog: " + std::string(1500, 'f'));
    const std::string cut = next();
    EXPECT_EQ(cut.size(), 2047u);
    EXPECT_EQ(cut, "<14>syslog: " + std::string(2047 - 12, 'a'));
    EXPECT_EQ(next(), "<14>syslog: " + std::string(1023, 'f'));
    EXPECT_EQ(next(), "<14>syslog: " + std::string(1020, 'x') + e.substr(0, 3));
    EXPECT_EQ(next(), "<14>" + std::string(2043, 't'));
    EXPECT_EQ(finish(), 0);
}

// Standard error gets the message from the tag on, with a newline, also
// while no daemon listens; "%m" is the error number from before the call,
// not the one that the failed connection left.
TEST_F(Syslog, StandardErrorWithoutDaemon) {
    run([] {
        openlog(nullptr, 0x20, 0);
        syslog(6, "Hello");
        errno = EACCES;
        syslog(3, "%m");
        return errno == EACCES ? 0 : 2;
    });
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(stderr_text(), std::string("syslog: Hello\nsyslog: ") + strerror(EACCES) + "\n");
}

// Lost while no daemon listens, delivered once one does; closelog reopens
// with the tag and facility from before.
TEST_F(Syslog, RetriesUntilTheDaemonListens) {
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    run([&] {
        char c = 0;
        openlog("popd", 0x08, 0x10);
        syslog(6, "lost");  // socket made, connection refused
        if (write(ready[1], "1", 1) != 1 || read(go[0], &c, 1) != 1) return 2;
        syslog(6, "first");
#ifdef LOG_CONTROL
        closelog();
        syslog(6, "after closelog");
#endif
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    listen();
    ASSERT_EQ(write(go[1], "1", 1), 1);
    EXPECT_EQ(next(), "<22>popd: first");
#ifdef LOG_CONTROL
    EXPECT_EQ(next(), "<22>popd: after closelog");
#endif
    EXPECT_EQ(finish(), 0);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
}

// The daemon's socket is made anew, as when the daemon restarts: the old
// connection is dead, and the message that finds it so goes out once more on
// a new one. One sent while no socket is there is lost; the next gets through.
TEST_F(Syslog, ReconnectsWhenTheDaemonRestarts) {
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    listen();
    run([&] {
        close(rx_->fd());  // only the daemon holds its socket
        char c = 0;
        openlog("imapd", 0, 0x20);
        for (const char *text : {"one", "two", "lost", "three"}) {
            if (read(go[0], &c, 1) != 1) return 2;
            syslog(6, "%s", text);
            if (write(ready[1], "1", 1) != 1) return 3;
        }
        return 0;
    });
    char c = 0;
    auto send_next = [&] { return write(go[1], "1", 1) == 1 && read(ready[0], &c, 1) == 1; };
    auto stop = [&] {
        rx_.reset();  // closed, and its socket removed
        return !drive_.exists("c:\\socket\\syslog");
    };
    ASSERT_TRUE(send_next());
    EXPECT_EQ(next(), "<38>imapd: one");
    ASSERT_TRUE(stop());
    listen();
    ASSERT_TRUE(send_next());
    EXPECT_EQ(next(), "<38>imapd: two");
    ASSERT_TRUE(stop());
    ASSERT_TRUE(send_next());  // nobody listens
    listen();
    ASSERT_TRUE(send_next());
    EXPECT_EQ(next(), "<38>imapd: three");
    EXPECT_EQ(finish(), 0);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
}

}  // namespace
