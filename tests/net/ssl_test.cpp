// TLS client streams against openssl s_server and a scripted TLS peer, with
// certificates from a test CA that the test makes.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// Before c-client's headers, which define T and NIL as macros.
#include "certificates.h"
#include "files.h"
#include "process.h"
#include "scripted_peer.h"
#include "sockets.h"
#include "watchdog.h"
#include "recorder.h"

using namespace support;

namespace {

// `openssl s_server` for one connection; what is written to it goes to the
// client with CR LF line ends. `extra`: further options (SNI: -servername,
// -cert2, -key2).
class SServer {
public:
    // Port 0 lets the system choose a free port, which the loop below reads back from the server's
    // output. The extra options go last, after the fixed ones, and -naccept 1 makes s_server end
    // after one connection, so each test needs its own SServer.
    SServer(const std::string &cert, const std::string &key,
            const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv{"openssl",  "s_server", "-accept", "127.0.0.1:0",
                                      "-cert",    cert,       "-key",    key,
                                      "-naccept", "1",        "-crlf"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The input pipe is what say() writes to: s_server passes its standard input on to the
        // connected client.
        server_ = start(argv, {.input_pipe = true});
        // It names its port once it listens: "ACCEPT 127.0.0.1:PORT".
        for (std::string line; port_ == 0 && !(line = read_line(server_.out, 10000)).empty();)
            if (auto at = line.find("ACCEPT 127.0.0.1:"); at != std::string::npos)
                port_ = std::stoi(line.substr(at + 17));
    }
    int port() const { return port_; }
    // The line must bring its own "\n", which -crlf turns into CR LF. Without -quiet, s_server
    // takes some letters at the start of a line as commands (q and Q end the connection), so a
    // text should not begin with one of them. A failed assertion here leaves say() but not the
    // test that called it.
    void say(const std::string &line) {
        ASSERT_EQ(write(server_.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Whether the server prints `text` from the client (10 s without output: no).
    bool heard(const std::string &text) {
        // The search covers everything read so far, so a text that arrives split over two reads is
        // still found. Nothing is removed after a match: asking again for a text heard earlier
        // succeeds at once and proves nothing new.
        while (heard_.find(text) == std::string::npos) {
            pollfd p{server_.out, POLLIN, 0};
            char buffer[512];
            // The 10 seconds start again with each read. A timeout and a poll error become -1 and
            // end of output gives 0, so one test below covers every way to fail.
            ssize_t got = poll(&p, 1, 10000) == 1 ? read(server_.out, buffer, sizeof buffer) : -1;
            if (got <= 0) return false;
            heard_.append(buffer, got);
        }
        return true;
    }

    // Ends the server at once: its socket closes without a TLS close.
    void vanish() { server_.stop(); }

private:
    Daemon server_;
    int port_ = 0;
    std::string heard_;
};

// A TCP relay in front of a server on 127.0.0.1, for one connection. What
// the client sends goes on at once; what the server sends is held
// `delay_ms` for each read of it, or after dribble() goes on in pieces of
// `piece` bytes, `gap_ms` apart.
class Relay {
public:
    // The socket listens before the thread starts, so port() is valid when the constructor
    // returns, and a client may connect before run() has reached accept().
    Relay(int server_port, int delay_ms) : server_port_(server_port), delay_ms_(delay_ms) {
        listener_ = listen_on("127.0.0.1", &port_);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters. The flag ends the loop in run() at its next pass, and the shutdown wakes
    // an accept() that no client ever answered (as Linux does). The listener is closed only after
    // the join, so the thread cannot use a descriptor number that was closed and given out again.
    ~Relay() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    // Called from the test's thread while run() is working, hence the atomics. The gap is stored
    // first because a piece size other than 0 is what switches run() over: once it sees the new
    // size, the new gap is there too. A piece of 0 means the plain delay.
    void dribble(size_t piece, int gap_ms) {
        gap_ms_ = gap_ms;
        piece_ = piece;
    }

private:
    void run() {
        // One connection only. It fails when the destructor shuts the listener down before a
        // client came, and then there is nothing to close here.
        int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        // The server is contacted only once a client is there. When this fails the loop is
        // skipped, and the client just sees its connection close.
        int server = connect_loopback(static_cast<unsigned>(server_port_));
        char buffer[16384];
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // The 100 ms limit is there for the stop flag: with both sides quiet, the loop still comes
        // round to look at it.
        while (!stopping_ && server >= 0 && poll(p, 2, 100) >= 0) {
            // Any event counts, not only POLLIN: after a hangup or an error the read returns 0 or
            // less, and that ends the relay.
            if (p[0].revents) {
                ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0 || !write_all(server, std::string(buffer, static_cast<size_t>(n))))
                    break;
            }
            if (p[1].revents) {
                ssize_t n = read(server, buffer, sizeof buffer);
                if (n <= 0) break;
                // Without dribble() the whole read is one piece, sent after one delay. With a
                // piece size of 8, a read of 20 bytes goes out as 8, 8 and 4.
                size_t piece = piece_ ? piece_.load() : static_cast<size_t>(n);
                for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(piece)) {
                    // The pause comes before each piece, the first included, so 7 pieces at a gap
                    // of 300 ms take 2.1 s. Nothing is read from either side meanwhile.
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(piece_ ? gap_ms_.load() : delay_ms_));
                    size_t size = std::min(piece, static_cast<size_t>(n - at));
                    if (!write_all(client, std::string(buffer + at, size))) break;
                }
            }
        }
        // Reached when either side ended, so both ends are closed and the other side sees the end
        // of its connection too.
        close(client);
        if (server >= 0) close(server);
    }
    int server_port_, delay_ms_;
    std::atomic<size_t> piece_{0};
    std::atomic<int> gap_ms_{0};
    std::atomic<bool> stopping_{false};
    int listener_ = -1, port_ = 0;
    std::thread thread_;
};

// With none, no callback is installed and the library decides alone. The other two install
// certificate_query, which answers 1 or 0.
enum class Query { none, accept, refuse };
// What start() gives back: a working stream, a null pointer, or a stream object whose tcp and
// connection are both null, as the NET_TRYSSL cases expect after a certificate failure.
enum class Outcome { stream, null, placeholder };

// Global, like the mode below, because the library calls a plain function pointer that carries no
// context. SetUp() clears the list and resets the mode, so nothing passes from one test to the
// next.
std::vector<std::string> queries;
Query query_mode = Query::none;
// Records its arguments as "reason|host|subject", the form in which the cases list them, and
// answers 1 only in accept mode.
long certificate_query(char *reason, char *host, char *cert) {
    queries.push_back(std::string(reason) + "|" + host + "|" + cert);
    return query_mode == Query::accept;
}

std::vector<std::string> failures;
// Only the top eight bits of the flags go into the record, as a decimal number. The lower bits are
// dropped, so the expected text does not depend on them.
void tls_failure(char *host, char *reason, unsigned long flags) {
    failures.push_back(std::string(host) + "|" + reason + "|" +
                       std::to_string(flags & 0xff000000UL));
}

// Base of the suites that open real TLS streams. The certificates are made once for each suite,
// while settings, records and the stream belong to a single test. A test that closes its stream
// itself must set the member to null, or TearDown() would close it a second time.
class Tls : public ::testing::Test {
protected:
    // The derived suites inherit this function, so it runs again for each of them. The two static
    // pointers are filled anew after TearDownTestSuite() of the suite before has freed them.
    static void SetUpTestSuite() {
        dir = new TempDir("nettest");
        pki = new CertificateAuthority({.cn = "Net Test CA", .org = "Net Test"});
        // SetUp() names this file as the place where OpenSSL looks for authorities, so
        // certificates signed by pki verify and the self-signed ones do not.
        dir->write("ca.pem", pki->cert());
        pki->issue({.cn = "localhost", .from_days = -1, .to_days = 30}).write(dir->path(), "good");
        pki->issue({.cn = "*.example.test", .from_days = -1, .to_days = 30})
            .write(dir->path(), "wild");
        pki->issue({.cn = "other.example.test", .from_days = -1, .to_days = 30})
            .write(dir->path(), "other");
        pki->issue({.cn = "localhost", .from_days = -1, .to_days = 30, .self_signed = true})
            .write(dir->path(), "self");
        pki->issue(
               {.cn = "other.example.test", .from_days = -1, .to_days = 30, .self_signed = true})
            .write(dir->path(), "selfother");
        // Valid from 30 days ago until yesterday, and signed by the CA for the right name, so the
        // date is the one thing that can fail.
        pki->issue({.cn = "localhost", .from_days = -30, .to_days = -1})
            .write(dir->path(), "expired");
        // What s_server shows when no server name reached it. A case that asks for mail.sni.test
        // and gets this certificate fails on the name, which proves that the name was not sent.
        pki->issue(CertSpec{.cn = "placeholder.invalid", .alt_names = {"DNS:placeholder.invalid"}})
            .write(dir->path(), "placeholder");
        pki->issue(CertSpec{.alt_names = {"DNS:mail.sni.test"}}).write(dir->path(), "sni");
        pki->issue(CertSpec{.alt_names = {"DNS:alt.example.test"}}).write(dir->path(), "altonly");
        // The common name fits localhost but the DNS entry does not. When DNS entries exist the
        // common name must not count, so this certificate has to be refused for localhost.
        pki->issue(CertSpec{.cn = "localhost", .alt_names = {"DNS:other.example.test"}})
            .write(dir->path(), "cnnotalt");
        pki->issue(CertSpec{.alt_names = {"DNS:*.wild.test"}}).write(dir->path(), "wildalt");
        pki->issue(CertSpec{.alt_names = {"IP:127.0.0.1", "DNS:localhost"}})
            .write(dir->path(), "ip");
        // The organization holds the text "/CN=good.test". A search through the one-line subject
        // would find that name first, while the real common name is evil.test.
        pki->issue(CertSpec{.cn = "evil.test", .org = "x/CN=good.test"})
            .write(dir->path(), "injected");
        // The length is given because the text holds a zero byte: 4 for "DNS:", 9 for "good.test",
        // 1 for the zero and 10 for ".evil.test" make 24. Without it the string would end after
        // "good.test" and the certificate would be an ordinary one for that name.
        pki->issue(CertSpec{.alt_names = {std::string("DNS:good.test\0.evil.test", 24)}})
            .write(dir->path(), "nulalt");
    }
    static void TearDownTestSuite() {
        delete pki;
        delete dir;
    }
    void SetUp() override {
        // OpenSSL takes its default certificate file and folder from these two variables. Both are
        // set before any stream is opened, so the test CA counts and a folder named in the
        // caller's environment does not.
        setenv("SSL_CERT_FILE", dir->file("ca.pem").c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        link_log_recorder();
        ssl_onceonlyinit();
        queries.clear();
        failures.clear();
        query_mode = Query::none;
        // Callbacks are settings of the whole process, so one that an earlier test installed would
        // still be called here unless it is removed.
        mail_parameters(nullptr, SET_SSLCERTIFICATEQUERY, nullptr);
        mail_parameters(nullptr, SET_SSLFAILURE, nullptr);
    }
    void TearDown() override {
        // First of all, the recording hook must let go of the peer and of the counter. The peer
        // was a local of the test body and is gone by now, and the counter lies inside the stream
        // that the next line closes.
        ScriptedPeer::watch(nullptr, nullptr);
        if (stream) ssl_close(stream);
        // The timeouts and the timeout hook also outlive a test. Left in place, a limit of 1
        // second would bound the handshakes of later tests.
        mail_parameters(nullptr, SET_READTIMEOUT, nullptr);
        mail_parameters(nullptr, SET_WRITETIMEOUT, nullptr);
        mail_parameters(nullptr, SET_TIMEOUT, nullptr);
    }
    static std::string cert(const std::string &name) { return dir->file(name + ".pem"); }
    static std::string key(const std::string &name) { return dir->file(name + ".key"); }
    // A TCP stream to the peer on the loopback, then TLS for `host`.
    ssl_stream *start(int port, const char *host, unsigned long flags) {
        // The address to connect to is fixed and separate from `host`, so a test can ask for any
        // name without a name lookup. The flag shares one argument with the port number, which
        // takes the low bits.
        char literal[] = "[127.0.0.1]";
        tcp_stream *tcp =
            tcp_open(literal, nullptr, static_cast<unsigned long>(port) | NET_NOOPENTIMEOUT);
        if (!tcp) return nullptr;
        // From here on the TCP stream belongs to the TLS layer, which closes it when the handshake
        // fails, so no caller of start() has to.
        return static_cast<ssl_stream *>(ssl_client_start(tcp, const_cast<char *>(host), flags));
    }
    static TempDir *dir;
    static CertificateAuthority *pki;
    // Kept in the fixture and not in the test body, so that TearDown() closes it even when a fatal
    // assertion leaves the test early.
    ssl_stream *stream = nullptr;
};
TempDir *Tls::dir = nullptr;
CertificateAuthority *Tls::pki = nullptr;

// The qualified name is needed: inside this namespace the one-argument function hides the
// two-argument template, and a plain call would not find it.
std::string take_line(ssl_stream *s) { return support::take_line(s, ssl_getline); }

// The memory BIO reads the text in place, so `pem` must live until the parse is done, which it
// does even as a temporary of the call. Gives null for a text that does not parse. The caller
// frees the result with X509_free.
X509 *cert_of(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// OpenSSL's verdict for a host against a certificate whose one name is the
// pattern, as a DNS subject alternative name.
long openssl_matches(const std::string &pattern, const std::string &host) {
    X509 *cert = cert_of(self_signed({.alt_names = {"DNS:" + pattern}}).cert);
    // OpenSSL answers 1 for a match, 0 for none and a negative number for an error. The comparison
    // turns the last two into 0, so the result fits the 0 or 1 of host_matches_cert.
    long match = X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
    X509_free(cert);
    return match;
}

// A star stands for part of one name, by the rules of OpenSSL's
// X509_check_host (RFC 6125/9525): only in the leftmost label, at most one,
// never in an A-label, never just above a one-label public suffix.
TEST(TlsNames, HostMatchesCertificatePattern) {
    struct Case {
        const char *pattern, *host;
        // One value for two verdicts: ours and OpenSSL's must both equal it, so a row cannot
        // record a difference between them.
        long match;
    };
    // Some rows traced: in "*bb.cc.dd" the star stands for "a" against "abb.cc.dd" and for nothing
    // against "bb.cc.dd". "*.example.test" takes the whole label "xn--abc", but "x*.example.test"
    // does not, since a star beside other letters may not cover part of an A-label.
    for (Case c :
         {Case{"*.bb.cc", "aa.bb.cc", 1}, Case{"*.bb.cc", "x.bb.cc", 1},
          Case{"*.bb.cc", "bb.cc", 0}, Case{"*.bb.cc", "aa.x.bb.cc", 0},
          // "*bb.cc" lies just above the suffix "cc": the star is plain text.
          Case{"*bb.cc", "bb.cc", 0}, Case{"*bb.cc", "abb.cc", 0}, Case{"*bb.cc", "a.bb.cc", 0},
          Case{"*bb.cc.dd", "abb.cc.dd", 1}, Case{"*bb.cc.dd", "bb.cc.dd", 1},
          Case{"aa*.bb.cc", "aa.bb.cc", 1}, Case{"aa*.bb.cc", "aa2.bb.cc", 1},
          Case{"aa*.bb.cc", "x.bb.cc", 0}, Case{"*", "", 0}, Case{"*", "host", 0},
          Case{"AA.BB.CC", "aa.bb.cc", 1}, Case{"AA.BB.CC", "aa.bb.dd", 0},
          Case{"aa.bb.cc", "AA.BB.CC", 1}, Case{"aa.bb", "aa.bb.cc", 0},
          Case{"aa.bb.cc", "aa.bb", 0}, Case{"*.test", "example.test", 0},
          Case{"*.example.test", "example.test", 0}, Case{"*.EXAMPLE.test", "Mail.example.TEST", 1},
          Case{"a.*.example.test", "a.b.example.test", 0},
          Case{"*.*.example.test", "a.b.example.test", 0},
          Case{"**.example.test", "a.example.test", 0},
          Case{"f*o.example.test", "foo.example.test", 0},
          Case{"xn--*.example.test", "xn--abc.example.test", 0},
          Case{"x*.example.test", "xn--abc.example.test", 0},
          Case{"*.example.test", "xn--abc.example.test", 1},
          Case{"*.example.test", "a_b.example.test", 0},
          Case{"*.example.test", "*.example.test", 1}})
        EXPECT_EQ(std::make_pair(
                      host_matches_cert(const_cast<char *>(c.host), const_cast<char *>(c.pattern)),
                      openssl_matches(c.pattern, c.host)),
                  std::make_pair(c.match, c.match))
            << c.pattern << " vs " << c.host << " (ours, OpenSSL's)";
}

// The whole name check of a certificate, with OpenSSL's verdict beside
// ours: X509_check_host for a name (given without its trailing dot),
// X509_check_ip_asc for an address (in its standard form). They differ
// where the common name of an address counts for us (when the certificate
// has no IP address entries), and for a host that begins with a dot, which
// OpenSSL reads as "any name below".
TEST(TlsNames, CertificateAgainstHost) {
    struct Case {
        CertSpec spec;
        const char *host;
        long ours;                        // 1 match, 0 mismatch, -1 no common name
        long openssl;                     // 1 match
        const char *reference = nullptr;  // what OpenSSL is asked, when not the host
    };
    const std::vector<std::string> ip = {"IP:127.0.0.1"};
    for (const Case &c : {
             Case{{.alt_names = {"DNS:mail.example.test"}}, "mail.example.test", 1, 1},
             Case{{.alt_names = {"DNS:mail.example.test"}},
                  "mail.example.test.",
                  1,
                  1,
                  "mail.example.test"},
             Case{{.alt_names = {"DNS:*.test"}}, "example.test", 0, 0},
             Case{{.alt_names = {"DNS:a.example.test"}}, ".example.test", 0, 1},
             Case{{.cn = "*.example.test"}, "a.example.test", 1, 1},
             Case{{.cn = "*.test"}, "example.test", 0, 0},
             Case{{.cn = "a.*.example.test"}, "a.b.example.test", 0, 0},
             Case{{.cn = "mail.example.test", .alt_names = {"DNS:other.test"}},
                  "mail.example.test",
                  0,
                  0},
             Case{{.cn = "mail.example.test", .alt_names = ip}, "mail.example.test", 1, 1},
             Case{{.org = "No Names"}, "mail.example.test", -1, 0},
             Case{{.alt_names = ip}, "127.0.0.1", 1, 1},
             Case{{.alt_names = ip}, "[127.0.0.1]", 1, 1, "127.0.0.1"},
             Case{{.alt_names = ip}, "[127.1]", 1, 1, "127.0.0.1"},
             Case{{.alt_names = ip}, "127.1", 1, 1, "127.0.0.1"},
             Case{{.alt_names = ip}, "127.0.0.2", 0, 0},
             Case{{.alt_names = {"IP:::1"}}, "[::1]", 1, 1, "::1"},
             Case{{.cn = "127.0.0.1", .alt_names = {"IP:127.0.0.2"}}, "127.0.0.1", 0, 0},
             Case{{.cn = "127.0.0.1", .alt_names = {"DNS:localhost"}}, "127.0.0.1", 1, 0},
             Case{{.cn = "127.0.0.1"}, "[127.0.0.1]", 1, 0, "127.0.0.1"},
             Case{{.cn = "[127.0.0.1]"}, "[127.0.0.1]", 0, 0, "127.0.0.1"},
             Case{{.cn = "*.0.0.1"}, "127.0.0.1", 0, 0},
             Case{{.cn = "127.0.0.1"}, "[127.0.0.1 x]", 0, 0, "127.0.0.1 x"},
         }) {
        X509 *cert = cert_of(self_signed(c.spec).cert);
        ASSERT_NE(cert, nullptr) << c.host;
        std::string reference = c.reference ? c.reference : c.host;
        // A bracket or a digit at the start selects the address check, so "[::1]" and "127.1" are
        // addresses and ".example.test" is a name. A row with a host name that begins with a digit
        // would be put to the wrong OpenSSL function.
        bool address = c.host[0] == '[' || isdigit(static_cast<unsigned char>(c.host[0]));
        long openssl =
            (address ? X509_check_ip_asc(cert, reference.c_str(), 0)
                     : X509_check_host(cert, reference.data(), reference.size(), 0, nullptr)) == 1;
        EXPECT_EQ(std::make_pair(cert_matches_host(cert, const_cast<char *>(c.host)), openssl),
                  std::make_pair(c.ours, c.openssl))
            << c.host << " against " << c.spec.cn << " " << testing::PrintToString(c.spec.alt_names)
            << " (ours, OpenSSL's)";
        X509_free(cert);
    }
}

// A name of many stars once took the check seconds (24) or for ever (48).
TEST(TlsNames, ManyStarsReturnAtOnce) {
    std::string stars = std::string(48, '*') + "z.example.test";
    X509 *cert = cert_of(self_signed({.cn = stars}).cert);
    ASSERT_NE(cert, nullptr);
    // The check runs in a child with an alarm of 10 seconds, so a matcher that tries every split
    // of the 48 stars ends that child and fails the test instead of stopping the whole run.
    ChildResult child = in_child(
        [&] {
            char host[] = "mailserver.example.test";
            // Both ways in are tried, the pattern matcher alone and the full check of a
            // certificate. The results come back as text, "0 0" when neither matches.
            return std::to_string(host_matches_cert(host, stars.data())) + " " +
                   std::to_string(cert_matches_host(cert, host));
        },
        {}, {.alarm_seconds = 10});
    EXPECT_EQ(child.status, 0) << "killed by its alarm";
    EXPECT_EQ(child.text, "0 0");
    EXPECT_EQ(openssl_matches(stars, "mailserver.example.test"), 0);
    X509_free(cert);
}

// Null when the file cannot be opened or holds no certificate. The caller frees the result.
X509 *read_cert(const std::string &file) {
    FILE *f = fopen(file.c_str(), "r");
    X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    return cert;
}

// The common name is the attribute's value, not a "/CN=" found anywhere in
// the one-line subject text.
TEST(TlsNames, CommonNameIsTheAttribute) {
    // These tests do not use the Tls fixture, so they need a folder and an authority of their own.
    TempDir dir;
    CertificateAuthority pki({.cn = "Net Test CA", .org = "Net Test"});
    struct Case {
        const char *name;
        CertSpec spec;
        const char *cn;  // null: none
    };
    // In "none" the only "/CN=" is inside the organization, so there is no common name at all. In
    // "nul" the length 20 (9 + 1 + 10) keeps the bytes behind the zero, and the expected result is
    // null, not the part "good.test" before it.
    for (const Case &c :
         {Case{"plain", CertSpec{.cn = "mail.example.org"}, "mail.example.org"},
          Case{"injected", CertSpec{.cn = "evil.test", .org = "x/CN=good.test"}, "evil.test"},
          Case{"none", CertSpec{.org = "a/CN=*.test"}, nullptr},
          Case{"nul", CertSpec{.cn = std::string("good.test\0.evil.test", 20)}, nullptr}}) {
        pki.issue(c.spec).write(dir.path(), c.name);
        X509 *cert = read_cert(dir.file(std::string(c.name) + ".pem"));
        ASSERT_NE(cert, nullptr) << c.name;
        char *cn = cert_common_name(cert);
        // The text "<null>" stands for a null pointer on both sides, so one comparison covers a
        // missing name and a wrong one.
        EXPECT_EQ(cn ? std::string(cn) : "<null>", c.cn ? c.cn : "<null>") << c.name;
        // The name is a copy that the caller owns and must free with fs_give, which takes the
        // address of the pointer.
        if (cn) fs_give(reinterpret_cast<void **>(&cn));
        X509_free(cert);
    }
}

TEST(TlsInit, RegistersTheDriverAndTheStartOnce) {
    // Called twice on purpose: SetUp() of the fixture calls it before every test, so repeated
    // calls must leave the same driver and start function registered.
    ssl_onceonlyinit();
    ssl_onceonlyinit();
    EXPECT_EQ(mail_parameters(nullptr, GET_SSLDRIVER, nullptr), &ssl_driver);
    EXPECT_EQ(mail_parameters(nullptr, GET_SSLSTART, nullptr),
              reinterpret_cast<void *>(ssl_client_start));
    EXPECT_EQ(ssl_aopen(nullptr, nullptr, nullptr), nullptr);
}

// ---- certificate checks against openssl s_server ----------------------------------

struct CertCase {
    const char *name;
    // Base name of a .pem and .key pair that SetUpTestSuite() wrote, not a path.
    const char *cert;  // s_server's certificate
    const char *host;  // name the client asks for
    unsigned long flags;
    Query query;
    Outcome outcome;
    // Compared as a whole list, so an empty one demands that nothing was logged with this type.
    std::vector<std::string> errors;  // mm_log type 2 texts
    std::vector<std::string> asked;   // certificate-query calls: reason|host|subject
    std::vector<std::string> server =
        {};  // further s_server options; "@NAME" is a file of the test's
};
// GoogleTest finds this by the type's namespace and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const CertCase &c, std::ostream *os) { *os << c.name; }

class TlsCerts : public Tls, public ::testing::WithParamInterface<CertCase> {};

const std::string org = "/O=Net Test/CN=";
const char mismatch[] = "Server name does not match certificate";

// The rows follow one scheme for a bad certificate. Without a callback the failure is logged. With
// one, the callback is asked and nothing is logged, even when it refuses. NET_NOVALIDATECERT skips
// both, and NET_TRYSSL turns the null result into a placeholder.
std::vector<CertCase> cert_cases() {
    // The server refuses any name but one that nobody asks for: the client sends none.
    const std::vector<std::string> refuse_any_name = {
        "-servername", "nobody.invalid", "-servername_fatal", "-cert2",
        "@good.pem",   "-key2",          "@good.key"};
    // Details of the texts: a slash inside the organization shows as "\/" in the subject, so the
    // injected name stays apart from the real one. In "m\xc3\xa4il" the escape ends before the i,
    // which is no hex digit; a letter from a to f there would be read as part of it.
    return {
        {"matching_name", "good", "localhost", 0, Query::none, Outcome::stream, {}, {}},
        {"wildcard", "wild", "mail.example.test", 0, Query::none, Outcome::stream, {}, {}},
        {"wildcard_two_labels",
         "wild",
         "a.mail.example.test",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for a.mail.example.test: " + std::string(mismatch) + ": " + org +
          "*.example.test"},
         {}},
        {"wrong_name",
         "other",
         "localhost",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for localhost: " + std::string(mismatch) + ": " + org +
          "other.example.test"},
         {}},
        {"wrong_name_accepted",
         "other",
         "localhost",
         0,
         Query::accept,
         Outcome::stream,
         {},
         {std::string(mismatch) + "|localhost|" + org + "other.example.test"}},
        {"wrong_name_refused",
         "other",
         "localhost",
         0,
         Query::refuse,
         Outcome::null,
         {},
         {std::string(mismatch) + "|localhost|" + org + "other.example.test"}},
        {"self_signed",
         "self",
         "localhost",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for localhost: self-signed certificate: " + org + "localhost"},
         {}},
        {"self_signed_accepted",
         "self",
         "localhost",
         0,
         Query::accept,
         Outcome::stream,
         {},
         {"self-signed certificate|localhost|" + org + "localhost"}},
        {"expired",
         "expired",
         "localhost",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for localhost: certificate has expired: " + org + "localhost"},
         {}},
        {"expired_not_validated",
         "expired",
         "localhost",
         NET_NOVALIDATECERT,
         Query::refuse,
         Outcome::stream,
         {},
         {}},
        {"self_signed_wrong_name_not_validated",
         "selfother",
         "localhost",
         NET_NOVALIDATECERT,
         Query::refuse,
         Outcome::stream,
         {},
         {}},
        {"wrong_name_try",
         "other",
         "localhost",
         NET_TRYSSL,
         Query::none,
         Outcome::placeholder,
         {"Certificate failure for localhost: " + std::string(mismatch) + ": " + org +
          "other.example.test"},
         {}},
        {"refused_try",
         "self",
         "localhost",
         NET_TRYSSL,
         Query::refuse,
         Outcome::placeholder,
         {},
         {"self-signed certificate|localhost|" + org + "localhost"}},
        {"after_starttls",
         "good",
         "localhost",
         NET_TLSCLIENT,
         Query::none,
         Outcome::stream,
         {},
         {}},
        // The name goes out as SNI; without it the server shows a placeholder.
        {"sni_picks_the_certificate",
         "placeholder",
         "mail.sni.test",
         0,
         Query::none,
         Outcome::stream,
         {},
         {},
         {"-servername", "mail.sni.test", "-cert2", "@sni.pem", "-key2", "@sni.key"}},
        {"alt_name_without_common_name",
         "altonly",
         "alt.example.test",
         0,
         Query::none,
         Outcome::stream,
         {},
         {}},
        {"alt_name_of_another_host",
         "altonly",
         "other.example.test",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for other.example.test: " + std::string(mismatch) + ": /O=Net Test"},
         {}},
        {"common_name_not_in_alt_names",
         "cnnotalt",
         "localhost",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for localhost: " + std::string(mismatch) + ": " + org + "localhost"},
         {}},
        {"wildcard_alt_name", "wildalt", "mail.wild.test", 0, Query::none, Outcome::stream, {}, {}},
        {"wildcard_alt_name_two_labels",
         "wildalt",
         "a.mail.wild.test",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for a.mail.wild.test: " + std::string(mismatch) + ": /O=Net Test"},
         {}},
        // An address is matched against the IP entries and never sent as SNI
        // (the server refuses any name but one that nobody asks for).
        {"ip_entry", "ip", "127.0.0.1", 0, Query::none, Outcome::stream, {}, {}, refuse_any_name},
        {"ip_entry_literal",
         "ip",
         "[127.0.0.1]",
         0,
         Query::none,
         Outcome::stream,
         {},
         {},
         refuse_any_name},
        {"ip_entry_short_literal",
         "ip",
         "[127.1]",
         0,
         Query::none,
         Outcome::stream,
         {},
         {},
         refuse_any_name},
        {"ip_entry_short_address",
         "ip",
         "127.1",
         0,
         Query::none,
         Outcome::stream,
         {},
         {},
         refuse_any_name},
        // SNI goes without the trailing dot (the name is checked without it
        // too); a name with bytes outside ASCII is not sent.
        {"sni_without_trailing_dot",
         "placeholder",
         "mail.sni.test.",
         0,
         Query::none,
         Outcome::stream,
         {},
         {},
         {"-servername", "mail.sni.test", "-cert2", "@sni.pem", "-key2", "@sni.key"}},
        {"no_sni_outside_ascii",
         "good",
         "m\xc3\xa4il.example.test",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for m\xc3\xa4il.example.test: " + std::string(mismatch) + ": " +
          org + "localhost"},
         {},
         refuse_any_name},
        {"ip_entry_other_address",
         "ip",
         "127.0.0.2",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for 127.0.0.2: " + std::string(mismatch) + ": /O=Net Test"},
         {}},
        {"name_not_matched_by_ip_entry_host",
         "ip",
         "other.example.test",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for other.example.test: " + std::string(mismatch) + ": /O=Net Test"},
         {}},
        // "/CN=good.test" inside the organization is no common name.
        {"injected_common_name",
         "injected",
         "good.test",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for good.test: " + std::string(mismatch) +
          ": /O=x\\/CN=good.test/CN=evil.test"},
         {}},
        {"real_common_name_of_injected",
         "injected",
         "evil.test",
         0,
         Query::none,
         Outcome::stream,
         {},
         {}},
        {"alt_name_cut_by_nul",
         "nulalt",
         "good.test",
         0,
         Query::none,
         Outcome::null,
         {"Certificate failure for good.test: " + std::string(mismatch) + ": /O=Net Test"},
         {}},
    };
}

TEST_P(TlsCerts, Handshake) {
    const CertCase &c = GetParam();
    std::vector<std::string> options;
    // The folder does not exist yet when the table of cases is built, so file names are marked
    // with "@" and completed here: "@sni.pem" becomes the path of sni.pem in the test's folder.
    for (auto &o : c.server) options.push_back(o[0] == '@' ? dir->file(o.substr(1)) : o);
    SServer server(cert(c.cert), key(c.cert), options);
    ASSERT_GT(server.port(), 0);
    query_mode = c.query;
    // For Query::none the setting stays null, as SetUp() left it. Installing a callback that
    // refuses would be a different case, since the failure would then not be logged.
    if (c.query != Query::none)
        mail_parameters(nullptr, SET_SSLCERTIFICATEQUERY,
                        reinterpret_cast<void *>(certificate_query));
    stream = start(server.port(), c.host, c.flags);
    // The log and the queries are compared before the outcome, because the assertions in the
    // switch can end the test and would hide which message came.
    EXPECT_EQ(logged(2), c.errors);
    EXPECT_EQ(queries, c.asked);
    switch (c.outcome) {
    case Outcome::null: EXPECT_EQ(stream, nullptr); break;
    case Outcome::placeholder:
        ASSERT_NE(stream, nullptr);
        // Every call on a placeholder must fail at once without touching the null members. The
        // empty write is the probe: it returns 0 here and 1 on a live stream, as the next case
        // checks.
        EXPECT_EQ(stream->tcp, nullptr);
        EXPECT_EQ(stream->connection, nullptr);
        EXPECT_EQ(ssl_sout(stream, const_cast<char *>(""), 0),
                  0);  // how the mail library tells it apart
        EXPECT_EQ(ssl_getline(stream), nullptr);
        EXPECT_EQ(ssl_getdata(stream), 0);
        break;
    case Outcome::stream:
        ASSERT_NE(stream, nullptr);
        EXPECT_GE(SSL_version(stream->connection), TLS1_2_VERSION);
        EXPECT_EQ(ssl_sout(stream, const_cast<char *>(""), 0), 1);
        // One line in each direction, to show that the connection carries data and not only that
        // the handshake ended well.
        server.say("hello from s_server\n");
        EXPECT_EQ(take_line(stream), "hello from s_server");
        EXPECT_EQ(ssl_soutr(stream, const_cast<char *>("ping\r\n")), 1);
        EXPECT_TRUE(server.heard("ping\r\n"));
        break;
    }
}

// The case names become parts of test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TlsCerts, ::testing::ValuesIn(cert_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tls, FailureCallbackTakesTheReportInsteadOfTheLog) {
    SServer server(cert("other"), key("other"));
    mail_parameters(nullptr, SET_SSLFAILURE, reinterpret_cast<void *>(tls_failure));
    EXPECT_EQ(start(server.port(), "localhost", 0), nullptr);
    EXPECT_TRUE(logged(2).empty());
    // The final 0 is what the mask in tls_failure leaves of the flags, as the stream was asked for
    // with none.
    EXPECT_EQ(failures, std::vector<std::string>{"localhost|" + std::string(mismatch) + ": " + org +
                                                 "other.example.test|0"});
}

