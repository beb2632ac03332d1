// The starter with shell scripts as servers.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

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
    Starter s = start_inetd({"sh", "-c", "echo hi >&$INETDSOCKETHANDLE; cat <&$INETDSOCKETHANDLE >/dev/null"}, {},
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
    Starter s = start_inetd({"sh", "-c", "echo $$ >&$INETDSOCKETHANDLE; exec sleep 60"}, {}, tmp.path() + "/log");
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
    EXPECT_TRUE(eventually([&] { return read_file(tmp.path() + "/log2").find("ended by signal 9") != std::string::npos; }));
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
