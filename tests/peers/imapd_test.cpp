// The test mail server on the library, started by os2inetd, against real
// clients: curl, openssl s_client, c-client's own IMAP client, and rsyslogd
// as the syslog daemon.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "certificates.h"
#include "drive.h"
#include "files.h"
#include "inetd.h"
#include "perl_crypt.h"
#include "process.h"
#include "sockets.h"
#include "syslog.h"

using namespace support;
using namespace std::string_literals;

namespace {

// A boot drive c: for the mail server: the account file with joe (password
// "secret", home c:\home\joe holding the mailboxes "work" and
// "lists/daily"), an empty certificate folder and a test CA.
struct ServerTree {
    Drive drive{"c"};
    const std::string &dir = drive.root();  // host files beside the drive
    std::string certs = drive.host("\\usr\\local\\ssl\\certs");
    std::string ca = dir + "/ca.pem";  // the CA certificate that signs the server certificates
    CertificateAuthority authority{
        {.cn = "Test CA", .from_days = 0, .to_days = 2, .key = KeyType::rsa}};

    ServerTree() {
        drive.write("\\etc\\passwd",
                    "root:xx:0:0:Root:/dev/c/home/root:/dev/c/os2/cmd.exe\n"
                    "joe:" +
                        perl_crypt("secret", "jo") +
                        ":100:100:Joe Bloggs:/dev/c/home/joe:/dev/c/os2/cmd.exe\n");
        drive.write("\\home\\joe\\work", "");
        drive.write("\\home\\joe\\lists\\daily", "");
        make_dirs(certs);
        drive.make_dirs("\\socket");
        drive.make_dirs("\\tmp");
        write_file(ca, authority.cert());
    }
    Env env() const {
        Env e = drive.env();
        e.push_back("TMP=" + drive.host("\\tmp"));
        return e;
    }
    // A PEM file in the certificate folder: a certificate for subject CN=cn
    // (address 127.0.0.1), followed by its private key unless with_key is false.
    void install_cert(const std::string &file_name, const std::string &cn, bool with_key = true) {
        Pem pem = authority.issue({.cn = cn,
                                   .alt_names = {"IP:127.0.0.1", "DNS:localhost"},
                                   .from_days = 0,
                                   .to_days = 2,
                                   .key = KeyType::rsa});
        write_file(certs + "/" + file_name, pem.cert + (with_key ? pem.key : ""), 0600);
    }
    // The CRAM-MD5 password file on the boot drive.
    void write_md5(const std::string &lines) { drive.write("\\etc\\cram-md5.pwd", lines, 0600); }
    std::string syslog_path() const { return drive.host("\\socket\\syslog"); }
};

class Server : public ::testing::Test {
protected:
    ServerTree tree;
    std::string inetd_log_path = tree.dir + "/inetd.log";

    Starter start(std::vector<std::string> options = {"--no-reverse-dns"},
                  const std::vector<std::string> &inetd_options = {}) {
        std::vector<std::string> program = {support::program("testimapd")};
        program.insert(program.end(), options.begin(), options.end());
        Starter s = start_inetd(program, tree.env(), inetd_log_path, inetd_options);
        EXPECT_NE(s.port, 0u);
        return s;
    }
    std::string inetd_log() { return read_file(inetd_log_path); }

    Result curl(unsigned port, const std::string &user, const std::string &pass,
                const std::string &login_options) {
        std::vector<std::string> argv = {"curl",
                                         "-sS",
                                         "--max-time",
                                         "20",
                                         "--ssl-reqd",
                                         "--cacert",
                                         tree.ca,
                                         "-u",
                                         user + ":" + pass,
                                         "imap://127.0.0.1:" + std::to_string(port) + "/"};
        if (!login_options.empty()) argv.insert(argv.end(), {"--login-options", login_options});
        return run(argv, {}, {.timeout_ms = 30000});
    }

