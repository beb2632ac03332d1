// Server start with the starter's socket, and the plain branch of the
// server standard I/O over that socket.
#include "blocked_in.h"
#include "drive.h"
#include "process.h"
#include "sockets.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os2port.h"

namespace {

// The drive that the test and its children share.
const support::Drive &drive = support::server_drive();

ino_t inode(int fd) {
    struct stat sbuf;
    return fstat(fd, &sbuf) ? 0 : sbuf.st_ino;
}

void start_server(const char *service = "imap") {
    server_init(const_cast<char *>("imapd"), const_cast<char *>(service), nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr);
}

struct InitCase {
    const char *name;
    const char *handle;  // INETDSOCKETHANDLE; "%d" is the socket, "%p" a pipe; null: unset
    const char *service;
    bool takes_over;
};

class ServerInit : public testing::TestWithParam<InitCase> {};

// Taken over: descriptors 0 and 1 are the connection and the imported
// descriptor is closed. Otherwise both stay as they were.
TEST_P(ServerInit, TakesOverTheStartersSocket) {
    const InitCase &test = GetParam();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    support::ChildResult child = support::in_child(
        [&] {
            close(pair[1]);
            int pipe_fds[2];
            if (pipe(pipe_fds)) return std::string("pipe");
            unsetenv("INETDSOCKETHANDLE");
            if (test.handle) {
                std::string value = test.handle;
                if (auto at = value.find("%d"); at != std::string::npos)
                    value.replace(at, 2, std::to_string(pair[0]));
                if (auto at = value.find("%p"); at != std::string::npos)
                    value.replace(at, 2, std::to_string(pipe_fds[0]));
                setenv("INETDSOCKETHANDLE", value.c_str(), 1);
            }
            ino_t socket_inode = inode(pair[0]), in_before = inode(0), out_before = inode(1);
            start_server(test.service);
            bool taken =
                inode(0) == socket_inode && inode(1) == socket_inode && inode(pair[0]) == 0;
            bool untouched =
                inode(0) == in_before && inode(1) == out_before && inode(pair[0]) == socket_inode;
            if (!taken) return std::string(untouched ? "untouched" : "changed");
            PSOUT(const_cast<char *>("* OK\r\n"));
            PFLUSH();
            char line[64];
            return std::string("taken ") + (PSIN(line, sizeof line) ? line : "(null)");
        },
        [&](int) {
            close(pair[0]);
            send(pair[1], "a1 NOOP\r\n", 9, 0);
            shutdown(pair[1], SHUT_WR);
        });
    std::string sent = support::read_all(pair[1]);
    close(pair[1]);
    if (test.takes_over) {
        EXPECT_EQ(child.text, "taken a1 NOOP\r\n");
        EXPECT_EQ(sent, "* OK\r\n");
    } else {
        EXPECT_EQ(child.text, "untouched");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerInit,
    testing::Values(
        InitCase{"Socket", "%d", "imap", true}, InitCase{"NumberThenJunk", "%dxyz", "imap", true},
        InitCase{"Unset", nullptr, "imap", false}, InitCase{"Empty", "", "imap", false},
        InitCase{"Zero", "0", "imap", false}, InitCase{"Junk", "junk", "imap", false},
        InitCase{"Negative", "-%d", "imap", false}, InitCase{"NotASocket", "%p", "imap", false},
        InitCase{"NotOpen", "999", "imap", false}, InitCase{"NoService", "%d", nullptr, false}),
    [](const testing::TestParamInfo<InitCase> &info) { return std::string(info.param.name); });

// The starter's descriptor may already be standard output: it stays open.
TEST(ServerInitOnStdout, KeepsTheConnection) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    support::ChildResult child = support::in_child(
        [&] {
            close(pair[1]);
            dup2(pair[0], 1);
            close(pair[0]);
            setenv("INETDSOCKETHANDLE", "1", 1);
            start_server();
            PSOUT(const_cast<char *>("* OK\r\n"));
            PFLUSH();
            char line[64];
            return std::string(PSIN(line, sizeof line) ? line : "(null)");
        },
        [&](int) {
            close(pair[0]);
            send(pair[1], "a1 NOOP\r\n", 9, 0);
            shutdown(pair[1], SHUT_WR);
        });
    EXPECT_EQ(support::read_all(pair[1]), "* OK\r\n");
    close(pair[1]);
    EXPECT_EQ(child.text, "a1 NOOP\r\n");
}

std::string shown(const char *s) { return s ? "[" + std::string(s) + "]" : "null"; }

using Record = std::function<void(const std::string &)>;

// Runs calls in a server child that took pair[0] over as the starter's
// socket; the pieces they record come back, each followed by a blank.
support::ChildResult recorded(int pair[2], const std::function<void(const Record &)> &calls) {
    return support::in_child(
        [&] {
            close(pair[1]);
            setenv("INETDSOCKETHANDLE", std::to_string(pair[0]).c_str(), 1);
            start_server();
            std::string out;
            calls([&out](const std::string &piece) { out += piece + " "; });
            return out;
        },
        [&](int) { close(pair[0]); });
}

// A size that no buffer holds (a negative literal size from the client)
// reads nothing.
TEST(PlainStdio, BlockReadRefusesASizeNoBufferHolds) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    send(pair[1], "{-5}\r\n0123456789", 16, 0);
    shutdown(pair[1], SHUT_WR);
    support::ChildResult child = recorded(pair, [](const Record &add) {
        char line[16];
        PSIN(line, sizeof line);  // the rest is buffered now
        char buffer[16] = "untouched";
        long result = PSINR(buffer, static_cast<unsigned long>(-5L));
        add(std::to_string(result) + " " + buffer);
    });
    EXPECT_EQ(child.text, "0 untouched ");
    close(pair[1]);
}