TEST_F(Tls, OpenThroughTheDriverWithTheHookInOrder) {
    SServer server(cert("good"), key("good"));
    char host[] = "localhost";
    // Fetched through the registered parameter and called through its table, the way a user of the
    // driver would, and not by calling the ssl_ functions directly.
    auto *driver = static_cast<NETDRIVER *>(mail_parameters(nullptr, GET_SSLDRIVER, nullptr));
    // Here the host is a name and not an address literal, so a lookup takes place and shows up as
    // the first reasons in the list below.
    stream = static_cast<ssl_stream *>(
        driver->open(host, nullptr, static_cast<unsigned long>(server.port()) | NET_NOOPENTIMEOUT));
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(static_cast<char *>(driver->host(stream)), "localhost");
    EXPECT_EQ(driver->port(stream), static_cast<unsigned long>(server.port()));
    EXPECT_STREQ(ssl_remotehost(stream), "localhost");
    EXPECT_STREQ(ssl_localhost(stream), mylocalhost());
    server.say("line\n");
    EXPECT_EQ(take_line(stream), "line");
    EXPECT_EQ(ssl_sout(stream, const_cast<char *>("x\r\n"), 3), 1);
    EXPECT_TRUE(server.heard("x\r\n"));
    // Closed here and not in TearDown(), because the expected list ends with the reasons of the
    // close: 14, 0, 0.
    ssl_close(stream);
    stream = nullptr;
    // lookup, connect, handshake, reverse lookup of the peer, read, write, close
    EXPECT_EQ(reasons(),
              (std::vector<int>{10, 1, 2, 0, 11, 0, 1, 2, 10, 1, 2, 0, 12, 0, 13, 0, 14, 0, 0}));
}