    Result s_client(unsigned port, const std::string &input) {
        return run({"openssl", "s_client", "-starttls", "imap", "-connect",
                    "127.0.0.1:" + std::to_string(port), "-CAfile", tree.ca, "-verify_return_error",
                    "-crlf", "-ign_eof"},
                   input, {.timeout_ms = 15000});
    }
};

// Sends one command and returns the lines up to and including its tagged reply.
std::string imap(int fd, const std::string &command, int timeout_ms = 10000) {
    std::string tag = command.substr(0, command.find(' ')) + " ", reply;
    if (!write_all(fd, command + "\r\n")) return "(send failed)";
    for (;;) {
        std::string line = read_line(fd, timeout_ms);
        if (line.empty()) return reply + "(no reply)";
        reply += line + "\n";
        if (line.rfind(tag, 0) == 0) return reply;
    }
}

// TLS on a connection whose STARTTLS was answered, for clients that curl
// and s_client cannot play; the server's certificate is not checked. Reads
// wait 10 s at most.
class TlsOnSocket {
public:
    explicit TlsOnSocket(int fd) : ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL_set_fd(ssl_, fd);
    }
    ~TlsOnSocket() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    TlsOnSocket(const TlsOnSocket &) = delete;
    TlsOnSocket &operator=(const TlsOnSocket &) = delete;
    bool handshake() { return SSL_connect(ssl_) == 1; }
    bool send(const std::string &text) {
        return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
    }
    // What comes until it ends with `last`, the end of input or the time limit.
    std::string read_until(const std::string &last) {
        std::string got;
        char buf[4096];
        while (got.size() < last.size() ||
               got.compare(got.size() - last.size(), last.size(), last)) {
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    SSL_CTX *ctx_;
    SSL *ssl_;
};

struct LoginCase {
    std::string user, pass, login_options;
    bool accepted;
};

TEST_F(Server, CurlLogsInOverStartTlsAndLists) {
    tree.install_cert("imapd.pem", "127.0.0.1");
    Starter s = start();
    const std::vector<LoginCase> cases = {
        {"joe", "secret", "AUTH=LOGIN", true},
        {"joe", "secret", "AUTH=PLAIN", true},
        {"JOE", "secret", "AUTH=LOGIN", true},  // found as joe
        {"JOE", "secret", "AUTH=PLAIN", true},
        {"joe", " secret", "AUTH=LOGIN", true},  // one leading space is forgiven
        {"joe", " secret", "AUTH=PLAIN", true},
        {"joe", "wrong", "AUTH=LOGIN", false},
        {"joe", "wrong", "AUTH=PLAIN", false},
        {"joe", "  secret", "AUTH=PLAIN", false},  // only one
        {"nobody", "secret", "AUTH=PLAIN", false},
    };
    // Refusals take the server's 3-second delay: run the clients side by side.
    std::vector<Result> results(cases.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < cases.size(); ++i)
        clients.emplace_back([&, i] {
            results[i] = curl(s.port, cases[i].user, cases[i].pass, cases[i].login_options);
        });
    for (auto &t : clients) t.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].user + ":" + cases[i].pass + " " + cases[i].login_options);
        if (cases[i].accepted) {
            EXPECT_EQ(results[i].status, 0) << results[i].err;
            EXPECT_NE(results[i].out.find("* LIST (\\NoInferiors"), std::string::npos)
                << results[i].out;
            EXPECT_NE(results[i].out.find("\"/\" \"work\"\r\n"), std::string::npos)
                << results[i].out;
            EXPECT_NE(results[i].out.find("\"/\" \"lists/daily\"\r\n"), std::string::npos)
                << results[i].out;
        } else {
            EXPECT_EQ(results[i].status, 67) << results[i].err;  // curl: login denied
            EXPECT_EQ(results[i].out, "");
        }
    }
    EXPECT_EQ(inetd_log(), "");
}

