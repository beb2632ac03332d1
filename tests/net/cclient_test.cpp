// c-client's IMAP client on our streams against scripted servers that
// misbehave: each open fails within a small multiple of the timeout, and
// the client closes its connection.
// Before c-client's headers, which define T and NIL as macros.
#include "certificates.h"
#include "drive.h"
#include "files.h"
#include "scripted_peer.h"
#include "watchdog.h"
#include "recorder.h"

extern "C" {
extern DRIVER imapdriver;
}

using namespace support;

namespace {

constexpr long timeout = 1;
const std::string greeting = "* OK [CAPABILITY IMAP4rev1] hostile\r\n";

class Imap : public ::testing::Test {
protected:
    void SetUp() override {
        mm_callback_table table = support::recording_table();
        os2_cclient_link(&table);
        support::login_user() = "tuser";
        support::login_password() = "secret";
        mail_link(&imapdriver);
        mail_parameters(nullptr, SET_OPENTIMEOUT, reinterpret_cast<void *>(timeout));
        mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(timeout));
        mail_parameters(nullptr, SET_WRITETIMEOUT, reinterpret_cast<void *>(timeout));
    }
    // mail_open fails within `limit` seconds; the peer is cut if it hangs.
    void expect_open_fails(ScriptedPeer &peer, const std::string &options, double limit) {
        std::string mailbox = "{127.0.0.1:" + std::to_string(peer.port()) + options + "}INBOX";
        MAILSTREAM *stream = returns_within(
            limit, [&peer] { peer.cut(); }, [&] { return mail_open(nullptr, mailbox.data(), 0); });
        EXPECT_EQ(stream, nullptr);
        if (stream) mail_close(stream);
        EXPECT_NE(peer.received(), "");  // what the client sent, then the end of its connection
    }
    support::Drive drive;
};

// A literal of size -5 makes c-client ask for a read of about 2^64 bytes
// into its own small buffer; the read is refused and the open fails. Also
// run under valgrind (see CMakeLists.txt).
TEST_F(Imap, HostileLiteralSizeFailsTheOpen) {
    std::string junk(65536, 'j');
    for (const char *reply : {"* STATUS {-5}\r\n", "* NAMESPACE (({-5}\r\n"}) {
        SCOPED_TRACE(reply);
        support::calls().clear();
        ScriptedPeer peer({say(greeting + reply + junk), drain()});
        expect_open_fails(peer, "/imap", 3.0 * timeout);
        EXPECT_EQ(support::calls_starting("notify stream 1 Absurd server literal length").size(),
                  1u);
    }
}

class ImapTls : public Imap {
protected:
    void SetUp() override {
        Imap::SetUp();
        ssl_onceonlyinit();
        CertificateAuthority pki({.cn = "Net Test CA", .org = "Net Test"});
        pki.issue({.cn = "127.0.0.1"}).write(dir.path(), "server");
        ctx = server_context(dir.file("server.pem"), dir.file("server.key"));
    }
    void TearDown() override { SSL_CTX_free(ctx); }
    TempDir dir{"nettest"};
    SSL_CTX *ctx = nullptr;
};

TEST_F(ImapTls, HalfARecordAfterTheGreetingTimesOut) {
    ScriptedPeer peer({say(greeting), half_record("00000000 OK never complete\r\n"), drain()}, ctx);
    expect_open_fails(peer, "/imap/ssl/novalidate-cert", 3.0 * timeout);
}

// c-client opens TLS streams without an open timeout; the handshake's own
// waits end it.
TEST_F(ImapTls, ServerThatNeverSpeaksTlsTimesOut) {
    ScriptedPeer peer({drain()});
    expect_open_fails(peer, "/imap/ssl/novalidate-cert", 3.0 * timeout);
    EXPECT_EQ(support::calls_starting("log 2 TLS/SSL failure").size(), 1u)
        << ::testing::PrintToString(support::calls());
}

}  // namespace