TEST_F(Tls, PeerWithoutTlsFailsQuietlyOnlyWhenTrying) {
    for (unsigned long flags : {0UL, NET_TRYSSL}) {
        // Without this the second round would still see the error logged by the first and fail its
        // check for silence.
        calls().clear();
        // The line is sent with say() because no stream is watched during a handshake: a chunk()
        // would wait for a release that does not come.
        ScriptedPeer peer({say("* OK not TLS\r\n"), hang_up()});
        EXPECT_EQ(start(peer.port(), "localhost", flags), nullptr);
        if (flags) EXPECT_TRUE(logged(2).empty());
        else
            EXPECT_EQ(logged(2), std::vector<std::string>{
                                     "TLS/SSL failure for localhost: SSL negotiation failed"});
    }
}

// The handshake waits like a read: bounded by the read timeout, with the
// timeout hook asked, and a failed handshake closes the TCP stream.
TEST_F(Tls, HandshakeWithAPeerThatNeverSpeaksTlsTimesOut) {
    mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(1));
    mail_parameters(nullptr, SET_TIMEOUT, reinterpret_cast<void *>(extend));
    for (long answers : {0L, 1L}) {
        calls().clear();
        hook_calls.clear();
        hook_answers = answers;
        // The peer reads all it is sent and answers nothing, so the client has to wait, and the
        // peer can tell later whether the connection was closed.
        ScriptedPeer peer({drain()});
        char literal[] = "[127.0.0.1]";
        tcp_stream *tcp =
            tcp_open(literal, nullptr, static_cast<unsigned long>(peer.port()) | NET_NOOPENTIMEOUT);
        ASSERT_TRUE(tcp);
        char host[] = "localhost";
        // One wait lasts 1 second and each answer grants another, so 1 or 2 seconds are expected
        // against limits of 3 and 6.
        EXPECT_EQ(returns_within(3.0 * static_cast<double>(answers + 1),
                                 cut_socket(tcp->input_socket),
                                 [&] { return ssl_client_start(tcp, host, 0); }),
                  nullptr);
        // The hook is asked once after every wait, the last one included: with 1 answer it grants
        // one wait and refuses the next, which makes 2 calls.
        EXPECT_EQ(hook_calls.size(), static_cast<size_t>(answers + 1));
        EXPECT_EQ(logged(2), std::vector<std::string>{
                                 "TLS/SSL failure for localhost: SSL negotiation failed"});
        // The peer's script gets past its read only at the end of input, so this also shows that
        // the failed handshake closed the socket.
        EXPECT_NE(peer.received(), "");  // the ClientHello, then the end of the connection
    }
}