TEST_F(Server, PlainIsOfferedOnlyUnderTls) {
    tree.install_cert("imapd.pem", "127.0.0.1");
    Starter s = start();
    int c = connect_loopback(s.port);
    EXPECT_EQ(read_line(c), "* OK testimapd ready\r");
    std::string caps = imap(c, "a CAPABILITY");
    EXPECT_NE(caps.find(" STARTTLS"), std::string::npos) << caps;
    EXPECT_EQ(caps.find("AUTH=PLAIN"), std::string::npos) << caps;
    EXPECT_NE(imap(c, "b AUTHENTICATE PLAIN").find("b NO AUTHENTICATE PLAIN failed"),
              std::string::npos);
    EXPECT_NE(imap(c, "c LIST \"\" *").find("c NO Not logged in"), std::string::npos);
    close(c);

    Result r = s_client(s.port, "a CAPABILITY\nb STARTTLS\nc LOGOUT\n");
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("AUTH=PLAIN"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b NO Already in an SSL session"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("c OK LOGOUT completed"), std::string::npos) << r.out;
}

// Commands sent in one packet, NOOPs and then LOGOUT: all are answered,
// without the client sending anything more, in the clear and under TLS.
TEST_F(Server, PipelinedCommandsAreAnsweredAtOnce) {
    tree.install_cert("imapd.pem", "127.0.0.1");
    Starter s = start();
    for (int count : {2, 10}) {
        SCOPED_TRACE(count);
        std::string commands, replies;
        for (int i = 1; i < count; ++i) {
            commands += "t" + std::to_string(i) + " NOOP\n";
            replies += "t" + std::to_string(i) + " OK NOOP completed\r\n";
        }
        std::string last = "t" + std::to_string(count);
        commands += last + " LOGOUT\n";
        replies += "* BYE testimapd logging out\r\n" + last + " OK LOGOUT completed\r\n";

        int c = connect_loopback(s.port);
        EXPECT_EQ(read_line(c), "* OK testimapd ready\r");
        std::string crlf;
        for (char ch : commands) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        ASSERT_TRUE(write_all(c, crlf));
        EXPECT_EQ(read_all(c, 10000), replies);  // to the end: the server closed after LOGOUT
        close(c);

        Result r = s_client(s.port, commands);  // one read of its input, one TLS record
        EXPECT_NE(r.out.find(replies), std::string::npos) << r.out << r.err;
    }
}

// A command line holding a NUL byte is refused on its own, and the command
// behind it in the same packet is served, in the clear and under TLS.
TEST_F(Server, ALineHoldingANulIsRefusedAndTheNextIsServed) {
    tree.install_cert("imapd.pem", "127.0.0.1");
    Starter s = start();
    const std::string served = "z OK NOOP completed\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a NOOP\0x\r\nz NOOP\r\n"s, "a BAD NUL byte in command line\r\n"},
        {"\0\r\nz NOOP\r\n"s, "* BAD NUL byte in command line\r\n"},
        // in the line that follows a literal
        {"b LOGIN {3+}\r\njoe \0secret\r\nz NOOP\r\n"s, "b BAD NUL byte in command line\r\n"},
    };
    for (const auto &[sent, refusal] : cases) {
        SCOPED_TRACE(sent);
        int c = connect_loopback(s.port);
        EXPECT_EQ(read_line(c), "* OK testimapd ready\r");
        ASSERT_TRUE(write_all(c, sent));
        EXPECT_EQ(read_line(c) + "\n", refusal);
        EXPECT_EQ(read_line(c) + "\n", served);
        EXPECT_EQ(imap(c, "a STARTTLS"), "a OK Begin TLS negotiation now\r\n");
        TlsOnSocket tls(c);
        ASSERT_TRUE(tls.handshake());
        ASSERT_TRUE(tls.send(sent));
        EXPECT_EQ(tls.read_until(served), refusal + served);
        close(c);
    }
}

TEST_F(Server, StartTlsPrefersTheCertificateForTheLocalAddress) {
    tree.install_cert("imapd.pem", "general");
    tree.install_cert("imapd-127.0.0.1.pem", "specific");
    Starter s = start();
    Result both = s_client(s.port, "a LOGOUT\n");
    EXPECT_NE(both.out.find("subject=CN = specific"), std::string::npos) << both.out << both.err;
    EXPECT_NE(both.out.find("a OK LOGOUT completed"), std::string::npos) << both.out;

    ASSERT_EQ(unlink((tree.certs + "/imapd-127.0.0.1.pem").c_str()), 0);
    Result general = s_client(s.port, "a LOGOUT\n");
    EXPECT_NE(general.out.find("subject=CN = general"), std::string::npos)
        << general.out << general.err;
    EXPECT_NE(general.out.find("a OK LOGOUT completed"), std::string::npos) << general.out;
}

