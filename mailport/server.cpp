// Server start and plaintext login: a server started by the inetd-style
// starter takes over its connection here and checks logins against the
// CRAM-MD5 password file or the account file.
#include <cctype>
#include <csignal>
#include <string>
#include <unistd.h>
#include <openssl/crypto.h>

#include "lyspwd.h"
#include "net.h"

namespace {

constexpr size_t kMaxName = 64;        // longer names are taken for a break-in attempt
constexpr unsigned kRefusalDelay = 3;  // seconds that every refused login waits

// A name is given when it is there and not empty.
bool given(const char *name) { return name && *name; }

// The CRAM-MD5 secret for a name, wiped when it goes out of scope.
struct md5_secret {
    char *text;
    explicit md5_secret(char *name) : text(auth_md5_pwd(name)) {}
    ~md5_secret() {
        if (!text) return;
        OPENSSL_cleanse(text, std::strlen(text));
        fs_give(reinterpret_cast<void **>(&text));
    }
    md5_secret(const md5_secret &) = delete;
    md5_secret &operator=(const md5_secret &) = delete;
};

// A password is right as sent, or without one leading space.
bool secret_matches(const char *pass, const char *secret) {
    return !std::strcmp(pass, secret) || (*pass == ' ' && !std::strcmp(pass + 1, secret));
}

// The runtime's writes to the connection raise SIGPIPE here once the client
// has gone, which would end the server in the middle of its output. With a
// handler that does nothing the write fails (EPIPE) and the output call
// reports it, the path of any failed write. Unlike SIG_IGN, a handler is not
// inherited by programs the server starts. A disposition the program chose
// itself stays.
void fail_writes_to_a_gone_client() {
    struct sigaction now;
    if (sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL ||
        (now.sa_flags & SA_SIGINFO))
        return;
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &quiet, nullptr);
}

}  // namespace

extern "C" {

OS2_EXPORT void server_init(char *, char *service, char *, void *, void *, void *, void *, void *) {
    if (!service) return;
    const char *handle = getenv("INETDSOCKETHANDLE");
    if (!handle) return;
    int number = atoi(handle);
    if (!number) return;
    int fd = _impsockhandle(number, 0);
    if (fd < 0) return;
    // The imported descriptor may already be 0 or 1: then it is the
    // connection itself and must stay open.
    if (fd != 0 && dup2(fd, 0) < 0) {
        if (fd > 1) close(fd);
        return;
    }
    if (fd != 1) dup2(fd, 1);
    if (fd > 1) close(fd);
    fail_writes_to_a_gone_client();
}

OS2_EXPORT long server_input_wait(long seconds) {
    // Pipelined commands that the runtime has already read ahead are ready
    // now, though select on the descriptor cannot see them.
    if (os2_stream_unread(stdin)) return 1;
    return net::input_wait(0, seconds);
}

passwd *find_account(char *user) {
    if (passwd *pw = getpwnam(user)) return pw;
    bool upper = false;
    for (const char *s = user; *s && !upper; ++s) upper = isupper(static_cast<unsigned char>(*s));
    if (!upper) return nullptr;
    std::string lower(user);
    lcase(reinterpret_cast<unsigned char *>(lower.data()));
    return getpwnam(lower.c_str());
}

// The comparison the account tools make; a missing or too short hash never matches.
OS2_EXPORT passwd *checkpw(passwd *pw, char *pass, int, char *[]) {
    if (!pw->pw_passwd || std::strlen(pw->pw_passwd) < 2) return nullptr;
    return _pw_chkpass(pass, pw->pw_passwd) ? pw : nullptr;
}

passwd *check_account_password(char *user, char *pass, int argc, char *argv[]) {
    passwd *pw = find_account(user);
    if (!pw) return nullptr;
    std::string name(pw->pw_name);
    passwd *result = checkpw(pw, pass, argc, argv);
    if (!result && *pass == ' ' && (pw = find_account(name.data())))
        result = checkpw(pw, pass + 1, argc, argv);
    return result;
}

OS2_EXPORT long server_login(char *user, char *pass, char *authuser, int argc, char *argv[]) {
    passwd *pw = nullptr;
    int level = SYSLOG_NOTICE;
    const char *reason = "failed";
    if (std::strlen(user) > kMaxName || (authuser && std::strlen(authuser) > kMaxName)) {
        reason = "SYSTEM BREAK-IN ATTEMPT";
        level = SYSLOG_ALERT;
        env_login_tries = 0;
    } else if (env_login_tries-- <= 0) {
        reason = "excessive login failures";
    } else if (auth_md5.server) {
        md5_secret secret(given(authuser) ? authuser : user);
        if (!secret.text) reason = "failed: no CRAM-MD5 entry";
        else if (secret_matches(pass, secret.text)) pw = find_account(user);
    } else if (!given(authuser)) {
        pw = check_account_password(user, pass, argc, argv);
    } else if (check_account_password(authuser, pass, argc, argv)) {
        pw = find_account(user);
    }
    if (pw && pw_login(pw, authuser, pw->pw_name, nullptr, argc, argv)) return 1;
    syslog(SYSLOG_AUTH | level, "Login %s user=%.64s auth=%.64s host=%.80s", reason, user,
           given(authuser) ? authuser : user, tcp_clienthost());
    sleep(kRefusalDelay);
    return 0;
}

OS2_EXPORT long authserver_login(char *user, char *authuser, int argc, char *argv[]) {
    return pw_login(find_account(user), authuser, user, nullptr, argc, argv);
}

OS2_EXPORT long anonymous_login(int argc, char *argv[]) {
    // The anonymous home (GET_ANONYMOUSHOME) is asked as servers expect;
    // the login takes the home of the account "nobody".
    char *home = static_cast<char *>(mail_parameters(nullptr, GET_ANONYMOUSHOME, nullptr));
    return pw_login(getpwnam("nobody"), nullptr, nullptr, home, argc, argv);
}

OS2_EXPORT long pw_login(passwd *pw, char *auser, char *, char *, int argc, char *argv[]) {
    if (!pw) return 0;
    if (given(auser)) {
        // find_account overwrites the one static record: keep what we need.
        std::string name(pw->pw_name);
        int32_t uid = pw->pw_uid;
        passwd *auth = find_account(auser);
        // No account may act for another: a proxy login is refused.
        if (!auth || name != auth->pw_name) return 0;
        passwd record = *auth;
        record.pw_uid = uid;
        return loginpw(&record, argc, argv);
    }
    return loginpw(pw, argc, argv);
}
}