// A server that vanishes while the client holds the connection: the
// client's next write goes out and the reset comes back, and the read that
// meets it fails. OpenSSL writes an alert inside that read; the write must
// not raise SIGPIPE. In a child at SIGPIPE's default, as an ordinary user.
TEST_F(Tls, ServerThatVanishesFailsTheReadWithoutSigpipe) {
    ChildResult child = in_child([&] {
        // Set explicitly because an ignored signal is inherited: in a process that ignores SIGPIPE
        // the test would pass whatever the library does.
        signal(SIGPIPE, SIG_DFL);
        SServer server(cert("good"), key("good"));
        stream = start(server.port(), "localhost", 0);
        if (!stream) return std::string("no stream");
        server.say("hello\n");  // all the handshake has been read on both sides
        std::string out = take_line(stream);
        server.vanish();
        // The group is dropped before the user, since setgid is no longer allowed after setuid. If
        // either fails, "|root" makes the text differ from the expected one.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return out + "|root";
        // Returns 1 although the server is gone: the system accepts the bytes, and only the answer
        // to them brings the reset.
        out += "|" + std::to_string(ssl_soutr(stream, const_cast<char *>("a1 NOOP\r\n")));
        // No events are asked for, but poll reports a hangup or an error anyway. This waits for
        // the reset itself, where a fixed sleep could be too short.
        pollfd reset{stream->tcp->input_socket, 0, 0};  // POLLHUP: the reset is in
        poll(&reset, 1, 5000);
        out += "|" + take_line(stream);
        out += "|" + std::to_string(stream->connection == nullptr);
        return out;
    });
    EXPECT_EQ(child.status, 0) << "141: SIGPIPE";
    EXPECT_EQ(child.text, "hello|1|<null>|1");
}