TEST_F(Server, WithoutCertificateStartTlsIsRefusedAndInputStaysPlain) {
    Starter s = start();
    int c = connect_loopback(s.port);
    EXPECT_EQ(read_line(c), "* OK testimapd ready\r");
    EXPECT_EQ(imap(c, "a STARTTLS"), "a NO Server certificate not installed\r\n");
    EXPECT_EQ(imap(c, "b NOOP"), "b OK NOOP completed\r\n");
    EXPECT_EQ(imap(c, "c LOGIN joe secret"), "c OK LOGIN completed\r\n");
    EXPECT_EQ(imap(c, "d LOGOUT"), "* BYE testimapd logging out\r\nd OK LOGOUT completed\r\n");
    close(c);
    Result r = curl(s.port, "joe", "secret", "");
    EXPECT_NE(r.status, 0);  // --ssl-reqd and no TLS to be had
}

TEST_F(Server, CertificateWithoutKeyEndsTheServerWithItsMessages) {
    tree.install_cert("imapd.pem", "nokey", false);
    SyslogReceiver syslog(tree.syslog_path());
    Starter s = start();
    Result r = s_client(s.port, "a LOGOUT\n");
    EXPECT_EQ(r.out.find("a OK LOGOUT"), std::string::npos);
    EXPECT_TRUE(syslog.wait_for(
        "Unable to load private key from \\usr\\local\\ssl\\certs/imapd.pem, host=[127.0.0.1]"));
    EXPECT_TRUE(syslog.wait_for(": SSL error status: error:"));
    ASSERT_GE(syslog.messages.size(), 2u);
    EXPECT_EQ(syslog.messages[0].rfind("<17>imapd[", 0), 0u)
        << syslog.messages[0];  // mail facility, alert
    EXPECT_EQ(syslog.messages[1].rfind("<19>imapd[", 0), 0u) << syslog.messages[1];  // error
    EXPECT_TRUE(eventually([&] {
        return inetd_log().find("exited with status 1") != std::string::npos;
    })) << inetd_log();
}

TEST_F(Server, CClientLogsInWithCramMd5WhenThePasswordFileExists) {
    tree.install_cert("imapd.pem", "127.0.0.1");
    tree.write_md5("# test secrets\njoe\tmd5secret\n");
    Starter s = start();
    std::string mailbox = "{127.0.0.1:" + std::to_string(s.port) + "/imap}";
    Env env = tree.env();
    env.push_back("SSL_CERT_FILE=" + tree.ca);
    Result r = run({program("testimap"), mailbox, "joe", "md5secret"}, {},
                   {.env = env, .timeout_ms = 20000});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("STARTTLS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("AUTHENTICATE CRAM-MD5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("list: {127.0.0.1:" + std::to_string(s.port) + "/imap}work"),
              std::string::npos)
        << r.out;
    // The account file's password is not the one in CRAM-MD5 mode.
    Result refused = curl(s.port, "joe", "secret", "AUTH=LOGIN");
    EXPECT_EQ(refused.status, 67) << refused.err;
}

