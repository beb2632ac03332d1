// testimap: c-client's own IMAP client on the library, for the tests.
//
//   testimap MAILBOX USER PASSWORD [PATTERN]
//
// Opens MAILBOX (a "{host:port/imap...}" name) half-open with protocol
// debugging on, lists PATTERN (default "*") on that server and closes it.
// Prints the protocol as "debug: ", the library's messages as "log: ", and
// each listed name as "list: "; exits 0 when the login and the listing worked.
#include "os2port.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

extern "C" {
extern DRIVER imapdriver;
extern AUTHENTICATOR auth_md5, auth_pla, auth_log;
}

namespace {

const char *login_user;
const char *login_password;
bool listed_any;

void cb_none(MAILSTREAM *, unsigned long) {}
void cb_list(MAILSTREAM *, int, char *name, long) {
    std::printf("list: %s\n", name);
    listed_any = true;
}
void cb_lsub(MAILSTREAM *, int, char *, long) {}
void cb_log(char *string, long errflg) { std::printf("log: %ld %s\n", errflg, string); }
void cb_dlog(char *string) { std::printf("debug: %s\n", string); }
void cb_login(NETMBX *, char *user, char *pwd, long trial) {
    if (trial > 0) {  // one try: every refusal costs the server's delay
        user[0] = pwd[0] = 0;
        return;
    }
    std::snprintf(user, MAILTMPLEN, "%s", login_user);
    std::snprintf(pwd, MAILTMPLEN, "%s", login_password);
}
void cb_notify(MAILSTREAM *, char *string, long errflg) {
    std::printf("notify: %ld %s\n", errflg, string);
}
void cb_status(MAILSTREAM *, char *, MAILSTATUS *) {}
void cb_critical(MAILSTREAM *) {}
long cb_diskerror(MAILSTREAM *, long, long) { return 0; }
void cb_fatal(char *string) { std::printf("fatal: %s\n", string); }

constexpr mm_callback_table callbacks = {
    cb_none,  cb_none,   cb_none,   cb_none,     cb_list,     cb_lsub,      cb_log,  cb_dlog,
    cb_login, cb_notify, cb_status, cb_critical, cb_critical, cb_diskerror, cb_fatal};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: testimap MAILBOX USER PASSWORD [PATTERN]\n");
        return 2;
    }
    login_user = argv[2];
    login_password = argv[3];
    char pattern[] = "*";
    os2_cclient_link(&callbacks);
    mail_link(&imapdriver);
    for (AUTHENTICATOR *a : {&auth_md5, &auth_pla, &auth_log}) auth_link(a);
    ssl_onceonlyinit();

    MAILSTREAM *stream = mail_open(nullptr, argv[1], OP_HALFOPEN | OP_DEBUG);
    if (!stream) {
        std::printf("open failed\n");
        return 1;
    }
    // The reference is the server part of the name: "{host...}".
    char reference[MAILTMPLEN];
    std::snprintf(reference, sizeof reference, "%s", argv[1]);
    if (char *end = std::strchr(reference, '}')) end[1] = 0;
    mail_list(stream, reference, argc > 4 ? argv[4] : pattern);
    mail_close(stream);
    std::fflush(stdout);
    return listed_any ? 0 : 1;
}
