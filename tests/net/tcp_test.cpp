// TCP streams against a scripted loopback peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

// Before c-client's headers, which define T and NIL as macros.
#include "files.h"
#include "process.h"
#include "scripted_peer.h"
#include "sockets.h"
#include "watchdog.h"
#include "recorder.h"

using namespace support;

namespace {

// An array rather than a string literal, because tcp_open takes a pointer to non-const char.
char localhost_ip[] = "127.0.0.1";

// Holds the one stream a test leaves open. A test that puts its stream in the member need not
// close it, but one that closes it itself must set the member back to null or replace it.
class Tcp : public ::testing::Test {
protected:
    void SetUp() override {
        // Limits the resolver to one attempt of one second, so that a lookup no server answers
        // does not hold up the run.
        setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
        link_log_recorder();
    }
    void TearDown() override {
        // The watch points at input_count inside the stream, so it has to be dropped before
        // tcp_close frees that stream.
        ScriptedPeer::watch(nullptr, nullptr);
        if (stream) tcp_close(stream);
        // These settings belong to the process, not to a stream; a short timeout or a hook left
        // behind would change the tests that run after this one.
        mail_parameters(nullptr, SET_READTIMEOUT, nullptr);
        mail_parameters(nullptr, SET_WRITETIMEOUT, nullptr);
        mail_parameters(nullptr, SET_OPENTIMEOUT, nullptr);
        mail_parameters(nullptr, SET_TIMEOUT, nullptr);
    }
    // Opens to the peer without read-ahead; each empty-buffer read lets the
    // peer send its next step.
    tcp_stream *open_to(ScriptedPeer &peer, unsigned long flags = NET_NOOPENTIMEOUT) {
        // The port and the NET_ flags travel in the same argument, the port in the low bits.
        stream = tcp_open(localhost_ip, nullptr, static_cast<unsigned long>(peer.port()) | flags);
        if (stream) ScriptedPeer::watch(&peer, &stream->input_count);
        return stream;
    }
    tcp_stream *stream = nullptr;
};

// Binds the shared helper to tcp_getline; a null line comes back as the text "<null>", so it can
// be compared like any other line.
std::string take_line(tcp_stream *s) { return support::take_line(s, tcp_getline); }

TEST(TcpParameters, CodesOfTheTable) {
    EXPECT_EQ(tcp_parameters(GET_TCPDEBUG, nullptr), nullptr);
    // A successful set returns the new value, which is how the checks below tell a stored
    // parameter from an unknown one.
    EXPECT_EQ(tcp_parameters(SET_TCPDEBUG, reinterpret_cast<void *>(1)),
              reinterpret_cast<void *>(1));
    EXPECT_EQ(tcp_parameters(GET_TCPDEBUG, nullptr), reinterpret_cast<void *>(1));
    EXPECT_EQ(tcp_parameters(SET_OPENTIMEOUT, reinterpret_cast<void *>(30)),
              reinterpret_cast<void *>(30));
    EXPECT_EQ(mail_parameters(nullptr, GET_OPENTIMEOUT, nullptr), reinterpret_cast<void *>(30));
    // The close timeout is not kept here: the set answers null although 9 was passed, and the get
    // after it finds nothing.
    EXPECT_EQ(tcp_parameters(SET_CLOSETIMEOUT, reinterpret_cast<void *>(9)), nullptr);
    EXPECT_EQ(tcp_parameters(GET_CLOSETIMEOUT, nullptr), nullptr);
    // These three are the values in force before anything sets them, so they must be read ahead of
    // the loop below, which changes them to 7.
    EXPECT_EQ(tcp_parameters(GET_RSHTIMEOUT, nullptr), reinterpret_cast<void *>(15));
    EXPECT_EQ(tcp_parameters(GET_SSHTIMEOUT, nullptr), reinterpret_cast<void *>(15));
    EXPECT_EQ(tcp_parameters(GET_ALLOWREVERSEDNS, nullptr), reinterpret_cast<void *>(1));
    struct Pair {
        long get, set;
    };
    for (Pair p : {Pair{GET_READTIMEOUT, SET_READTIMEOUT}, Pair{GET_WRITETIMEOUT, SET_WRITETIMEOUT},
                   Pair{GET_RSHTIMEOUT, SET_RSHTIMEOUT}, Pair{GET_SSHTIMEOUT, SET_SSHTIMEOUT},
                   Pair{GET_ALLOWREVERSEDNS, SET_ALLOWREVERSEDNS}}) {
        EXPECT_EQ(tcp_parameters(p.set, reinterpret_cast<void *>(7)), reinterpret_cast<void *>(7))
            << p.set;
        EXPECT_EQ(tcp_parameters(p.get, nullptr), reinterpret_cast<void *>(7)) << p.get;
    }
    // The unary plus turns the captureless lambda into a plain function pointer, which
    // reinterpret_cast can then convert.
    auto hook = reinterpret_cast<void *>(+[](long, long) -> long { return 0; });
    EXPECT_EQ(tcp_parameters(SET_TIMEOUT, hook), hook);
    EXPECT_EQ(tcp_parameters(GET_TIMEOUT, nullptr), hook);
    // String parameters are copied on set, and get returns the held copy itself, hence the pointer
    // comparison with b. The first copy is not read again once the second set has replaced it, and
    // a null value clears the parameter.
    for (Pair p : {Pair{GET_RSHCOMMAND, SET_RSHCOMMAND}, Pair{GET_RSHPATH, SET_RSHPATH},
                   Pair{GET_SSHCOMMAND, SET_SSHCOMMAND}, Pair{GET_SSHPATH, SET_SSHPATH}}) {
        char first[] = "first", second[] = "second";
        auto *a = static_cast<char *>(tcp_parameters(p.set, first));
        ASSERT_STREQ(a, "first");
        EXPECT_NE(a, first);  // a copy of its own
        auto *b = static_cast<char *>(tcp_parameters(p.set, second));
        EXPECT_STREQ(b, "second");
        EXPECT_EQ(tcp_parameters(p.get, nullptr), b);
        EXPECT_EQ(tcp_parameters(p.set, nullptr), nullptr);
        EXPECT_EQ(tcp_parameters(p.get, nullptr), nullptr);
    }
    EXPECT_EQ(tcp_aopen(nullptr, nullptr, nullptr), nullptr);
}

// ---- line reads ---------------------------------------------------------------

struct LineCase {
    // Also becomes part of the test's name, so it may contain letters, digits and underscores but
    // no spaces or dashes.
    const char *name;
    std::vector<std::string> chunks;  // one client read each
    std::vector<std::string> lines;   // expected, then "<null>" where the stream ends
};

// Found by GoogleTest through argument lookup; without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class TcpLines : public Tcp, public ::testing::WithParamInterface<LineCase> {};

std::vector<LineCase> line_cases() {
    std::string big(20000, 'x');
    // A repeating alphabet makes a lost or doubled piece visible: the cuts fall at 8192 and 16384,
    // where the letters are 'c' and 'e' (remainders 2 and 4 by 26), so a missing piece breaks the
    // sequence and does not just shorten it.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // Only CR directly followed by LF ends a line, even when the two arrive in different reads; a
    // lone CR or LF stays in the text. In lf_after_piece the LF that opens the second read follows
    // 'b', not CR, so it is kept and the line is "ab\n".
    return {
        {"short_then_more", {"abc\r\nrest\r\n"}, {"abc", "rest"}},
        {"crlf_split", {"abc\r", "\ndef\r\n"}, {"abc", "def"}},
        {"three_reads", {"ab", "cd", "ef\r\n"}, {"abcdef"}},
        {"lone_cr_and_lf", {"a\rb\nc\r\n"}, {std::string("a\rb\nc")}},
        {"cr_then_other", {"abc\r", "x\r\n"}, {"abc\rx"}},
        {"lf_after_piece", {"ab", "\n\r\n"}, {"ab\n"}},
        {"empty_line", {"\r\n", "\r\nz\r\n"}, {"", "", "z"}},
        {"long_line",
         {big.substr(0, 8192), big.substr(8192, 8192), big.substr(16384) + "\r\n"},
         {big}},
    };
}

TEST_P(TcpLines, ReadAsSent) {
    std::vector<ScriptedPeer::Step> script;
    // One step for each chunk keeps the read boundaries where the case puts them; sent together,
    // the chunks could arrive in a single read and the split cases would test nothing.
    for (auto &c : GetParam().chunks) script.push_back(chunk(c));
    script.push_back(hang_up());
    ScriptedPeer peer(script);
    ASSERT_TRUE(open_to(peer));
    for (auto &want : GetParam().lines) EXPECT_EQ(take_line(stream), want);
    EXPECT_EQ(take_line(stream), "<null>");  // the peer hung up
    EXPECT_EQ(stream->input_socket, -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpLines, ::testing::ValuesIn(line_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tcp, PeerClosingMidLineAbortsTheStream) {
    ScriptedPeer peer({chunk("partial"), hang_up()});
    ASSERT_TRUE(open_to(peer));
    // The seven bytes already received are not handed out as a line: without a CR LF the result is
    // null, and both directions of the stream are closed.
    EXPECT_EQ(tcp_getline(stream), nullptr);
    EXPECT_EQ(stream->input_socket, -1);
    EXPECT_EQ(stream->output_socket, -1);
    reasons().clear();
    EXPECT_EQ(tcp_getline(stream), nullptr);  // at once, without a wait or a hook call
    EXPECT_TRUE(reasons().empty());
    // Even an empty write fails on an aborted stream, whereas on an open one it returns 1.
    EXPECT_EQ(tcp_sout(stream, const_cast<char *>(""), 0), 0);
}

TEST_F(Tcp, BlockNotifyFramesReadsWritesAndCloses) {
    ScriptedPeer peer({chunk("one\r\ntwo\r\n"), drain()});
    ASSERT_TRUE(open_to(peer));
    reasons().clear();
    EXPECT_EQ(take_line(stream), "one");
    EXPECT_EQ(take_line(stream), "two");  // buffered: still framed, no system call
    EXPECT_EQ(tcp_soutr(stream, const_cast<char *>("hello\r\n")), 1);
    EXPECT_EQ(tcp_sout(stream, const_cast<char *>(""), 0), 1);
    EXPECT_EQ(tcp_abort(stream), 0);
    EXPECT_EQ(tcp_abort(stream), 0);  // nothing left to close: only the end
    // Two line reads give 12, 0 each, and two writes give 13, 0 each, the empty one included. The
    // first abort gives 14, 0, the second just the last 0.
    EXPECT_EQ(reasons(), (std::vector<int>{12, 0, 12, 0, 13, 0, 13, 0, 14, 0, 0}));
    EXPECT_EQ(peer.received(), "hello\r\n");
}

TEST_F(Tcp, LineOverTwoReadsChecksTheBufferAgainBeforeTheRest) {
    ScriptedPeer peer({chunk("ab"), chunk("cd\r\n"), hang_up()});
    ASSERT_TRUE(open_to(peer));
    reasons().clear();
    EXPECT_EQ(take_line(stream), "abcd");
    // Two chunks but three pairs: after the second read a further pass starts on the rest of the
    // line, and it is framed too although its bytes are already in the buffer.
    EXPECT_EQ(reasons(), (std::vector<int>{12, 0, 12, 0, 12, 0}));
}

TEST_F(Tcp, GetbufferTakesBufferedBytesThenReadsDirectly) {
    ScriptedPeer peer({chunk("L\r\n0123"), chunk("456789"), hang_up()});
    ASSERT_TRUE(open_to(peer));
    EXPECT_EQ(take_line(stream), "L");
    // The first chunk holds seven bytes; the line and its CR LF take three of them and leave
    // "0123".
    ASSERT_EQ(stream->input_count, 4);
    char buf[16];
    // The filler makes the NUL written by the zero-length call below visible.
    memset(buf, '#', sizeof buf);
    reasons().clear();
    EXPECT_EQ(tcp_getbuffer(stream, 0, buf), 1);  // no bytes: no hook call, only the NUL
    EXPECT_EQ(buf[0], '\0');
    EXPECT_TRUE(reasons().empty());
    // With the watch off, the next chunk has to be released by hand, and before the call, because
    // that one call both empties the buffer and waits for the rest.
    ScriptedPeer::watch(&peer, nullptr);
    peer.release();
    // Four bytes come from the buffer and six straight from the socket into buf. One 12, 0 pair
    // covers the call, and buf needs an eleventh byte for the NUL.
    EXPECT_EQ(tcp_getbuffer(stream, 10, buf), 1);
    EXPECT_EQ(std::string(buf), "0123456789");
    EXPECT_EQ(stream->input_count, 0);
    EXPECT_EQ(reasons(), (std::vector<int>{12, 0}));
    EXPECT_EQ(tcp_getbuffer(stream, 3, buf), 0);  // the peer hung up
    EXPECT_EQ(stream->input_socket, -1);
    // The same zero-length request that returned 1 on the open stream now fails, because the
    // socket is gone.
    EXPECT_EQ(tcp_getbuffer(stream, 0, buf), 0);
}

TEST_F(Tcp, WritesToAPeerThatLeftFailWithoutEndingTheProcess) {
    ScriptedPeer peer({hang_up()});
    ASSERT_TRUE(open_to(peer));
    std::string data(65536, 'x');
    long ok = 1;
    // The first writes can succeed after the peer has left, since the kernel accepts bytes before
    // it learns of the close; hence up to 50 tries of 64 KiB each.
    for (int i = 0; i < 50 && ok; ++i) ok = tcp_sout(stream, data.data(), data.size());
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(stream->output_socket, -1);
    sigset_t pending;
    sigpending(&pending);
    // SIGPIPE would end the process by default. Reaching this line shows that it did not, and the
    // pending set shows that none was merely blocked and left waiting.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// A peer that stops reading: one large write fails at the write timeout
// instead of blocking once the socket buffers are full.
TEST_F(Tcp, LargeWriteToAPeerThatStopsReadingTimesOut) {
    ScriptedPeer peer({stay_silent()});
    ASSERT_TRUE(open_to(peer));
    mail_parameters(nullptr, SET_WRITETIMEOUT, reinterpret_cast<void *>(1));
    // 16 MiB, meant to be far more than the socket buffers take in, so the write has to wait for
    // the peer.
    std::string data(16 << 20, 'w');
    reasons().clear();
    // The limit of 4 leaves room above the write timeout of 1, yet still fails the test if the
    // write blocks for good.
    EXPECT_EQ(returns_within(4, cut_socket(stream->output_socket),
                             [&] { return tcp_sout(stream, data.data(), data.size()); }),
              0);
    EXPECT_EQ(stream->output_socket, -1);
    // The failed write has no 0 of its own: its 13 is followed directly by the 14, 0 of closing
    // the stream.
    EXPECT_EQ(reasons(), (std::vector<int>{13, 14, 0}));
}

// A size that no buffer holds (a negative literal size from the peer, as
// c-client passes it on) fails like a dropped connection, before any read.
TEST_F(Tcp, GetbufferRefusesASizeNoBufferHolds) {
    // The peer has ten bytes to give, so a refusal cannot be put down to missing data.
    ScriptedPeer peer({say("0123456789"), drain()});
    ASSERT_TRUE(open_to(peer));
    expect_size_refused(stream, tcp_getbuffer);
    EXPECT_EQ(stream->input_socket, -1);
}

TEST_F(Tcp, TelemetryWhileDebugIsOn) {
    // The steps follow the reads: the timed open takes "g" ahead, the line read fetches
    // "ine\r\n12" and leaves "12" buffered, and the read of four bytes needs "34" from the socket.
    ScriptedPeer peer({say("g"), chunk("ine\r\n12"), chunk("34"), drain()});
    // Switched on before the open, so that the lookup and the wait for the first byte are logged
    // as well.
    mail_parameters(nullptr, SET_TCPDEBUG, reinterpret_cast<void *>(1));
    stream = tcp_open(localhost_ip, nullptr, static_cast<unsigned long>(peer.port()));
    ASSERT_TRUE(stream);
    ScriptedPeer::watch(&peer, &stream->input_count);
    EXPECT_EQ(take_line(stream), "gine");
    char buf[8];
    ScriptedPeer::watch(&peer, nullptr);
    peer.release();
    EXPECT_EQ(tcp_getbuffer(stream, 4, buf), 1);
    EXPECT_EQ(tcp_soutr(stream, const_cast<char *>("x")), 1);
    char name[] = "localhost";
    tcp_canonical(name);
    tcp_remotehost(stream);
    // TearDown does not reset this parameter, so it is switched off here.
    mail_parameters(nullptr, SET_TCPDEBUG, nullptr);
    // "Reading TCP data" appears once, for the chunk that completes "gine"; the "g" was fetched
    // during the open, before "Stream open and ready for read".
    EXPECT_EQ(
        logged(5),
        (std::vector<std::string>{
            "DNS resolution 127.0.0.1", "DNS resolution done", "Stream open and ready for read",
            "Reading TCP data", "Successfully read TCP data", "Reading TCP buffer",
            "Successfully read TCP buffer", "Writing to TCP", "successfully wrote to TCP",
            "DNS canonicalization localhost", "DNS canonicalization done",
            "Reverse DNS resolution [127.0.0.1]", "Reverse DNS resolution done"}));
}

// ---- timeouts -------------------------------------------------------------------

TEST_F(Tcp, SilentPeerTimesOutWithoutAHook) {
    ScriptedPeer peer({stay_silent()});
    ASSERT_TRUE(open_to(peer));
    // Set after the open, so it applies to the read alone. With no hook to ask, the first expired
    // wait closes the stream.
    mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(1));
    EXPECT_EQ(tcp_getline(stream), nullptr);
    EXPECT_EQ(stream->input_socket, -1);
}

TEST_F(Tcp, TimeoutHookExtendsTwiceThenGivesUp) {
    ScriptedPeer peer({stay_silent()});
    ASSERT_TRUE(open_to(peer));
    hook_calls.clear();
    // extend agrees to go on twice and then refuses, so the read waits three times and calls the
    // hook three times. The totals it is given are at least 1, 2 and 3, while each single wait is
    // at least 1; only lower bounds are checked, so a slow machine passes.
    hook_answers = 2;
    mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(1));
    mail_parameters(nullptr, SET_TIMEOUT, reinterpret_cast<void *>(extend));
    char buf[4];
    EXPECT_EQ(tcp_getbuffer(stream, 3, buf), 0);
    ASSERT_EQ(hook_calls.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(hook_calls[i].first, static_cast<long>(i + 1))
            << i;                                 // from the start of the call
        EXPECT_GE(hook_calls[i].second, 1) << i;  // from the start of each wait
    }
    EXPECT_EQ(stream->input_socket, -1);
}

// Does nothing, but has to be installed: SIGALRM without a handler would end the process.
void on_signal(int) {}

// A signal in the middle of a wait does not end it: the wait goes on to its
// deadline, and the timeout hook is asked as after any full wait.
TEST_F(Tcp, SignalDuringAWaitDoesNotEndIt) {
    ScriptedPeer peer({stay_silent()});
    ASSERT_TRUE(open_to(peer));
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGALRM, &sa, nullptr);
    // First signal after 0.2 seconds, then one every 0.2 seconds, so several fall within the
    // one-second wait.
    itimerval every{{0, 200000}, {0, 200000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    hook_calls.clear();
    // The hook refuses at once, so exactly one call is expected; a wait cut short as a failure
    // would give none.
    hook_answers = 0;
    mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(1));
    mail_parameters(nullptr, SET_TIMEOUT, reinterpret_cast<void *>(extend));
    EXPECT_EQ(tcp_getline(stream), nullptr);
    // A zero timer stops the signals, which would otherwise keep interrupting later tests.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_EQ(hook_calls.size(), 1u);  // timed out, not failed at the first signal
}

// ---- opening ----------------------------------------------------------------------

TEST_F(Tcp, TimedOpenReadsTheGreetingAheadAndNowaitDoesNot) {
    // Without a flag, tcp_open waits for the first byte and keeps it in the buffer; with
    // NET_NOOPENTIMEOUT it returns as soon as it is connected, with an empty buffer.
    for (unsigned long flags : {0UL, NET_NOOPENTIMEOUT}) {
        ScriptedPeer peer({say("* OK hello\r\n"), drain()});
        tcp_stream *s =
            tcp_open(localhost_ip, nullptr, static_cast<unsigned long>(peer.port()) | flags);
        ASSERT_TRUE(s);
        if (flags) {
            EXPECT_EQ(s->input_count, 0);
        } else {
            EXPECT_EQ(s->input_count, 1);
            EXPECT_EQ(s->input_buffer[0], '*');
        }
        // The whole greeting arrives in both modes, so the byte read ahead is not lost.
        EXPECT_EQ(take_line(s), "* OK hello");
        EXPECT_STREQ(tcp_host(s), "127.0.0.1");  // the resolver's official name
        EXPECT_EQ(tcp_port(s), static_cast<unsigned long>(peer.port()));
        // Closed here because s is a local stream that TearDown does not know about.
        tcp_close(s);
    }
    EXPECT_EQ(logged(0), (std::vector<std::string>{"Trying IP address [127.0.0.1]",
                                                   "Trying IP address [127.0.0.1]"}));
}

TEST_F(Tcp, TimedOpenToASilentServerFailsAtTheOpenTimeout) {
    ScriptedPeer peer({stay_silent()});
    mail_parameters(nullptr, SET_OPENTIMEOUT, reinterpret_cast<void *>(1));
    // The connection itself succeeds; it is the wait for the first byte that runs out, and the
    // open then returns null and leaves nothing to close.
    EXPECT_EQ(tcp_open(localhost_ip, nullptr, static_cast<unsigned long>(peer.port())), nullptr);
    EXPECT_EQ(logged(2),
              std::vector<std::string>{"Connection failed to 127.0.0.1," +
                                       std::to_string(peer.port()) + ": " + strerror(ETIMEDOUT)});
}

TEST_F(Tcp, ServerClosingBeforeItsFirstByteCountsAsTimedOut) {
    ScriptedPeer peer({hang_up()});
    EXPECT_EQ(tcp_open(localhost_ip, nullptr, static_cast<unsigned long>(peer.port())), nullptr);
    // The peer ends the connection at once, but the log gives the same text as a real timeout, so
    // the message alone cannot tell the two apart.
    EXPECT_EQ(logged(2),
              std::vector<std::string>{"Connection failed to 127.0.0.1," +
                                       std::to_string(peer.port()) + ": " + strerror(ETIMEDOUT)});
}

TEST_F(Tcp, OpenHookOrderForANameAndNoneForALiteral) {
    ScriptedPeer peer({say("x"), drain()});
    stream = tcp_open(localhost_ip, nullptr, static_cast<unsigned long>(peer.port()));
    ASSERT_TRUE(stream);
    // A name costs a lookup, 10, 1, 2, 0, and then a connect, 11, 0. The bracketed literal below
    // records neither.
    EXPECT_EQ(reasons(), (std::vector<int>{10, 1, 2, 0, 11, 0}));
    tcp_close(stream);
    // TearDown closes whatever is in this member, so a stream that is already closed must not stay
    // there.
    stream = nullptr;

    ScriptedPeer second({say("x"), drain()});
    reasons().clear();
    char literal[] = "[127.0.0.1]";
    stream = tcp_open(literal, nullptr, static_cast<unsigned long>(second.port()));
    ASSERT_TRUE(stream);
    EXPECT_TRUE(reasons().empty());
    EXPECT_STREQ(tcp_host(stream), "[127.0.0.1]");
    // A literal has nothing to resolve: the argument pointer itself comes back, not a copy.
    EXPECT_EQ(tcp_canonical(literal), literal);
    EXPECT_TRUE(reasons().empty());
}

TEST_F(Tcp, BadLiteralsAreReportedEvenWhenSilent) {
    // The second text is a well-formed address and is refused like the other two. The check comes
    // before any lookup, so no hook call is recorded.
    for (const char *text : {"[abc]", "[255.255.255.255]", "[]"}) {
        calls().clear();
        std::string host = text;
        EXPECT_EQ(tcp_open(host.data(), nullptr, 143 | NET_SILENT), nullptr) << text;
        ASSERT_EQ(calls().size(), 1u) << text;  // one log call, of type 2
        EXPECT_EQ(calls()[0], std::string("log 2 Bad format domain-literal: ") + text);
    }
    EXPECT_TRUE(reasons().empty());
}

TEST_F(Tcp, UnknownHost) {
    // Unlike a malformed literal, an unknown name is not reported under NET_SILENT.
    for (unsigned long flags : {0UL, NET_SILENT}) {
        calls().clear();
        // The .invalid domain is reserved and never resolves in the public DNS.
        char host[] = "no-such-host.invalid";
        EXPECT_EQ(tcp_open(host, nullptr, 143 | flags), nullptr);
        if (flags) EXPECT_TRUE(calls().empty());
        else EXPECT_EQ(logged(2), std::vector<std::string>{"No such host as no-such-host.invalid"});
    }
    char host[] = "no-such-host.invalid";
    // A failed lookup returns the argument pointer, so the caller still has a usable name.
    EXPECT_EQ(tcp_canonical(host), host);
}

TEST_F(Tcp, RefusedConnectReportsTheHostAndPortAsGiven) {
    // Port 0 asks the system for a free port; once the listener is closed, a connect to that port
    // is refused.
    int port = 0;
    int fd = listen_on("127.0.0.1", &port);
    close(fd);  // nobody listens there now
    EXPECT_EQ(tcp_open(localhost_ip, nullptr, static_cast<unsigned long>(port) | NET_NOOPENTIMEOUT),
              nullptr);
    EXPECT_EQ(logged(2), std::vector<std::string>{"Can't connect to 127.0.0.1," +
                                                  std::to_string(port) + ": Connection refused"});
}

// The services database ("echo" is port 7) takes precedence over the port word.
TEST_F(Tcp, ServiceNameOverridesThePort) {
    char service[] = "echo";
    // An address of the loopback net no other test uses, so port 7 is ours.
    std::string address = "127.77." + std::to_string(getpid() % 250 + 1) + ".7";
    int port = 7;
    int fd = listen_on(address.c_str(), &port);
    if (fd < 0) {  // not allowed to bind port 7: the refusal names the port all the same
        EXPECT_EQ(tcp_open(address.data(), service, 4000 | NET_NOOPENTIMEOUT), nullptr);
        EXPECT_EQ(logged(2), std::vector<std::string>{"Can't connect to " + address +
                                                      ",7: Connection refused"});
        GTEST_SKIP() << "cannot bind port 7 here; checked the refusal only";
    }
    // Nothing accepts the connection: the kernel completes it from the listen queue, and
    // NET_NOOPENTIMEOUT keeps the open from waiting for a byte that will not come.
    stream = tcp_open(address.data(), service, 4000 | NET_NOOPENTIMEOUT);
    ASSERT_TRUE(stream);
    EXPECT_EQ(tcp_port(stream), 7u);
    close(fd);
}

// ---- names --------------------------------------------------------------------

TEST(TcpNames, ValidNames) {
    // Letters, digits, dots and dashes pass, and so does the empty name. An underscore, a space, a
    // slash or the two non-ASCII bytes after "caf" make a name invalid.
    struct Case {
        const char *name;
        long valid;
    };
    for (Case c : {Case{"", 1}, Case{"mail.example-1.org", 1}, Case{"A.B", 1}, Case{"bad_name", 0},
                   Case{"sp ace", 0}, Case{"caf\xc3\xa9", 0}, Case{"x/y", 0}})
        EXPECT_EQ(tcp_name_valid(const_cast<char *>(c.name)), c.valid) << c.name;
}

TEST_F(Tcp, StreamNames) {
    ScriptedPeer peer({say("x"), drain()});
    ASSERT_TRUE(open_to(peer));
    reasons().clear();
    EXPECT_STREQ(tcp_remotehost(stream), "localhost");
    EXPECT_EQ(reasons(), (std::vector<int>{10, 1, 2, 0}));
    char *first = tcp_remotehost(stream);
    // The stream keeps the name after the first call and returns the same pointer, so the caller
    // must not free it.
    EXPECT_EQ(tcp_remotehost(stream), first);  // held
    // The next check relies on a high port; on a low one the name would come from the socket's
    // address instead.
    ASSERT_GE(peer.port(), 4096);
    EXPECT_STREQ(tcp_localhost(stream), mylocalhost());  // high port: the machine's name

    mail_parameters(nullptr, SET_ALLOWREVERSEDNS, nullptr);
    char *name = nullptr;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    reasons().clear();
    name = tcp_name(&sin, 1);
    EXPECT_STREQ(name, "[127.0.0.1]");
    EXPECT_TRUE(reasons().empty());
    // Unlike the names held by a stream, the result of tcp_name belongs to the caller.
    fs_give(reinterpret_cast<void **>(&name));
    // Back on both for the check that follows and for later tests, as TearDown leaves this
    // parameter alone.
    mail_parameters(nullptr, SET_ALLOWREVERSEDNS, reinterpret_cast<void *>(1));
    name = tcp_name(&sin, 1);
    EXPECT_STREQ(name, "localhost [127.0.0.1]");
    fs_give(reinterpret_cast<void **>(&name));

    tcp_abort(stream);
    // An abort closes the sockets but keeps the stream and its host name, so tcp_close is still
    // needed to free it.
    EXPECT_STREQ(tcp_host(stream), "127.0.0.1");
}

TEST_F(Tcp, RemoteNameOfAnAbortedStreamIsItsHost) {
    ScriptedPeer peer({say("x"), drain()});
    char literal[] = "[127.0.0.1]";
    stream =
        tcp_open(literal, nullptr, static_cast<unsigned long>(peer.port()) | NET_NOOPENTIMEOUT);
    ASSERT_TRUE(stream);
    // From here on there is no socket to ask for a peer address, so tcp_remotehost falls back on
    // the host text given to the open.
    tcp_abort(stream);
    EXPECT_STREQ(tcp_remotehost(stream), "[127.0.0.1]");
    EXPECT_STREQ(tcp_localhost(stream), mylocalhost());
}

// A low port is named from the socket's local address (needs to bind one).
TEST_F(Tcp, LocalNameOnALowPortComesFromTheSocket) {
    std::string address = "127.78." + std::to_string(getpid() % 250 + 1) + ".1";
    int port = 143;
    int fd = listen_on(address.c_str(), &port);
    if (fd < 0) GTEST_SKIP() << "cannot bind port 143 here";
    mail_parameters(nullptr, SET_ALLOWREVERSEDNS, nullptr);
    stream = tcp_open(address.data(), nullptr, 143 | NET_NOOPENTIMEOUT);
    ASSERT_TRUE(stream);
    EXPECT_STREQ(tcp_localhost(stream), "[127.0.0.1]");
    close(fd);
}

// Server-side names, computed in a child whose standard input is `input`.
std::vector<std::string> server_names(int input, bool reverse) {
    // A child is used because standard input is replaced and the library remembers these names for
    // the life of the process; each call needs a fresh start.
    std::string all =
        in_child([&] {
            dup2(input, 0);
            if (!reverse) mail_parameters(nullptr, SET_ALLOWREVERSEDNS, nullptr);
            reasons().clear();
            long port = tcp_serverport();  // before the host: works it out first
            std::string text = std::string(tcp_clienthost()) + "\n" + tcp_serveraddr() + "\n" +
                               tcp_serverhost() + "\n" + std::to_string(port) + "\n";
            // Flips the setting after the first answers. A name worked out again would now look
            // different, so an unchanged text and an equal pointer show that the first one was
            // kept.
            mail_parameters(nullptr, SET_ALLOWREVERSEDNS, reinterpret_cast<void *>(!reverse));
            char *again = tcp_clienthost();
            text += std::string(again == tcp_clienthost() ? again : "changed") + "\n";
            text += std::to_string(reasons().size()) + "\n";
            return text;
        }).text;
    std::vector<std::string> lines;
    size_t at = 0, nl;
    // Each value ends with a newline, so the last one is not lost. If the child stops early the
    // list comes out short and the comparison fails.
    while ((nl = all.find('\n', at)) != std::string::npos) {
        lines.push_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

TEST_F(Tcp, ServerNamesOfStandardInput) {
    int devnull = open("/dev/null", O_RDONLY);
    // The list holds client host, server address, server host, port, client host again and the
    // number of hook calls. /dev/null is not a socket, so the port is -1 and no lookup is made.
    EXPECT_EQ(
        server_names(devnull, true),
        (std::vector<std::string>{"UNKNOWN", "UNKNOWN", mylocalhost(), "-1", "UNKNOWN", "0"}));
    close(devnull);

    int port = 0;
    int listener = listen_on("127.0.0.1", &port);
    int client = connect_loopback(static_cast<unsigned>(port));
    ASSERT_GE(client, 0);
    // The accepted end stands in for the standard input of a server started for one connection;
    // its local port is the listener's.
    int conn = accept(listener, nullptr, nullptr);
    auto names = server_names(conn, true);
    // Both ends are 127.0.0.1. The 8 hook calls are two reverse lookups of four each, one for the
    // client and one for the server; the repeated client name adds none.
    EXPECT_EQ(names,
              (std::vector<std::string>{"localhost [127.0.0.1]", "127.0.0.1", "localhost",
                                        std::to_string(port), "localhost [127.0.0.1]", "8"}));
    names = server_names(conn, false);
    // With reverse lookup off, both hosts are bracketed addresses and the hook count is 0, even
    // though the setting is switched on before the client name is asked for again.
    EXPECT_EQ(names, (std::vector<std::string>{"[127.0.0.1]", "127.0.0.1", "[127.0.0.1]",
                                               std::to_string(port), "[127.0.0.1]", "0"}));
    close(conn);
    close(client);
    close(listener);
}

}  // namespace