TEST_F(Server, CClientUsesPlainOnlyUnderTls) {
    tree.install_cert("imapd.pem", "127.0.0.1");
    Starter s = start();
    Env env = tree.env();
    env.push_back("SSL_CERT_FILE=" + tree.ca);
    std::string server = "{127.0.0.1:" + std::to_string(s.port) + "/imap";
    Result tls = run({program("testimap"), server + "}", "joe", "secret"}, {},
                     {.env = env, .timeout_ms = 20000});
    EXPECT_EQ(tls.status, 0) << tls.out << tls.err;
    EXPECT_NE(tls.out.find("AUTHENTICATE PLAIN"), std::string::npos) << tls.out;
    EXPECT_EQ(tls.out.find("CRAM-MD5"), std::string::npos) << tls.out;

    EXPECT_NE(tls.out.find("AUTH=PLAIN"), std::string::npos) << tls.out;

    // In the clear PLAIN is neither offered nor taken: the client falls back
    // to the LOGIN command.
    Result plain = run({program("testimap"), server + "/notls}", "joe", "secret"}, {},
                       {.env = env, .timeout_ms = 20000});
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_EQ(plain.out.find("PLAIN"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("OK LOGIN completed"), std::string::npos) << plain.out;
}

TEST_F(Server, FailedLoginsReachRsyslogd) {
    Rsyslogd rsyslogd(tree.dir, tree.syslog_path());
    Starter quiet = start({"--no-openlog", "--no-reverse-dns"});
    Starter named = start({"--no-reverse-dns"});
    const std::string long_name(65, 'x');
    std::string named_pid;
    std::thread breakin([&] {
        int c = connect_loopback(quiet.port);
        read_line(c);
        EXPECT_EQ(imap(c, "a LOGIN joe wrong"), "a NO LOGIN failed\r\n");
        EXPECT_EQ(imap(c, "b LOGIN " + long_name + " secret"), "b NO LOGIN failed\r\n");
        EXPECT_EQ(imap(c, "c LOGIN joe secret"), "c NO LOGIN failed\r\n");  // no tries left
        close(c);
    });
    std::thread fourth([&] {
        int c = connect_loopback(named.port);
        read_line(c);
        for (const char *tag : {"a", "b", "c"})
            EXPECT_EQ(imap(c, std::string(tag) + " LOGIN joe wrong"),
                      std::string(tag) + " NO LOGIN failed\r\n");
        EXPECT_EQ(imap(c, "d LOGIN joe secret"), "d NO LOGIN failed\r\n");
        close(c);
    });
    breakin.join();
    fourth.join();

    EXPECT_TRUE(rsyslogd.has_line("<37>syslog: Login failed user=joe auth=joe host=[127.0.0.1]"))
        << read_file(rsyslogd.log);
    std::string name64(64, 'x');
    EXPECT_TRUE(rsyslogd.has_line("<33>syslog: Login SYSTEM BREAK-IN ATTEMPT user=" + name64 +
                                  " auth=" + name64 + " host=[127.0.0.1]"));
    EXPECT_TRUE(rsyslogd.has_line(
        "<37>syslog: Login excessive login failures user=joe auth=joe host=[127.0.0.1]"));
    // The named server's lines carry its tag and process id.
    std::string log = read_file(rsyslogd.log);
    size_t at = log.find("<37>imapd[");
    ASSERT_NE(at, std::string::npos) << log;
    std::string tag = log.substr(at, log.find("]: ", at) + 3 - at);
    EXPECT_TRUE(rsyslogd.has_line(tag + "Login failed user=joe auth=joe host=[127.0.0.1]"));
    EXPECT_TRUE(rsyslogd.has_line(
        tag + "Login excessive login failures user=joe auth=joe host=[127.0.0.1]"))
        << log;
    EXPECT_EQ(rsyslogd.daemon.stop(), 0);
}

// The daemon restarts while a server runs: the server's later messages
// reach the new daemon.
TEST_F(Server, LoginFailuresReachARestartedRsyslogd) {
    auto rsyslogd = std::make_unique<Rsyslogd>(tree.dir, tree.syslog_path());
    Starter s = start();
    int c = connect_loopback(s.port);
    read_line(c);
    EXPECT_EQ(imap(c, "a LOGIN joe wrong"), "a NO LOGIN failed\r\n");
    EXPECT_TRUE(rsyslogd->has_line("Login failed user=joe auth=joe host=[127.0.0.1]"))
        << read_file(rsyslogd->log);
    EXPECT_EQ(rsyslogd->daemon.stop(), 0);
    rsyslogd = std::make_unique<Rsyslogd>(tree.dir, tree.syslog_path());
    EXPECT_EQ(imap(c, "b LOGIN ann wrong"), "b NO LOGIN failed\r\n");
    EXPECT_EQ(imap(c, "c LOGIN joe secret"), "c OK LOGIN completed\r\n");
    close(c);
    EXPECT_TRUE(rsyslogd->has_line("Login failed user=ann auth=ann host=[127.0.0.1]"))
        << read_file(rsyslogd->log);
}

TEST_F(Server, TwoHundredClientsAtOnce) {
    tree.install_cert("imapd.pem", "127.0.0.1");
    Starter s = start();
    int fds_before = open_descriptors(s.daemon.pid);
    constexpr int clients = 200;
    std::vector<Result> results(clients);
    std::vector<std::thread> threads;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            results[i] = curl(s.port, "joe", "secret", i % 2 ? "AUTH=PLAIN" : "AUTH=LOGIN");
        });
    for (auto &t : threads) t.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    int ok = 0;
    for (const auto &r : results)
        if (r.status == 0 && r.out.find("\"/\" \"work\"\r\n") != std::string::npos) ++ok;
    EXPECT_EQ(ok, clients);
    std::printf("%d clients logged in over STARTTLS and listed in %.2f s\n", ok, seconds);
    EXPECT_TRUE(eventually([&] { return children_of(s.daemon.pid).empty(); }));
    EXPECT_EQ(open_descriptors(s.daemon.pid), fds_before);
    EXPECT_EQ(inetd_log(), "");
    EXPECT_EQ(s.daemon.stop(), 0);
}

