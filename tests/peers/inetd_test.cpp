// The starter with shell scripts as servers.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "files.h"
#include "inetd.h"
#include "process.h"
#include "sockets.h"

using namespace support;

namespace {

// The server reports where its connection and standard I/O are, echoes one
// line, then ends; the client then sees end of input, so the starter holds
// no copy of the connection.
constexpr const char *echo_server =
    "fd=$INETDSOCKETHANDLE; "
    "echo \"fd=$fd in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1)\" >&$fd; "
    "read line <&$fd; echo \"got $line\" >&$fd";

TEST(Inetd, HandsOverTheConnectionInTheEnvironment) {
    TempDir tmp;
    Starter s = start_inetd({"sh", "-c", echo_server}, {}, tmp.path() + "/log");
    ASSERT_NE(s.port, 0u);
    for (int round = 0; round < 2; ++round) {
        int c = connect_loopback(s.port);
        ASSERT_GE(c, 0);
        std::string first = read_line(c);
        EXPECT_EQ(first.rfind("fd=", 0), 0u) << first;
        EXPECT_NE(first.find(" in=/dev/null out=/dev/null"), std::string::npos) << first;
        EXPECT_EQ(first.find("fd= "), std::string::npos) << first;
        ASSERT_TRUE(write_all(c, "hello\n"));
        EXPECT_EQ(read_line(c), "got hello");
        EXPECT_EQ(read_all(c), "");  // end of input: nobody else holds the socket
        close(c);
    }
    EXPECT_EQ(s.daemon.stop(), 0);
    EXPECT_EQ(read_file(tmp.path() + "/log"), "");
}

TEST(Inetd, BoundsTheServersRunningAtOnce) {
    TempDir tmp;
    // Each server greets, then waits for its client to close.
    Starter s = start_inetd(
        {"sh", "-c", "echo hi >&$INETDSOCKETHANDLE; cat <&$INETDSOCKETHANDLE >/dev/null"}, {},
        tmp.path() + "/log", {"-n", "2"});
    int a = connect_loopback(s.port), b = connect_loopback(s.port), c = connect_loopback(s.port);
    ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
    EXPECT_EQ(read_line(a), "hi");
    EXPECT_EQ(read_line(b), "hi");
    pollfd p{c, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "a third server started";
    EXPECT_EQ(children_of(s.daemon.pid).size(), 2u);
    close(a);
    EXPECT_EQ(read_line(c), "hi");
    close(b);
    close(c);
    EXPECT_TRUE(eventually([&] { return children_of(s.daemon.pid).empty(); }));
    EXPECT_EQ(s.daemon.stop(), 0);
}

TEST(Inetd, StopEndsRunningServersAndReapsThem) {
    TempDir tmp;
    Starter s = start_inetd({"sh", "-c", "echo $$ >&$INETDSOCKETHANDLE; exec sleep 60"}, {},
                            tmp.path() + "/log");
    int c = connect_loopback(s.port);
    pid_t server = std::atoi(read_line(c).c_str());
    ASSERT_GT(server, 0);
    EXPECT_EQ(children_of(s.daemon.pid), std::vector<pid_t>{server});
    EXPECT_EQ(s.daemon.stop(), 0);
    EXPECT_NE(kill(server, 0), 0) << "server still there";
    EXPECT_EQ(read_all(c), "");
    close(c);
    EXPECT_EQ(read_file(tmp.path() + "/log"), "");
}

TEST(Inetd, InterruptAndHangupStopItLikeTerminate) {
    for (int sig : {SIGINT, SIGHUP}) {
        TempDir tmp;
        Starter s = start_inetd({"sh", "-c", "echo $$ >&$INETDSOCKETHANDLE; exec sleep 60"}, {},
                                tmp.path() + "/log");
        int c = connect_loopback(s.port);
        pid_t server = std::atoi(read_line(c).c_str());
        ASSERT_GT(server, 0) << sig;
        ASSERT_EQ(kill(s.daemon.pid, sig), 0);
        int status = -1;
        bool ended = eventually(
            [&] { return waitpid(s.daemon.pid, &status, WNOHANG) == s.daemon.pid; }, 10000);
        ASSERT_TRUE(ended) << "still running after signal " << sig;
        s.daemon.pid = -1;  // reaped here
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << ": status " << status;
        EXPECT_NE(kill(server, 0), 0) << "server still there after signal " << sig;
        EXPECT_EQ(read_all(c), "");
        close(c);
        EXPECT_EQ(read_file(tmp.path() + "/log"), "");
    }
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Out of descriptors, the starter says so, once a second at most, and pauses
// before it tries again (about ten tries a second, not a busy loop); the
// connection waits in the listen queue and is served once descriptors are
// free again.
TEST(Inetd, BacksOffWhileOutOfDescriptors) {
    TempDir tmp;
    Starter s = start_inetd({"sh", "-c", "echo hi >&$INETDSOCKETHANDLE"}, {}, tmp.path() + "/log");
    pid_t pid = s.daemon.pid;
    rlimit old{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    // The lowest free descriptor number is the next one accept would take.
    rlim_t lowest_free = 0;
    while (std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/" +
                                   std::to_string(lowest_free)))
        ++lowest_free;
    rlimit full{lowest_free, old.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &full, nullptr), 0);
    int c = connect_loopback(s.port);
    ASSERT_GE(c, 0);
    const std::string complaint = "os2inetd: accept: Too many open files";
    EXPECT_TRUE(eventually([&] { return count(read_file(tmp.path() + "/log"), complaint) > 0; }));
    usleep(1000 * 1000);
    size_t tries = count(read_file(tmp.path() + "/log"), complaint);
    EXPECT_LE(tries, 30u) << "tried again without a pause";
    usleep(1000 * 1000);
    // Said at the start and at most once in each second after.
    EXPECT_LE(count(read_file(tmp.path() + "/log"), complaint), 3u)
        << read_file(tmp.path() + "/log");
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_EQ(read_line(c), "hi");
    close(c);
    EXPECT_EQ(s.daemon.stop(), 0);
}

// When no process can be started, the starter says so (once a second at
// most), keeps the connection it accepted, and serves it and those waiting
// behind it once it can: no client goes without its greeting. The process
// limit does not bind root, so as root the starter runs as nobody, from a
// copy nobody can reach, and its limit is set by nobody too (another user's
// needs a capability that root may not have here).
TEST(Inetd, KeepsConnectionsWhileForkFails) {
    TempDir tmp;
    std::vector<std::string> as_user, argv;
    if (geteuid() == 0) {
        // It keeps the signal that ends it with the test across the change of ids.
        as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   "--pdeathsig=keep"};
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        std::filesystem::copy_file(program("os2inetd"), tmp.path() + "/os2inetd");
        argv = as_user;
        argv.push_back(tmp.path() + "/os2inetd");
    } else {
        argv = {program("os2inetd")};
    }
    argv.insert(argv.end(), {"0", "sh", "-c", "echo hi >&$INETDSOCKETHANDLE"});
    Daemon d = start(argv, {.err_path = tmp.path() + "/log"});
    unsigned port = static_cast<unsigned>(std::strtoul(read_line(d.out).c_str(), nullptr, 10));
    ASSERT_NE(port, 0u) << read_file(tmp.path() + "/log");

    rlimit own{};  // what the starter inherited
    ASSERT_EQ(getrlimit(RLIMIT_NPROC, &own), 0);
    auto set_process_limit = [&](rlim_t soft) {
        std::vector<std::string> cmd = as_user;
        std::string value = soft == RLIM_INFINITY ? "unlimited" : std::to_string(soft);
        cmd.insert(cmd.end(),
                   {"prlimit", "--pid", std::to_string(d.pid), "--nproc=" + value + ":"});
        Result r = run(cmd);
        return r.status == 0 ? std::string() : r.err;
    };
    ASSERT_EQ(set_process_limit(0), "");
    const std::string complaint = "os2inetd: fork: Resource temporarily unavailable";
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connect_loopback(port));
        ASSERT_GE(clients.back(), 0);
    }
    EXPECT_TRUE(eventually([&] { return count(read_file(tmp.path() + "/log"), complaint) > 0; }));
    usleep(1500 * 1000);
    for (int c : clients) {
        pollfd p{c, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "a client got an answer or was closed";
    }
    EXPECT_LE(count(read_file(tmp.path() + "/log"), complaint), 3u)
        << read_file(tmp.path() + "/log");
    ASSERT_EQ(set_process_limit(own.rlim_cur), "");
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(read_line(clients[i]), "hi") << "client " << i;
        close(clients[i]);
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(Inetd, ReportsFailedServersAndKeepsServing) {
    TempDir tmp;
    Starter bad = start_inetd({tmp.path() + "/missing"}, {}, tmp.path() + "/log");
    int c = connect_loopback(bad.port);
    EXPECT_EQ(read_all(c), "");
    close(c);
    c = connect_loopback(bad.port);
    EXPECT_GE(c, 0);
    EXPECT_EQ(read_all(c), "");
    close(c);
    EXPECT_TRUE(eventually([&] { return children_of(bad.daemon.pid).empty(); }));
    EXPECT_EQ(bad.daemon.stop(), 0);
    std::string log = read_file(tmp.path() + "/log");
    EXPECT_NE(log.find("cannot start " + tmp.path() + "/missing"), std::string::npos) << log;
    EXPECT_NE(log.find("exited with status 127"), std::string::npos) << log;

    Starter killed = start_inetd({"sh", "-c", "kill -9 $$"}, {}, tmp.path() + "/log2");
    c = connect_loopback(killed.port);
    EXPECT_EQ(read_all(c), "");
    close(c);
    EXPECT_TRUE(eventually([&] {
        return read_file(tmp.path() + "/log2").find("ended by signal 9") != std::string::npos;
    }));
}

// A server that ignores SIGTERM is killed at the end of the grace period,
// and reported; those that end on SIGTERM are not.
TEST(Inetd, ReportsServersKilledAtStop) {
    TempDir tmp;
    Starter s = start_inetd(
        {"sh", "-c",
         "[ -e " + tmp.path() +
             "/stubborn ] && trap '' TERM; echo $$ >&$INETDSOCKETHANDLE; exec sleep 60"},
        {}, tmp.path() + "/log");
    int meek = connect_loopback(s.port);
    pid_t meek_pid = std::atoi(read_line(meek).c_str());
    write_file(tmp.path() + "/stubborn", "");
    int stubborn = connect_loopback(s.port);
    pid_t stubborn_pid = std::atoi(read_line(stubborn).c_str());
    ASSERT_GT(meek_pid, 0);
    ASSERT_GT(stubborn_pid, 0);
    EXPECT_EQ(s.daemon.stop(10000), 0);
    EXPECT_EQ(read_file(tmp.path() + "/log"),
              "os2inetd: server " + std::to_string(stubborn_pid) + " ended by signal 9\n");
    close(meek);
    close(stubborn);
}

// Whether pid is gone: no such process, or one that has ended and waits
// for its reaper.
bool gone(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end == std::string::npos || stat.compare(end, 4, ") Z ") == 0;
}

// A test that dies without unwinding (killed at its time limit, aborted)
// takes its starter and the starter's servers with it.
TEST(Inetd, EndsWithATestThatDies) {
    TempDir tmp;
    const std::string pids = tmp.path() + "/pids";
    ChildResult dead = in_child([&] {
        Starter s = start_inetd({"sh", "-c", "echo $$ >&$INETDSOCKETHANDLE; exec sleep 60"}, {},
                                tmp.path() + "/log");
        int c = connect_loopback(s.port);
        write_file(pids, std::to_string(s.daemon.pid) + " " + read_line(c));
        kill(getpid(), SIGKILL);
        return std::string();
    });
    EXPECT_EQ(dead.status, 128 + SIGKILL);
    pid_t starter = 0, server = 0;
    ASSERT_EQ(std::sscanf(read_file(pids).c_str(), "%d %d", &starter, &server), 2);
    ASSERT_GT(starter, 0);
    ASSERT_GT(server, 0);
    EXPECT_TRUE(eventually([&] { return gone(starter) && gone(server); }, 10000));
    for (pid_t pid : {starter, server})
        if (!gone(pid)) kill(pid, SIGKILL);
}

TEST(Inetd, RefusesBadCommandLines) {
    for (auto argv : std::vector<std::vector<std::string>>{
             {}, {"0"}, {"x", "sh"}, {"70000", "sh"}, {"-n", "0", "0", "sh"}, {"-n"}}) {
        argv.insert(argv.begin(), program("os2inetd"));
        Result r = run(argv);
        EXPECT_EQ(r.status, 2) << argv.size();
        EXPECT_NE(r.err.find("usage: os2inetd"), std::string::npos);
    }
}

}  // namespace
