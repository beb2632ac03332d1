// c-client's IMAP driver over our TCP and TLS streams against a real
// dovecot started with a configuration of its own, and Debian's mailutil
// running on our library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Before c-client's headers, which define T and NIL as macros.
#include "certificates.h"
#include "drive.h"
#include "files.h"
#include "process.h"
#include "sockets.h"
#include "recorder.h"

extern "C" {
extern DRIVER imapdriver;
extern AUTHENTICATOR auth_pla;
extern AUTHENTICATOR auth_log;
}

using namespace support;

namespace {

const char message[] =
    "From: tester@example.test\r\nSubject: over TLS\r\n\r\nThe body dovecot keeps.\r\n";

class Dovecot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir("nettest");
        const std::string &d = dir->path();
        chmod(d.c_str(), 0755);  // dovecot's unprivileged processes look inside
        CertificateAuthority pki({.cn = "Net Test CA", .org = "Net Test"});
        dir->write("ca.pem", pki.cert());
        ca_file = new std::string(dir->file("ca.pem"));
        pki.issue({.cn = "127.0.0.1"}).write(d, "imap");
        std::string home = d + "/home";
        for (const char *sub : {"", "/Maildir", "/Maildir/new", "/Maildir/cur", "/Maildir/tmp"})
            mkdir((home + sub).c_str(), 0700);
        dir->write("home/Maildir/new/1.test", message);
        for (const char *sub : {"", "/Maildir", "/Maildir/new", "/Maildir/cur", "/Maildir/tmp",
                                "/Maildir/new/1.test"})
            if (chown((home + sub).c_str(), 65534, 65534) != 0) FAIL() << "chown";
        dir->write("users", "tuser:{PLAIN}secret:65534:65534::" + home + "::\n");
        chmod(dir->file("users").c_str(), 0644);
        // The ports are free when picked, but another test may take one
        // before dovecot binds it: then dovecot ends, and it starts again
        // on new ports.
        for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
            imap_port = imaps_port = 0;  // any free port
            int fd = listen_on("127.0.0.1", &imap_port);
            close(fd);
            fd = listen_on("127.0.0.1", &imaps_port);
            close(fd);
            dir->write("dovecot.conf", config(d));
            delete daemon;
            daemon =
                new Daemon(start({"/usr/sbin/dovecot", "-F", "-c", dir->file("dovecot.conf")}));
            ready = wait_ready();
        }
    }
    // Dovecot's own users when it runs as root; run by an ordinary user, it
    // can change to no other, so its processes all run as that user.
    static std::string internal_user(const char *as_root) {
        if (geteuid() == 0) return as_root;
        const struct passwd *me = getpwuid(geteuid());
        return me ? me->pw_name : as_root;
    }
    static std::string internal_group(const char *as_root) {
        if (geteuid() == 0) return as_root;
        const struct group *mine = getgrgid(getegid());
        return mine ? mine->gr_name : as_root;
    }
    // The configuration, with DIR, IMAP, IMAPS and the internal users filled in.
    static std::string config(const std::string &d) {
        std::string text = R"(base_dir = DIR/run
state_dir = DIR/state
log_path = DIR/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <DIR/imap.pem
ssl_key = <DIR/imap.key
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:~/Maildir
first_valid_uid = 1
default_internal_user = INTERNAL
default_internal_group = GROUP
default_login_user = LOGIN
passdb {
  driver = passwd-file
  args = DIR/users
}
userdb {
  driver = passwd-file
  args = DIR/users
}
# No chroot: an ordinary user running the tests may not.
service anvil {
  chroot =
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = IMAP
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = IMAPS
    ssl = yes
  }
}
)";
        for (auto [key, value] : {std::pair<std::string, std::string>{"DIR", d},
                                  {"IMAPS", std::to_string(imaps_port)},
                                  {"IMAP", std::to_string(imap_port)},
                                  {"INTERNAL", internal_user("dovecot")},
                                  {"LOGIN", internal_user("dovenull")},
                                  {"GROUP", internal_group("dovecot")}})
            for (size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, key.size(), value);
        return text;
    }
    static void TearDownTestSuite() {
        delete daemon;
        delete ca_file;
        delete dir;
    }
    // Ready once the plain port greets with the final greeting; not when
    // dovecot has ended (it could not listen).
    static bool wait_ready() {
        bool ended = false;
        bool done = eventually(
            [&ended] {
                if (waitpid(daemon->pid, nullptr, WNOHANG) == daemon->pid) {
                    daemon->pid = -1;
                    return ended = true;
                }
                int fd = connect_loopback(static_cast<unsigned>(imap_port));
                if (fd < 0) return false;
                std::string greeting = read_line(fd, 1000);
                close(fd);
                return greeting.find("ready.") != std::string::npos;
            },
            20000);
        return done && !ended;
    }
    void SetUp() override {
        ASSERT_TRUE(ready) << "dovecot did not come up; see " << dir->file("dovecot.log");
        setenv("SSL_CERT_FILE", ca_file->c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        mm_callback_table table = support::recording_table();
        os2_cclient_link(&table);
        support::calls().clear();  // the cases may share one process
        support::login_user() = "tuser";
        support::login_password() = "secret";
        mail_link(&imapdriver);
        auth_link(&auth_pla);
        auth_link(&auth_log);
        ssl_onceonlyinit();
    }
    // Opens the mailbox, checks the message and closes again.
    void read_message(const std::string &mailbox) {
        MAILSTREAM *stream = mail_open(nullptr, const_cast<char *>(mailbox.c_str()), 0);
        ASSERT_NE(stream, nullptr) << ::testing::PrintToString(support::calls());
        EXPECT_EQ(stream->nmsgs, 1u);
        unsigned long len = 0;
        char *text = mail_fetchtext_full(stream, 1, &len, FT_PEEK);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, len), "The body dovecot keeps.\r\n");
        EXPECT_EQ(support::calls_starting("login").size(), 1u);  // the password came from mm_login
        mail_close(stream);
    }

    support::Drive drive;
    static TempDir *dir;
    static std::string *ca_file;
    static int imap_port, imaps_port;
    static Daemon *daemon;
    static bool ready;
};
TempDir *Dovecot::dir = nullptr;
std::string *Dovecot::ca_file = nullptr;
int Dovecot::imap_port = 0, Dovecot::imaps_port = 0;
Daemon *Dovecot::daemon = nullptr;
bool Dovecot::ready = false;