TEST_F(Server, FaultsEndOnlyTheirOwnServer) {
    tree.install_cert("imapd.pem", "127.0.0.1");
    SyslogReceiver syslog(tree.syslog_path());
    Starter s = start();

    // A client that drops the connection during the handshake.
    int c = connect_loopback(s.port);
    read_line(c);
    EXPECT_EQ(imap(c, "a STARTTLS"), "a OK Begin TLS negotiation now\r\n");
    write_all(c, std::string("\x16\x03\x01\x00\x80\x01", 6));  // the start of a ClientHello
    close(c);
    EXPECT_TRUE(syslog.wait_for("Unable to accept SSL connection, host=[127.0.0.1]"));
    ASSERT_FALSE(syslog.messages.empty());
    EXPECT_EQ(syslog.messages.front().rfind("<22>imapd[", 0), 0u)
        << syslog.messages.front();  // informational
    EXPECT_TRUE(
        eventually([&] { return inetd_log().find("exited with status 1") != std::string::npos; }));

    // A client that sends a line of 1 MiB, then goes on.
    c = connect_loopback(s.port);
    read_line(c);
    EXPECT_EQ(imap(c, "a " + std::string(1 << 20, 'x')), "a BAD Line too long\r\n");
    EXPECT_EQ(imap(c, "b NOOP"), "b OK NOOP completed\r\n");
    close(c);

    // A client that closes in the middle of a command.
    c = connect_loopback(s.port);
    read_line(c);
    write_all(c, "a LOG");
    close(c);
    c = connect_loopback(s.port);
    read_line(c);
    write_all(c, "a LOGIN {6}\r\n");
    read_line(c);  // the continuation
    write_all(c, "jo");
    close(c);

    // Clients that go away in the middle of a long reply, in the clear and
    // under TLS: the server's writes fail, and it ends without a signal.
    c = connect_loopback(s.port);
    read_line(c);
    EXPECT_EQ(imap(c, "a LOGIN joe secret"), "a OK LOGIN completed\r\n");
    write_all(c, "b XSEND block 50000000\r\n");
    EXPECT_EQ(read_line(c), "* XSEND {50000000}\r");
    close(c);  // unread data: the connection is reset
    write_file(tree.dir + "/xsend", "a LOGIN joe secret\nb XSEND byte 50000000\n");
    Result cut =
        run({"sh", "-c",
             "openssl s_client -quiet -starttls imap -connect 127.0.0.1:" + std::to_string(s.port) +
                 " -CAfile " + tree.ca + " -crlf -ign_eof <" + tree.dir +
                 "/xsend | head -c 100000 | wc -c"},
            {}, {.timeout_ms = 20000});
    EXPECT_EQ(cut.out, "100000\n") << cut.err;

    EXPECT_TRUE(eventually([&] { return children_of(s.daemon.pid).empty(); }));
    Result r = curl(s.port, "joe", "secret", "AUTH=PLAIN");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string log = inetd_log();
    EXPECT_EQ(log.find("exited with status 1"), log.rfind("exited with status 1"))
        << log;  // only the handshake
    EXPECT_EQ(log.find("signal"), std::string::npos) << log;
}