// Each step of the handshake and each part of a record that arrives starts
// a new wait: two flights each 2 s late pass a 3 s read timeout.
TEST_F(Tls, HandshakeOfSlowFlightsWithinEachWait) {
    // TLS 1.2 is forced because in TLS 1.3 the server's part of the handshake is a single flight,
    // and one delay of 2 s would not outlast the timeout of 3 s.
    SServer server(cert("good"), key("good"), {"-tls1_2"});  // two flights from the server
    // Each flight is held 2 seconds, so two of them take about 4: more than one read timeout in
    // total, less than one for each wait.
    Relay relay(server.port(), 2000);
    mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(3));
    auto begin = std::chrono::steady_clock::now();
    stream = start(relay.port(), "localhost", 0);
    ASSERT_NE(stream, nullptr) << testing::PrintToString(logged(2));
    // The premise: the handshake as a whole outlasted one read timeout.
    EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    // This line is held 2 seconds as well, so the read after the handshake has to wait within the
    // same limit.
    server.say("after the handshake\n");
    EXPECT_EQ(take_line(stream), "after the handshake");
}

TEST_F(Tls, RecordThatArrivesInPiecesWithinEachWait) {
    for (bool line : {true, false}) {
        SCOPED_TRACE(line ? "getline" : "getbuffer");
        // Without this a TLS 1.3 server sends session tickets after the handshake, and these
        // records could be cut into slow pieces too, ahead of the line.
        SServer server(cert("good"), key("good"), {"-num_tickets", "0"});
        Relay relay(server.port(), 0);
        // In the second round the 1 second limit of the first is still set, and it is lifted for
        // the handshake.
        mail_parameters(nullptr, SET_READTIMEOUT, nullptr);
        stream = start(relay.port(), "localhost", 0);
        ASSERT_NE(stream, nullptr);
        mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(1));
        // Switched on after the handshake and before the text is sent, so only the record under
        // test comes in pieces. Each gap of 0.3 s is within the 1 s limit while the sum of them is
        // not.
        relay.dribble(8, 300);  // a record of 53 bytes: 7 pieces over 2.1 s
        const std::string text = "a line that comes in pieces";
        server.say(text + "\n");
        char buffer[64];
        // The counted read asks for the text without its CR LF, which stays unread. It ends the
        // bytes with a zero, so the buffer needs one more than the 27 of the text.
        EXPECT_EQ(line                                         ? take_line(stream)
                  : ssl_getbuffer(stream, text.size(), buffer) ? std::string(buffer)
                                                               : "<null>",
                  text);
        ssl_close(stream);
        stream = nullptr;
    }
}

