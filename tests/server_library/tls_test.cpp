// The STARTTLS switch: certificate files, the handshake with an OpenSSL
// client, the TLS branch of the server standard I/O, the fatal failures of
// the switch, and the temporary RSA key.
#include "certificates.h"
#include "drive.h"
#include "process.h"
#include "sockets.h"
#include "syslog.h"

#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "os2port.h"

extern "C" char *auth_plain_server(authresponse_t responder, int argc, char *argv[]);

namespace {

// The drive that the test and its children share.
const support::Drive &drive = support::server_drive();

const std::string certs = "\\usr\\local\\ssl\\certs\\";
const std::string specific = "imapd-127.0.0.1.pem", general = "imapd.pem";

// A self-signed certificate and its key, made once per name and key kind.
const support::Pem &pem(const std::string &cn, const std::string &key_kind) {
    static std::map<std::string, support::Pem> made;
    auto &entry = made[cn + key_kind];
    if (entry.cert.empty())
        entry = support::self_signed(
            {.cn = cn,
             .from_days = 0,
             .to_days = 2,
             .key = key_kind == "ec" ? support::KeyType::ec : support::KeyType::rsa});
    return entry;
}

void install(const std::string &name, const std::string &text) {
    if (text.empty()) drive.remove(certs + name);
    else drive.write(certs + name, text);
}

std::string full(const std::string &cn, const std::string &kind) {
    return pem(cn, kind).cert + pem(cn, kind).key;
}

void only_general_certificate() {
    install(specific, "");
    install(general, full("general", "rsa"));
}

const std::string begin_tls = "a1 OK begin TLS\r\n";

// The client side: the cleartext reply, then TLS, counting records read.
class TlsClient {
public:
    explicit TlsClient(int fd) : fd_(fd), ctx_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_msg_callback(
            ctx_, [](int write_p, int, int content_type, const void *, size_t, SSL *, void *arg) {
                if (!write_p && content_type == SSL3_RT_HEADER) ++*static_cast<int *>(arg);
            });
        ssl_ = SSL_new(ctx_);
        SSL_set_msg_callback_arg(ssl_, &records);
        SSL_set_fd(ssl_, fd_);
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
    }
    std::string clear_line() {
        std::string line;
        char c;
        while (recv(fd_, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
    bool handshake() { return SSL_connect(ssl_) == 1; }
    std::string peer() {
        X509 *cert = SSL_get1_peer_certificate(ssl_);
        char cn[256] = "";
        if (cert)
            X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        X509_free(cert);
        return std::string(cn) + " " + SSL_get_version(ssl_);
    }
    void send(const std::string &text) {
        SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    }
    std::string read(size_t count) {
        std::string got(count, '\0');
        size_t done = 0;
        while (done < count) {
            int size = SSL_read(ssl_, got.data() + done, static_cast<int>(count - done));
            if (size <= 0) break;
            done += size;
        }
        got.resize(done);
        return got;
    }
    void drop() { shutdown(fd_, SHUT_RDWR); }
    // Gone without a TLS close: the socket closes, and later data from the
    // server meets a reset.
    void vanish() {
        SSL_free(ssl_);
        ssl_ = nullptr;
        close(fd_);
        fd_ = -1;
    }
    int records = 0;

private:
    int fd_;
    SSL_CTX *ctx_;
    SSL *ssl_ = nullptr;
};

std::string owned(char *text) {
    if (!text) return "null";
    std::string copy = text;
    fs_give(reinterpret_cast<void **>(&text));
    return copy;
}

// STARTTLS as a server answers it: arm the switch, reply in the clear.
std::string start_tls_reply() {
    std::string refused = owned(ssl_start_tls(const_cast<char *>("imapd")));
    if (refused == "null") PSOUT(const_cast<char *>(begin_tls.c_str()));
    return refused;
}

std::string line_or_null(char *line) { return line ? line : "null"; }

// The switch as a server makes it: STARTTLS answered in the clear, then the
// next line input, which performs the handshake. PSIN's result.
char *switch_to_tls(char *buffer, int size) {
    start_tls_reply();
    PFLUSH();
    return PSIN(buffer, size);
}

// The child's results, one call at a time (operands of + are unsequenced).
struct Script {
    std::string text;
    void add(const std::string &piece) { text += piece + "|"; }
    void add(const char *piece) { add(std::string(piece ? piece : "null")); }
    void add(char *piece) { add(static_cast<const char *>(piece)); }
    void add(long number) { add(std::to_string(number)); }
    void add(int number) { add(std::to_string(number)); }
    void add(bool flag) { add(std::to_string(flag)); }
};

// The child's server: started on the connection, reverse lookups off.
void start_server(int server, int client) {
    close(client);
    setenv("INETDSOCKETHANDLE", std::to_string(server).c_str(), 1);
    server_init(const_cast<char *>("imapd"), const_cast<char *>("imap"), nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr);
    mail_parameters(nullptr, SET_ALLOWREVERSEDNS, nullptr);
}

TEST(TlsSwitch, ServesTheTlsBranch) {
    only_general_certificate();
    auto [server, client] = support::tcp_pair();
    TlsClient peer(client);
    std::string clear, who;
    int records_8193 = -1, records_20000 = -1;
    std::string got_8193, got_20000, ready;
    support::ChildResult child = support::in_child(
        [&, server = server, client = client] {
            start_server(server, client);
            Script out;
            out.add(start_tls_reply());
            out.add(owned(ssl_start_tls(const_cast<char *>("imapd"))));
            out.add(auth_pla.server == nullptr);
            PFLUSH();
            char buffer[100];
            out.add(PSIN(buffer, sizeof buffer));
            out.add(PSIN(buffer, 5));
            out.add(PSIN(buffer, sizeof buffer));
            out.add(PBIN());
            out.add(PBIN());
            out.add(PSINR(buffer, 6));
            out.add(buffer);
            buffer[0] = 'z';
            out.add(PSINR(buffer, 0));
            out.add(buffer[0] ? "z" : "nul");
            out.add(PSIN(buffer, 1));
            out.add(PSIN(buffer, sizeof buffer));
            out.add(INWAIT(0));  // the next line is buffered
            out.add(PSIN(buffer, sizeof buffer));
            out.add(INWAIT(0));
            out.add(owned(ssl_start_tls(const_cast<char *>("imapd"))));
            out.add(auth_pla.server == auth_plain_server);
            out.add(PFLUSH());
            PSOUT(const_cast<char *>("ready\r\n"));
            PFLUSH();
            for (int i = 0; i < 8193; ++i) PBOUT('x');
            PFLUSH();
            std::string ys(20000, 'y');
            SIZEDTEXT text{reinterpret_cast<unsigned char *>(ys.data()), ys.size()};
            out.add(PSOUTR(&text));
            out.add(PFLUSH());
            out.add(PSIN(buffer, sizeof buffer));  // the client drops mid-line
            out.add(PBIN());
            out.add(PSINR(buffer, 3));
            out.add(PSOUT(const_cast<char *>("x")));
            out.add(PFLUSH());
            return out.text;
        },
        [&, server = server](int) {
            close(server);
            clear = peer.clear_line();
            if (!peer.handshake()) return;
            who = peer.peer();
            peer.send("line one\r\n0123456789abcdef\r\n\xff\x80"
                      "block!a\r\nb\r\n");
            ready = peer.read(7);
            peer.records = 0;
            got_8193 = peer.read(8193);
            records_8193 = peer.records;
            got_20000 = peer.read(20000);
            records_20000 = peer.records - records_8193;
            peer.send("partial");
            peer.drop();
        });
    EXPECT_EQ(clear, begin_tls);
    EXPECT_EQ(who, "general TLSv1.3");
    EXPECT_EQ(
        child.text,
        "null|TLS already started|1|line one\r\n|0123|456789abcdef\r\n|255|128|1|block!|1|nul||"
        "a\r\n|1|b\r\n|0|Already in an SSL session|1|0|0|0|null|-1|0|0|-1|");
    EXPECT_EQ(ready, "ready\r\n");
    EXPECT_TRUE(got_8193 == std::string(8193, 'x')) << got_8193.size() << " bytes";
    EXPECT_EQ(records_8193, 2);  // one full buffer, then the last byte
    EXPECT_TRUE(got_20000 == std::string(20000, 'y')) << got_20000.size() << " bytes";
    EXPECT_EQ(records_20000, 3);
}

// A client that vanishes: the server's next output goes out and the reset
// comes back, and the read that meets it fails. OpenSSL writes an alert
// inside that read; the write must not raise SIGPIPE. The server runs at
// SIGPIPE's default, as an ordinary user once the switch is done.
TEST(TlsSwitch, ClientThatVanishesFailsTheReadWithoutSigpipe) {
    only_general_certificate();
    auto [server, client] = support::tcp_pair();
    TlsClient peer(client);
    std::string answer;
    support::ChildResult child = support::in_child(
        [&, server = server, client = client] {
            signal(SIGPIPE, SIG_DFL);
            start_server(server, client);
            Script out;
            char buffer[100];
            out.add(switch_to_tls(buffer, sizeof buffer));
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return out.text;
            PSOUT(const_cast<char *>("* ok\r\n"));
            PFLUSH();
            pollfd gone{0, POLLRDHUP, 0};  // the client's end of the connection
            poll(&gone, 1, 5000);
            PSOUT(const_cast<char *>("* more\r\n"));
            out.add(PFLUSH());
            pollfd reset{0, 0, 0};  // POLLHUP: the reset is in
            poll(&reset, 1, 5000);
            out.add(PSIN(buffer, sizeof buffer));
            return out.text;
        },
        [&, server = server](int) {
            close(server);
            peer.clear_line();
            if (!peer.handshake()) return;
            peer.send("a2 NOOP\r\n");
            answer = peer.read(6);  // all the server sent so far, its tickets too
            peer.vanish();
        });
    EXPECT_EQ(answer, "* ok\r\n");
    EXPECT_EQ(child.status, 0) << "141: SIGPIPE";
    EXPECT_EQ(child.text, "a2 NOOP\r\n|0|null|");
}

struct CertCase {
    const char *name;
    bool specific_file, general_file;
    const char *served;  // the certificate the client sees
};

class CertificateFile : public testing::TestWithParam<CertCase> {};

// The file for this server address wins over the general one; the key may
// be of any type. The reply to STARTTLS goes out in the clear unflushed.
TEST_P(CertificateFile, ChosenForTheServerAddress) {
    const CertCase &test = GetParam();
    install(specific, test.specific_file ? full("specific", "ec") : "");
    install(general, test.general_file ? full("general", "rsa") : "");
    auto [server, client] = support::tcp_pair();
    TlsClient peer(client);
    std::string clear, who, echoed;
    support::ChildResult child = support::in_child(
        [&, server = server, client = client] {
            start_server(server, client);
            std::string refused = start_tls_reply();
            if (refused != "null") {
                PSOUT(const_cast<char *>("a1 NO no TLS\r\n"));
                PFLUSH();
            }
            char buffer[100];
            std::string line = line_or_null(PSIN(buffer, sizeof buffer));
            PSOUT(buffer);
            PFLUSH();
            return refused + "|" + line;
        },
        [&, server = server](int) {
            close(server);
            clear = peer.clear_line();
            if (!test.served) {
                send(client, "a2 NOOP\r\n", 9, 0);
                return;
            }
            if (!peer.handshake()) return;
            who = peer.peer();
            peer.send("a2 NOOP\r\n");
            echoed = peer.read(9);
        });
    if (test.served) {
        EXPECT_EQ(clear, begin_tls);
        EXPECT_EQ(who, std::string(test.served) + " TLSv1.3");
        EXPECT_EQ(child.text, "null|a2 NOOP\r\n");
        EXPECT_EQ(echoed, "a2 NOOP\r\n");
    } else {
        EXPECT_EQ(clear, "a1 NO no TLS\r\n");
        EXPECT_EQ(child.text, "Server certificate not installed|a2 NOOP\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CertificateFile,
                         testing::Values(CertCase{"Both", true, true, "specific"},
                                         CertCase{"OnlySpecific", true, false, "specific"},
                                         CertCase{"OnlyGeneral", false, true, "general"},
                                         CertCase{"Neither", false, false, nullptr}),
                         [](const testing::TestParamInfo<CertCase> &info) {
                             return std::string(info.param.name);
                         });

// A null server name arms nothing: the next input stays plain.
TEST(TlsSwitch, NullNameArmsNothing) {
    install(general, full("general", "rsa"));
    auto [server, client] = support::tcp_pair();
    support::ChildResult child = support::in_child(
        [&, server = server, client = client] {
            start_server(server, client);
            std::string result = owned(ssl_start_tls(nullptr));
            char buffer[100];
            return result + "|" + line_or_null(PSIN(buffer, sizeof buffer));
        },
        [&, server = server, client = client](int) {
            close(server);
            send(client, "a1 NOOP\r\n", 9, 0);
        });
    close(client);
    EXPECT_EQ(child.text, "null|a1 NOOP\r\n");
}

// Decrypted bytes still inside the TLS library count as input ready.
TEST(TlsSwitch, InputWaitSeesDecryptedBytes) {
    only_general_certificate();
    auto [server, client] = support::tcp_pair();
    TlsClient peer(client);
    support::ChildResult child = support::in_child(
        [&, server = server, client = client] {
            start_server(server, client);
            start_tls_reply();
            static char block[12001];
            Script out;
            out.add(PSINR(block, 8192));  // one buffer fill: the rest of the record stays inside
            out.add(INWAIT(0));
            out.add(PSINR(block, 3808));
            out.add(INWAIT(0));
            return out.text;
        },
        [&, server = server](int) {
            close(server);
            peer.clear_line();
            if (peer.handshake()) peer.send(std::string(12000, 'r'));  // one record
        });
    EXPECT_EQ(child.text, "1|1|1|0|");
}

// The first flight of a TLS client, as it would send it on connecting.
std::string client_hello() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    SSL_connect(ssl);  // writes the ClientHello, then wants to read
    char *data = nullptr;
    std::string hello(data, static_cast<size_t>(BIO_get_mem_data(out, &data)));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

struct BehindCase {
    const char *name;
    std::string behind;  // sent with STARTTLS, in the same packet
};

void PrintTo(const BehindCase &test, std::ostream *os) { *os << test.name; }

class BytesBehindStartTls : public testing::TestWithParam<BehindCase> {};

// What came with STARTTLS was read ahead in the clear: it is never taken as
// TLS input (a command injected there is not run), and a ClientHello among it
// is lost, so the switch fails at once instead of waiting for one.
TEST_P(BytesBehindStartTls, EndTheSwitchAtOnce) {
    only_general_certificate();
    support::SyslogReceiver log(drive.host("\\socket\\syslog"));
    auto [server, client] = support::tcp_pair();
    std::string sent = "a1 STARTTLS\r\n" + GetParam().behind;
    send(client, sent.data(), sent.size(), 0);  // queued before the server reads
    std::string clear, after;
    support::ChildResult child = support::in_child(
        [&, server = server, client = client] {
            start_server(server, client);
            char buffer[100];
            PSIN(buffer, sizeof buffer);
            switch_to_tls(buffer, sizeof buffer);
            return std::string("switched: ") + buffer;
        },
        [&, server = server, client = client](int) {
            close(server);
            clear = support::read_line(client) + "\n";
            after = support::read_all(client);
        });
    close(client);
    EXPECT_EQ(clear, begin_tls);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.text, "");
    EXPECT_EQ(after, "");
    std::vector<std::string> lines = log.received();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "<14>syslog: Unable to accept SSL connection, host=[127.0.0.1]");
}

INSTANTIATE_TEST_SUITE_P(Table, BytesBehindStartTls,
                         testing::Values(BehindCase{"InjectedCommand", "a2 LOGIN joe secret\r\n"},
                                         BehindCase{"ClientHello", client_hello()}),
                         [](const testing::TestParamInfo<BehindCase> &info) {
                             return std::string(info.param.name);
                         });

// Under TLS, output that the client takes nothing of for the write timeout
// (set here after the switch) fails as on a broken connection.
TEST(TlsSwitch, OutputTheClientDoesNotTakeFailsAfterTheWriteTimeout) {
    only_general_certificate();
    auto [server, client] = support::tcp_pair();
    TlsClient peer(client);
    support::ChildResult child = support::in_child(
        [&, server = server, client = client] {
            start_server(server, client);
            char buffer[100];
            switch_to_tls(buffer, sizeof buffer);
            mail_parameters(nullptr, SET_WRITETIMEOUT, reinterpret_cast<void *>(1));
            std::string piece(65536, 'x');
            SIZEDTEXT text{reinterpret_cast<unsigned char *>(piece.data()), piece.size()};
            int result = 0;
            for (int i = 0; i < 1024 && !result; ++i) result = PSOUTR(&text);  // 64 MiB at most
            Script out;
            out.add(result);
            out.add(PFLUSH());
            return out.text;
        },
        [&, server = server](int) {
            close(server);
            peer.clear_line();
            if (peer.handshake()) peer.send("a2 NOOP\r\n");  // and reads nothing more
        });
    EXPECT_EQ(child.text, "-1|-1|");
}

struct FailureCase {
    const char *name;
    const char *specific_file, *general_file;  // "full", "cert", "key", "mismatch" or null
    const char *client;                        // "handshake", "drop" or "junk"
    const char *message;
};

class SwitchFailure : public testing::TestWithParam<FailureCase> {};

std::string pem_part(const char *part, const std::string &cn, const std::string &kind) {
    if (!part) return "";
    std::string which = part;
    const support::Pem &made = pem(cn, kind);
    if (which == "full") return full(cn, kind);
    if (which == "cert") return made.cert;
    if (which == "key") return made.key;
    return made.cert + pem("other", "ec").key;  // a key that does not belong to the certificate
}

// Every failure of the switch: its message, the TLS library's reasons, exit 1.
TEST_P(SwitchFailure, EndsTheProcess) {
    const FailureCase &test = GetParam();
    install(specific, pem_part(test.specific_file, "specific", "ec"));
    install(general, pem_part(test.general_file, "general", "rsa"));
    support::SyslogReceiver log(drive.host("\\socket\\syslog"));
    auto [server, client] = support::tcp_pair();
    TlsClient peer(client);
    support::ChildResult child = support::in_child(
        [&, server = server, client = client] {
            start_server(server, client);
            char buffer[100];
            switch_to_tls(buffer, sizeof buffer);
            return std::string("switched");
        },
        [&, server = server, client = client](int) {
            close(server);
            peer.clear_line();
            std::string how = test.client;
            if (how == "handshake") {
                peer.handshake();
                return;
            }
            if (how == "junk") send(client, "a2 LOGIN joe secret\r\n", 21, 0);
            peer.drop();
        });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.text, "");
    std::vector<std::string> lines = log.received();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], test.message);
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("<11>syslog: SSL error status: error:", 0), 0u) << lines[i];
}

