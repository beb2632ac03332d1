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
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tempdrive.h"  // before c-client's headers and their T and NIL macros

#include "os2port.h"

namespace {

class Syslog : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(drive_.host("c/socket")); }
    void TearDown() override {
        finish();
        if (rx_ >= 0) close(rx_);
    }

    // The daemon's side: a datagram socket at the mapped path.
    void listen() {
        rx_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = drive_.host("c/socket/syslog");
        ASSERT_LT(path.size(), sizeof a.sun_path);
        strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(bind(rx_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    }

    // Runs body in a child with a fresh library state; its standard error
    // goes to a file. The body's result is the child's exit status.
    void run(std::function<int()> body) {
        child_ = fork();
        if (child_ == 0) {
            const int fd = open(drive_.host("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            _exit(body());
        }
    }

    // The next datagram, whole.
    std::string next() {
        pollfd p{rx_, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) {
            ADD_FAILURE() << "no datagram";
            return "<none>";
        }
        char buf[8192];
        const ssize_t n = recv(rx_, buf, sizeof buf, 0);
        return n < 0 ? "<error>" : std::string(buf, n);
    }

    // The child's exit status, after at most a few seconds.
    int finish() {
        if (child_ <= 0) return -1;
        int status = 0;
        for (int i = 0; i < 500 && waitpid(child_, &status, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(child_, &status, WNOHANG) == 0) {
            kill(child_, SIGKILL);
            waitpid(child_, &status, 0);
        }
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string stderr_text() { return drive_.read("stderr"); }

    TempDrive drive_;
    int rx_ = -1;
    pid_t child_ = -1;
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
        syslog(0x26, "auth");  // carries its own facility
        for (int facility : {0, 0x400, 7}) {  // leave the default in force
            openlog(nullptr, 0, facility);
            syslog(3, "still daemon");
        }
        return 0;
    });
    EXPECT_EQ(next(), "<14>syslog[" + std::to_string(child_) + "]: Hello");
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
    EXPECT_EQ(next(), std::string("<11>syslog: ") + strerror(EACCES) + strerror(EACCES) + "|%m|100%");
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
        close(rx_);  // only the daemon holds its socket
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
    const std::string path = drive_.host("c/socket/syslog");
    auto send_next = [&] { return write(go[1], "1", 1) == 1 && read(ready[0], &c, 1) == 1; };
    auto stop = [&] {
        close(rx_);
        rx_ = -1;
        return unlink(path.c_str()) == 0;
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