TEST_F(Tls, OldProtocolVersionsAreRefused) {
    SSL_CTX *ctx = server_context(cert("good"), key("good"));
    // At higher security levels OpenSSL 3 does not complete TLS 1.0 or 1.1. Level 0 lets the
    // server offer them, so that the refusal is the client's.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    for (unsigned long flags : {0UL, NET_TLSCLIENT}) {
        calls().clear();
        ScriptedPeer peer({say("never\r\n")}, ctx);
        EXPECT_EQ(start(peer.port(), "localhost", flags), nullptr);
        EXPECT_EQ(logged(2), std::vector<std::string>{
                                 "TLS/SSL failure for localhost: SSL negotiation failed"});
    }
    // The peers use the context but do not own it. Each ended with its round of the loop, so it
    // can be freed now.
    SSL_CTX_free(ctx);
}

// ---- stream I/O against a scripted TLS peer (one record per step) -----------------

class TlsIo : public Tls {
protected:
    void SetUp() override {
        Tls::SetUp();
        // A new context for every test, so that the protocol limits one test sets do not reach
        // another.
        ctx = server_context(cert("good"), key("good"));
    }
    void TearDown() override {
        // The base class closes the stream first. The peers were locals of the test body, so
        // nothing uses the context any more when it is freed.
        Tls::TearDown();
        SSL_CTX_free(ctx);
    }
    ssl_stream *open_to(ScriptedPeer &peer) {
        stream = start(peer.port(), "localhost", 0);
        // Watching starts after the handshake, so the reads of the handshake do not release steps.
        // The pointer goes to the counter inside the stream, which the recording hook looks at to
        // tell whether a read is about to start with nothing buffered.
        if (stream) ScriptedPeer::watch(&peer, &stream->input_count);
        return stream;
    }
    SSL_CTX *ctx = nullptr;
};