INSTANTIATE_TEST_SUITE_P(
    Table, SwitchFailure,
    testing::Values(FailureCase{"NoKey", nullptr, "cert", "handshake",
                                "<9>syslog: Unable to load private key from "
                                "\\usr\\local\\ssl\\certs/imapd.pem, host=[127.0.0.1]"},
                    FailureCase{"SpecificNoKey", "cert", "full", "handshake",
                                "<9>syslog: Unable to load private key from "
                                "\\usr\\local\\ssl\\certs/imapd-127.0.0.1.pem, "
                                "host=[127.0.0.1]"},
                    FailureCase{"NoCertificate", nullptr, "key", "handshake",
                                "<9>syslog: Unable to load certificate from "
                                "\\usr\\local\\ssl\\certs/imapd.pem, host=[127.0.0.1]"},
                    FailureCase{"KeyOfAnotherCertificate", nullptr, "mismatch", "handshake",
                                "<9>syslog: Unable to load private key from "
                                "\\usr\\local\\ssl\\certs/imapd.pem, host=[127.0.0.1]"},
                    FailureCase{"DropDuringHandshake", nullptr, "full", "drop",
                                "<14>syslog: Unable to accept SSL connection, host=[127.0.0.1]"},
                    FailureCase{"PlainTextInsteadOfTls", nullptr, "full", "junk",
                                "<14>syslog: Unable to accept SSL connection, host=[127.0.0.1]"}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

struct KeyCase {
    const char *name;
    std::vector<std::pair<int, int>> asks;  // (export flag, key length)
    std::string expected;                   // bits of each answer, "=" when the same key
};

class TempRsaKey : public testing::TestWithParam<KeyCase> {};

// Made once on first demand: 1024 bits unless an export cipher asks.
TEST_P(TempRsaKey, MadeOnceAndKept) {
    const KeyCase &test = GetParam();
    support::ChildResult child = support::in_child([&] {
        std::string out;
        EVP_PKEY *first = nullptr;
        for (auto [export_flag, length] : test.asks) {
            EVP_PKEY *key = ssl_temp_rsa_key(nullptr, export_flag, length);
            if (!first) first = key;
            out += (key == first ? "=" : "new") + std::to_string(EVP_PKEY_get_bits(key)) +
                   (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? "rsa " : "? ");
        }
        return out;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.text, test.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TempRsaKey,
                         testing::Values(KeyCase{"Default",
                                                 {{0, 512}, {1, 512}, {0, 2048}},
                                                 "=1024rsa =1024rsa =1024rsa "},
                                         KeyCase{"Export", {{1, 512}, {0, 0}}, "=512rsa =512rsa "}),
                         [](const testing::TestParamInfo<KeyCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(TempRsaKeyFailure, ReportsAndEnds) {
    support::SyslogReceiver log(drive.host("\\socket\\syslog"));
    support::ChildResult child = support::in_child([] {
        ssl_temp_rsa_key(nullptr, 1, 16);  // below the library's smallest RSA key
        return std::string("made");
    });
    EXPECT_EQ(child.status, 1);
    std::vector<std::string> lines = log.received();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "<9>syslog: Unable to generate temp key, host=UNKNOWN");
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("<9>syslog: SSL error status: error:", 0), 0u) << lines[i];
}

}  // namespace