// A client silent for the idle time is logged out, wherever the server
// waits for it: for a command, inside a command line, in the TLS handshake.
// With room for three servers, three silent clients would hold the starter;
// a fourth client is served once the alarm has ended them.
TEST_F(Server, SilentClientsAreLoggedOutAndTheStarterServesOthers) {
    tree.install_cert("imapd.pem", "127.0.0.1");
    SyslogReceiver syslog(tree.syslog_path());
    Starter s = start({"--no-reverse-dns", "--idle", "2"}, {"-n", "3"});
    struct Silent {
        const char *name;
        std::vector<std::string> sends;  // those with a line end get a reply first
        std::string last_words;          // what the server sends before it closes
    };
    const std::vector<Silent> cases = {
        {"before login", {}, "* BYE Autologout; idle for too long\r\n"},
        {"inside a command line", {"x LOG"}, ""},
        {"in the TLS handshake",
         {"a STARTTLS\r\n", std::string("\x16\x03\x01\x00\x80\x01", 6)},
         ""},
    };
    std::vector<int> fds;
    auto begin = std::chrono::steady_clock::now();
    for (const Silent &silent : cases) {
        int c = connect_loopback(s.port);
        EXPECT_EQ(read_line(c), "* OK testimapd ready\r") << silent.name;
        for (const std::string &data : silent.sends) {
            ASSERT_TRUE(write_all(c, data));
            if (data.back() == '\n') {
                EXPECT_EQ(read_line(c), "a OK Begin TLS negotiation now\r");
            }
        }
        fds.push_back(c);
    }
    int other = connect_loopback(s.port);  // waits for a free server
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(read_all(fds[i], 20000), cases[i].last_words) << cases[i].name;
        close(fds[i]);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 15) << "the silent clients were not ended in time";
    EXPECT_EQ(read_line(other), "* OK testimapd ready\r");
    EXPECT_EQ(imap(other, "a NOOP"), "a OK NOOP completed\r\n");
    close(other);

    // Each server logged before it closed; collect what came (no message
    // holds a line end).
    syslog.wait_for("\n", 1000);
    size_t lines = 0;
    for (const std::string &m : syslog.messages) {
        if (m.find("Autologout after 2 seconds idle, host=[127.0.0.1]") == std::string::npos)
            continue;
        EXPECT_EQ(m.rfind("<22>imapd[", 0), 0u) << m;  // mail facility, informational
        ++lines;
    }
    EXPECT_EQ(lines, cases.size());
    EXPECT_TRUE(eventually([&] { return children_of(s.daemon.pid).empty(); }));
    EXPECT_EQ(inetd_log(), "");
}

// Clients that send commands and never read the replies, in the clear and
// under TLS: a reply that the client takes nothing of for the idle time ends
// its server, as a broken connection does. With room for two servers, the
// two would hold the starter; a third client is served once they are ended.
TEST_F(Server, ClientsThatStopReadingAreEndedAndTheStarterServesOthers) {
    tree.install_cert("imapd.pem", "127.0.0.1");
    Starter s = start({"--no-reverse-dns", "--idle", "2"}, {"-n", "2"});
    const std::string flood = "b LOGIN joe secret\r\nc XSEND block 50000000\r\n";
    int plain = connect_loopback(s.port);
    EXPECT_EQ(read_line(plain), "* OK testimapd ready\r");
    ASSERT_TRUE(write_all(plain, flood));
    int under_tls = connect_loopback(s.port);
    EXPECT_EQ(read_line(under_tls), "* OK testimapd ready\r");
    EXPECT_EQ(imap(under_tls, "a STARTTLS"), "a OK Begin TLS negotiation now\r\n");
    TlsOnSocket tls(under_tls);
    ASSERT_TRUE(tls.handshake());
    ASSERT_TRUE(tls.send(flood));

    int other = connect_loopback(s.port);  // waits for a free server
    EXPECT_EQ(read_line(other, 30000), "* OK testimapd ready\r");
    EXPECT_EQ(imap(other, "a NOOP"), "a OK NOOP completed\r\n");
    close(other);
    EXPECT_TRUE(eventually([&] { return children_of(s.daemon.pid).empty(); }, 10000));
    EXPECT_EQ(inetd_log(), "");  // each ended by its own exit, status 0
    close(plain);
    close(under_tls);
}

TEST_F(Server, RefusesABadIdleTime) {
    for (const char *value : {"0", "-5", "x", "2x", "99999999999"}) {
        Result r = run({program("testimapd"), "--idle", value}, {}, {.env = tree.env()});
        EXPECT_EQ(r.status, 2) << value;
        EXPECT_NE(r.err.find("usage: testimapd"), std::string::npos) << value;
    }
    EXPECT_EQ(run({program("testimapd"), "--idle"}, {}, {.env = tree.env()}).status, 2);
}

}  // namespace