TEST_F(TlsIo, LinesAcrossRecords) {
    // Sent as 9000 and 11000 + 2 bytes, each below the 16384 that one TLS record can hold, so
    // every step remains a single record and the line spans two.
    std::string big(20000, 'y');
    // The first steps put the record border inside a CR LF and inside a line: "def", "gh" and "i"
    // become "defghi", and the second CR LF of that step gives an empty line. In "a\rb\nc" a lone
    // CR and a lone LF are content and do not end the line.
    ScriptedPeer peer({chunk("abc\r"), chunk("\ndef"), chunk("gh"), chunk("i\r\n\r\n"),
                       chunk("a\rb\nc\r\n"), chunk(big.substr(0, 9000)),
                       chunk(big.substr(9000) + "\r\n"), chunk("cut"), hang_up()},
                      ctx);
    ASSERT_TRUE(open_to(peer));
    for (std::string want :
         {std::string("abc"), std::string("defghi"), std::string(), std::string("a\rb\nc"), big})
        EXPECT_EQ(take_line(stream), want);
    // The text "cut" had no line end, so it is dropped and not returned as a line, and the end of
    // input tears the stream down.
    EXPECT_EQ(take_line(stream), "<null>");  // the peer left mid-line
    EXPECT_EQ(stream->connection, nullptr);
    EXPECT_EQ(stream->tcp, nullptr);
    // Cleared so that the check at the end sees only what the calls on the torn-down stream would
    // report.
    reasons().clear();
    EXPECT_EQ(ssl_getdata(stream), 0);  // torn down: at once, no hook call
    EXPECT_EQ(ssl_sout(stream, const_cast<char *>("x"), 1), 0);
    EXPECT_TRUE(reasons().empty());
}