// Every plain input and output call against what the client sent and got.
TEST(PlainStdio, ReadsAndWritesTheRuntimeStreams) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const char input[] = "hello\r\nABCDE\xfftail";
    send(pair[1], input, sizeof input - 1, 0);
    shutdown(pair[1], SHUT_WR);
    support::ChildResult child = recorded(pair, [](const Record &add) {
        char buffer[100];
        add(std::to_string(INWAIT(0)));
        add(shown(PSIN(buffer, sizeof buffer)));
        add(shown(PSIN(buffer, 1)));
        std::memset(buffer, 0, sizeof buffer);
        add(std::to_string(PSINR(buffer, 5)));
        add(shown(buffer));
        add(std::to_string(PSINR(buffer, 0)));
        add(std::to_string(PBIN()));
        add(shown(PSIN(buffer, sizeof buffer)));  // the last line has no LF
        add(std::to_string(PBIN()));
        add(shown(PSIN(buffer, sizeof buffer)));
        add(std::to_string(PSINR(buffer, 3)));
        add(std::to_string(PSOUT(const_cast<char *>("ab")) >= 0));
        add(std::to_string(PBOUT('c')));
        SIZEDTEXT binary{reinterpret_cast<unsigned char *>(const_cast<char *>("d\0e")), 3};
        add(std::to_string(PSOUTR(&binary)));
        add(std::to_string(PFLUSH()));
    });
    EXPECT_EQ(child.text, "1 [hello\r\n] [] 1 [ABCDE] 1 255 [tail] -1 null 0 1 99 0 0 ");
    EXPECT_EQ(support::read_all(pair[1]), std::string("abcd\0e", 6));
    close(pair[1]);
}

TEST(PlainStdio, InputWaitTimesOut) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    support::ChildResult child = support::in_child(
        [&] {
            close(pair[1]);
            setenv("INETDSOCKETHANDLE", std::to_string(pair[0]).c_str(), 1);
            start_server();
            long waited = INWAIT(0);
            return std::to_string(waited) + std::to_string(server_input_wait(0));
        },
        [&](int) { close(pair[0]); });
    close(pair[1]);
    EXPECT_EQ(child.text, "00");
}

