// The OS/2 platform layer under c-client: its records and functions.
//
// Types follow the prebuilt c-client's calling convention on this host
// (long and unsigned long where its headers say so), so that the
// distribution's mail library and our layer call each other correctly.
#pragma once

#include "cclient.h"
#include "os2host.h"

#include <openssl/ssl.h>

struct passwd;  // the account library's record (lyspwd.h)

extern "C" {

// ---- memory, fatal stop, raw writes -------------------------------------
extern const int maxposint;  // 2147483647: bound of one write and one read
// fs_get, fs_resize, fs_give, fatal: c-client declares them in fs.h and
// ftl.h, which only osdep.h brings in; declared here in c-client's form.
void *fs_get(size_t size);
void fs_resize(void **block, size_t size);
void fs_give(void **block);
void fatal(char *string);
long safe_write(int fd, char *buf, long nbytes);

// ---- callback linkage ----------------------------------------------------
struct mm_callback_table {
    void (*searched)(MAILSTREAM *stream, unsigned long number);
    void (*exists)(MAILSTREAM *stream, unsigned long number);
    void (*expunged)(MAILSTREAM *stream, unsigned long number);
    void (*flags)(MAILSTREAM *stream, unsigned long number);
    void (*list)(MAILSTREAM *stream, int delimiter, char *name, long attributes);
    void (*lsub)(MAILSTREAM *stream, int delimiter, char *name, long attributes);
    void (*log)(char *string, long errflg);
    void (*dlog)(char *string);
    void (*login)(NETMBX *mb, char *user, char *pwd, long trial);
    void (*notify)(MAILSTREAM *stream, char *string, long errflg);
    void (*status)(MAILSTREAM *stream, char *mailbox, MAILSTATUS *status);
    void (*critical)(MAILSTREAM *stream);
    void (*nocritical)(MAILSTREAM *stream);
    long (*diskerror)(MAILSTREAM *stream, long errcode, long serious);
    void (*fatal)(char *string);
};
extern struct mm_callback_table mm_callbacks;
void os2_cclient_link(const struct mm_callback_table *table);

// ---- environment, identity, parameters ----------------------------------
void *env_parameters(long function, void *value);
long env_init(char *user, char *home);
char *myusername_full(unsigned long *flags);
char *mylocalhost(void);
char *myhomedir(void);
char *sysinbox(void);
long loginpw(struct passwd *pw, int argc, char *argv[]);
char boot_drive_letter(void);
char *os2_md5_enable(void);
char *os2_ssl_certs(void);
MAILSTREAM *default_proto(long type);
long path_create(MAILSTREAM *stream, char *path);
extern MAILSTREAM mbxproto;  // the mbx driver's prototype stream, the default format
void *mm_blocknotify(int reason, void *data);
void grim_pid_reap_status(int pid, int killreq, void *status);
extern long env_login_tries;      // login attempts left in this process
extern long env_mbx_protection;   // mode of new mailboxes
extern long env_dir_protection;   // mode of new mailbox folders
extern long env_lock_protection;  // mode of lock files

// ---- CRAM-MD5 password file (c-client functions with our path) ----------
long auth_md5_valid(void);
char *auth_md5_pwd(char *user);

// ---- syslog client (this library's own; never include <syslog.h>) --------
// Priorities, facilities and options, with the runtime's syslog values.
enum : int {
    SYSLOG_ALERT = 1,
    SYSLOG_CRIT = 2,
    SYSLOG_ERR = 3,
    SYSLOG_NOTICE = 5,
    SYSLOG_INFO = 6,
    SYSLOG_USER = 1 << 3,
    SYSLOG_MAIL = 2 << 3,
    SYSLOG_AUTH = 4 << 3,  // security and authorisation
    SYSLOG_FACILITY_MASK = 0x3F8,
    SYSLOG_PRIORITY_MASK = 0x3FF,
    SYSLOG_PID = 0x01,     // the process id behind the tag
    SYSLOG_NDELAY = 0x08,  // open and connect at once
    SYSLOG_PERROR = 0x20,  // also to standard error
};
void openlog(const char *ident, int option, int facility);
void syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vsyslog(int priority, const char *format, va_list ap);
void closelog(void);
int setlogmask(int mask);

// ---- server start and login ---------------------------------------------
void server_init(char *server, char *service, char *sslservice, void *clkint, void *kodint,
                 void *hupint, void *trmint, void *staint);
long server_input_wait(long seconds);
struct passwd *find_account(char *user);
struct passwd *checkpw(struct passwd *pw, char *pass, int argc, char *argv[]);
struct passwd *check_account_password(char *user, char *pass, int argc, char *argv[]);
long server_login(char *user, char *pass, char *authuser, int argc, char *argv[]);
long authserver_login(char *user, char *authuser, int argc, char *argv[]);
long anonymous_login(int argc, char *argv[]);
long pw_login(struct passwd *pw, char *auser, char *user, char *home, int argc, char *argv[]);

// ---- TCP streams ------------------------------------------------------------
struct tcp_stream {
    char *host;           // host name opened to (owned)
    unsigned long port;   // port number, host order
    char *local_name;     // cached tcp_localhost (owned)
    char *remote_name;    // cached tcp_remotehost (owned)
    int input_socket;     // -1 once aborted
    int output_socket;    // -1 once aborted
    int input_count;      // unread bytes in input_buffer
    char *input_pointer;  // next unread byte
    char input_buffer[8192];
};

void *tcp_parameters(long function, void *value);
struct tcp_stream *tcp_open(char *host, char *service, unsigned long port);
int tcp_socket_open(struct sockaddr_in *sin, char *tmp, int *ctr, char *hst, unsigned long port);
struct tcp_stream *tcp_aopen(NETMBX *mb, char *service, char *usrbuf);
long tcp_getdata(struct tcp_stream *stream);
char *tcp_getline(struct tcp_stream *stream);
long tcp_getbuffer(struct tcp_stream *stream, unsigned long size, char *buffer);
long tcp_soutr(struct tcp_stream *stream, char *string);
long tcp_sout(struct tcp_stream *stream, char *string, unsigned long size);
long tcp_abort(struct tcp_stream *stream);
void tcp_close(struct tcp_stream *stream);
char *tcp_host(struct tcp_stream *stream);
char *tcp_remotehost(struct tcp_stream *stream);
unsigned long tcp_port(struct tcp_stream *stream);
char *tcp_localhost(struct tcp_stream *stream);
char *tcp_clienthost(void);
char *tcp_serveraddr(void);
char *tcp_serverhost(void);
long tcp_serverport(void);
char *tcp_canonical(char *name);
char *tcp_name(struct sockaddr_in *sin, long flag);
long tcp_name_valid(char *s);

// ---- TLS streams ------------------------------------------------------------
struct ssl_stream {
    struct tcp_stream *tcp;  // null on the server side and in the placeholder
    SSL_CTX *context;
    SSL *connection;
    int input_count;
    char *input_pointer;
    char input_buffer[8192];
};

struct ssl_stdio_stream {
    struct ssl_stream *stream;
    int output_count;  // free bytes in output_buffer
    char *output_pointer;
    char output_buffer[8192];
};

extern NETDRIVER ssl_driver;
extern struct ssl_stdio_stream *ssl_server_stdio;
extern char *ssl_pending_tls_server;

void ssl_onceonlyinit(void);
struct ssl_stream *ssl_open(char *host, char *service, unsigned long port);
struct ssl_stream *ssl_aopen(NETMBX *mb, char *service, char *usrbuf);
void *ssl_client_start(void *tstream, char *host, unsigned long flags);
char *ssl_client_handshake(struct ssl_stream *stream, char *host, unsigned long flags);
int ssl_verify_hook(int ok, X509_STORE_CTX *ctx);
char *cert_common_name(X509 *cert);
long host_matches_cert(char *host, char *pattern);
long cert_matches_host(X509 *cert, char *host);
long ssl_getdata(struct ssl_stream *stream);
char *ssl_getline(struct ssl_stream *stream);
long ssl_getbuffer(struct ssl_stream *stream, unsigned long size, char *buffer);
long ssl_soutr(struct ssl_stream *stream, char *string);
long ssl_sout(struct ssl_stream *stream, char *string, unsigned long size);
void ssl_close(struct ssl_stream *stream);
long ssl_teardown(struct ssl_stream *stream);
char *ssl_host(struct ssl_stream *stream);
char *ssl_remotehost(struct ssl_stream *stream);
unsigned long ssl_port(struct ssl_stream *stream);
char *ssl_localhost(struct ssl_stream *stream);
char *ssl_start_tls(char *server);
void ssl_server_init(char *server);
long ssl_server_input_wait(long seconds);
EVP_PKEY *ssl_temp_rsa_key(SSL *con, int export_flag, int keylength);

// ---- server standard I/O ---------------------------------------------------
int PBIN(void);
char *PSIN(char *s, int n);
long PSINR(char *s, unsigned long n);
long INWAIT(long seconds);
int PBOUT(int c);
int PSOUT(char *s);
int PSOUTR(SIZEDTEXT *s);
int PFLUSH(void);

// ---- mailbox paths and lock files -----------------------------------------
char *mailboxfile(char *dst, char *name);
char *mailboxdir(char *dst, char *dir, char *name);
int lockname(char *lock, char *fname, int op, long *pid);
int lockfd(int fd, char *lock, int op);
void unlockfd(int fd, char *lock);
// The prebuilt mbx driver's append, with the system inbox made when missing,
// and the dummy driver's, with an empty file made an mbx mailbox first.
long mbx_append(MAILSTREAM *stream, char *mailbox, append_t af, void *data);
long dummy_append(MAILSTREAM *stream, char *mailbox, append_t af, void *data);
// The modes of new mailboxes and their folders, for the prebuilt drivers.
long set_mbx_protections(char *mailbox, char *path);
long get_dir_protection(char *mailbox);

// ---- dates -------------------------------------------------------------------
void format_current_date(char *date, const char *weekday_format, const char *date_format,
                         int with_zone_name);
void rfc822_date(char *date);
void rfc822_fixed_date(char *date);
void internal_date(char *date);

// ---- wildcard matching ------------------------------------------------------
long pmatch_full(unsigned char *s, unsigned char *pat, unsigned char delim);
long dmatch(unsigned char *s, unsigned char *pat, unsigned char delim);

// ---- newline conversion ---------------------------------------------------
unsigned long strcrlfcpy(unsigned char **dst, unsigned long *dstl, unsigned char *src,
                         unsigned long srcl);
unsigned long strcrlflen(STRING *s);
unsigned long unix_crlfcpy(unsigned char **dst, unsigned long *dstl, unsigned char *src,
                           unsigned long srcl);
unsigned long unix_crlflen(STRING *s);
}