TEST_F(TlsIo, CountedReadsAndEmptyWrites) {
    ScriptedPeer peer({chunk("L\r\n0123"), chunk("456789"), drain()}, ctx);
    ASSERT_TRUE(open_to(peer));
    EXPECT_EQ(take_line(stream), "L");
    char buf[16];
    memset(buf, '#', sizeof buf);
    // A read of no bytes succeeds and stores just the closing zero, without taking anything from
    // the four bytes already waiting.
    EXPECT_EQ(ssl_getbuffer(stream, 0, buf), 1);
    EXPECT_EQ(buf[0], '\0');
    // The second step is released by hand: "0123" is already in the buffer, so the next read does
    // not start empty, yet it needs "456789" as well to reach 10 bytes.
    ScriptedPeer::watch(&peer, nullptr);
    peer.release();
    EXPECT_EQ(ssl_getbuffer(stream, 10, buf), 1);
    EXPECT_EQ(std::string(buf), "0123456789");
    reasons().clear();
    // An empty write succeeds on a live stream, and the hook still sees it begin (13) and end (0).
    EXPECT_EQ(ssl_sout(stream, const_cast<char *>(""), 0), 1);
    EXPECT_EQ(reasons(), (std::vector<int>{13, 0}));
    // More than the 16384 bytes of one TLS record, so the write has to be split.
    std::string data(20000, 'z');
    EXPECT_EQ(ssl_sout(stream, data.data(), data.size()), 1);
    // received() depends on the drain step seeing the end of input, so the stream must be closed
    // before the comparison.
    ssl_close(stream);
    stream = nullptr;
    EXPECT_EQ(peer.received(), data);
}

TEST_F(TlsIo, SilentPeerTimesOutAndTheHookExtends) {
    for (long answers : {0L, 2L}) {
        ScriptedPeer peer({stay_silent()}, ctx);
        ASSERT_TRUE(open_to(peer));
        hook_calls.clear();
        hook_answers = answers;
        mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(1));
        mail_parameters(nullptr, SET_TIMEOUT, reinterpret_cast<void *>(extend));
        reasons().clear();
        EXPECT_EQ(ssl_getline(stream), nullptr);
        // With 2 answers the hook is called three times: two calls grant a further second and the
        // third gives up.
        ASSERT_EQ(hook_calls.size(), static_cast<size_t>(answers + 1));
        for (size_t i = 0; i < hook_calls.size(); ++i) {
            // The first argument is the total so far: after the third wait of 1 second it is at
            // least 3, while the second counts the last wait alone.
            EXPECT_GE(hook_calls[i].first, static_cast<long>(i + 1));
            EXPECT_GE(hook_calls[i].second, 1);
        }
        EXPECT_EQ(stream->connection, nullptr);
        // read begun, then the teardown: the TCP close and the end
        EXPECT_EQ(reasons(), (std::vector<int>{12, 14, 0, 0}));
        // The timeout took down only the connection. The stream object is still the test's to
        // free, and ssl_close accepts it in this state.
        ssl_close(stream);
        stream = nullptr;
    }
}

// Half a record, then nothing: the rest of the record is waited for within
// the read timeout, not in the socket.
TEST_F(TlsIo, HalfARecordThenSilenceTimesOut) {
    mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(1));
    mail_parameters(nullptr, SET_TIMEOUT, reinterpret_cast<void *>(extend));
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (bool line : {true, false}) {
            SCOPED_TRACE(std::string(line ? "getline " : "getbuffer ") + std::to_string(version));
            SSL_CTX_set_min_proto_version(ctx, version);
            SSL_CTX_set_max_proto_version(ctx, version);
            ScriptedPeer peer({half_record("* OK only half of this arrives\r\n"), stay_silent()},
                              ctx);
            ASSERT_TRUE(open_to(peer));
            // Neither step of this script waits for a release, so the hook does not need to follow
            // the stream.
            ScriptedPeer::watch(nullptr, nullptr);
            EXPECT_EQ(SSL_version(stream->connection), version);
            hook_calls.clear();
            hook_answers = 1;  // one more wait, then give up
            reasons().clear();
            char buf[64];
            // Gives true if either kind of read got data. The count of 40 is more than the 32
            // bytes of the line, so the counted read could not be met by this record even if it
            // were whole.
            auto read = [&] {
                return line ? take_line(stream) != "<null>" : ssl_getbuffer(stream, 40, buf) != 0;
            };
            // Two waits of 1 second against a limit of 6. The socket number is taken before the
            // read, since the teardown inside it sets stream->tcp to null.
            EXPECT_FALSE(returns_within(6, cut_socket(stream->tcp->input_socket), read));
            EXPECT_EQ(hook_calls.size(), 2u);
            EXPECT_EQ(stream->connection, nullptr);
            EXPECT_EQ(stream->tcp, nullptr);
            EXPECT_EQ(reasons(), (std::vector<int>{12, 14, 0, 0}));
            ssl_close(stream);
            stream = nullptr;
        }
    }
}

TEST_F(TlsIo, GetbufferRefusesASizeNoBufferHolds) {
    ScriptedPeer peer({say("0123456789"), drain()}, ctx);
    ASSERT_TRUE(open_to(peer));
    // The peer's bytes are there to read, so a failure comes from the size alone: -5 as an
    // unsigned long is close to the largest value of the type.
    expect_size_refused(stream, ssl_getbuffer);
    // The refused size counts as a failed read: it takes the connection down and does not merely
    // return 0.
    EXPECT_EQ(stream->connection, nullptr);
}

// A peer that stops reading: the write fails at the write timeout, however
// much is left, and the stream is torn down.
TEST_F(TlsIo, LargeWriteToAPeerThatStopsReadingTimesOut) {
    ScriptedPeer peer({stay_silent()}, ctx);
    ASSERT_TRUE(open_to(peer));
    mail_parameters(nullptr, SET_WRITETIMEOUT, reinterpret_cast<void *>(1));
    // 16 MiB, meant to be far more than the socket buffers of both ends take in, so the write has
    // to stop and wait for a peer that reads nothing.
    std::string data(16 << 20, 'w');
    reasons().clear();
    EXPECT_EQ(returns_within(4, cut_socket(stream->tcp->output_socket),
                             [&] { return ssl_sout(stream, data.data(), data.size()); }),
              0);
    EXPECT_EQ(stream->connection, nullptr);
    // The write begins (13) and goes straight to the close (14) with no 0 between them, so it did
    // not finish normally.
    EXPECT_EQ(reasons(), (std::vector<int>{13, 14, 0, 0}));
}

}  // namespace