TEST_F(Dovecot, ImapOverTls) {
    read_message("{127.0.0.1:" + std::to_string(imaps_port) + "/imap/ssl}INBOX");
}

TEST_F(Dovecot, ImapWithStarttls) {
    read_message("{127.0.0.1:" + std::to_string(imap_port) + "/imap/tls}INBOX");
}

TEST_F(Dovecot, WrongCertificateNameIsRefused) {
    std::string mailbox = "{localhost:" + std::to_string(imaps_port) + "/imap/ssl}INBOX";
    EXPECT_EQ(mail_open(nullptr, mailbox.data(), 0), nullptr);
    auto logs = support::calls_starting(
        "log 2 Certificate failure for localhost: Server name does not match certificate");
    EXPECT_EQ(logs.size(), 1u) << ::testing::PrintToString(support::calls());
}

// Debian's mailutil, built for the distribution's library, on ours.
TEST_F(Dovecot, MailutilCheckOnOurLibrary) {
    for (auto [port, kind] : {std::pair{imaps_port, "ssl"}, std::pair{imap_port, "tls"}}) {
        std::string mailbox =
            "{127.0.0.1:" + std::to_string(port) + "/imap/" + kind + "/user=tuser}INBOX";
        Options options;
        options.env = {"LD_DEBUG=bindings", "LD_PRELOAD=" OS2CCLIENT_PATH};
        Result r = run({"mailutil", "check", mailbox}, "secret\n", options);
        std::string out = r.out + r.err;
        EXPECT_NE(out.find("1 total in {127.0.0.1:" + std::to_string(port)), std::string::npos)
            << out;
        // The distribution's mail library reached our streams.
        for (const char *symbol : {"tcp_open", "tcp_getline", "ssl_onceonlyinit"})
            EXPECT_NE(out.find("libos2cclient.so [0]: normal symbol `" + std::string(symbol) + "'"),
                      std::string::npos)
                << symbol;
    }
}

}  // namespace