// A client that has gone: the server's writes to it fail, whichever call
// wrote what the flush sends, and the server goes on to its end; none raises SIGPIPE, which would
// end a server that left it at its default. A handler that the program set
// itself stays, and one that ignores it too.
TEST(PlainStdio, WritesToAClientThatHasGoneFailWithoutSigpipe) {
    for (auto disposition : {SIG_DFL, SIG_IGN}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        close(pair[1]);
        support::ChildResult child = support::in_child(
            [&] {
                signal(SIGPIPE, disposition);
                setenv("INETDSOCKETHANDLE", std::to_string(pair[0]).c_str(), 1);
                start_server();
                std::string out;
                PSOUT(const_cast<char *>("* OK\r\n"));
                out += std::to_string(PFLUSH());
                SIZEDTEXT text{reinterpret_cast<unsigned char *>(const_cast<char *>("body")), 4};
                PSOUTR(&text);
                out += " " + std::to_string(PFLUSH());
                PBOUT('x');
                out += " " + std::to_string(PFLUSH());
                struct sigaction now;
                sigaction(SIGPIPE, nullptr, &now);
                out += now.sa_handler == SIG_IGN ? " ignored" : " handled";
                return out;
            },
            [](int) {});
        EXPECT_EQ(child.status, 0) << "141: SIGPIPE";
        EXPECT_EQ(child.text, disposition == SIG_IGN ? "-1 -1 -1 ignored" : "-1 -1 -1 handled");
    }
}

// Two commands in one packet: once the first line is read, the second sits
// in standard input's buffer, out of sight of a select on the socket, and
// the wait must report it ready (a wait of 0 seconds polls).
TEST(PlainStdio, InputWaitSeesPipelinedLines) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const char input[] = "a1 NOOP\r\na2 NOOP\r\n";
    send(pair[1], input, sizeof input - 1, 0);
    support::ChildResult child = recorded(pair, [](const Record &add) {
        char buffer[100];
        add(std::to_string(INWAIT(0)));
        add(shown(PSIN(buffer, sizeof buffer)));
        add(std::to_string(INWAIT(0)));
        add(std::to_string(server_input_wait(0)));
        add(std::to_string(ssl_server_input_wait(0)));
        add(shown(PSIN(buffer, sizeof buffer)));
        add(std::to_string(INWAIT(0)));
    });
    close(pair[1]);
    EXPECT_EQ(child.text, "1 [a1 NOOP\r\n] 1 1 1 [a2 NOOP\r\n] 0 ");
}

int signalled_fd = -1;  // where the child's handler tells that it ran

// A signal while a block read waits: the read goes on. Each signal is sent
// only once the read is known to wait, and the next once the handler has run.
TEST(PlainStdio, BlockReadSurvivesASignal) {
    constexpr int kSignals = 5;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int ready[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ready), 0);
    support::ChildResult child = support::in_child(
        [&] {
            close(pair[1]);
            signalled_fd = ready[1];
            struct sigaction action {};
            action.sa_handler = [](int) { (void)!send(signalled_fd, "s", 1, 0); };
            sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: reads fail with EINTR
            setenv("INETDSOCKETHANDLE", std::to_string(pair[0]).c_str(), 1);
            start_server();
            char buffer[7] = "";
            if (send(ready[1], "r", 1, 0) != 1) return std::string("ready");
            long result = PSINR(buffer, 6);
            return std::to_string(result) + buffer;
        },
        [&](int pid) {
            close(pair[0]);
            close(ready[1]);  // a child that ends early ends the receives below
            char byte;
            if (recv(ready[0], &byte, 1, 0) != 1) return;
            send(pair[1], "abc", 3, 0);
            for (int i = 0; i < kSignals; ++i) {
                if (!support::blocked_in(pid, {SYS_read})) {
                    ADD_FAILURE() << "no read waits for signal " << i;
                    break;
                }
                kill(pid, SIGUSR1);
                if (recv(ready[0], &byte, 1, 0) != 1) {
                    ADD_FAILURE() << "no handler ran for signal " << i;
                    break;
                }
            }
            send(pair[1], "def", 3, 0);
        });
    close(pair[1]);
    close(ready[0]);
    EXPECT_EQ(child.text, "1abcdef");
}

}  // namespace
