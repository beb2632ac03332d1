// testimapd: a small IMAP server on the mail library, for the tests.
//
//   testimapd [--no-openlog] [--no-reverse-dns] [--idle SECONDS]
//
// Started by os2inetd, it takes the connection over with server_init and then
// speaks an IMAP subset on the server standard I/O: CAPABILITY, STARTTLS,
// LOGIN, AUTHENTICATE (the library's own SASL server side), LIST, NOOP and
// LOGOUT, plus XSEND for the benchmarks. Its certificate is imapd.pem (or
// imapd-ADDRESS.pem) in the library's certificate folder. --no-openlog leaves
// the syslog client at its defaults, as a server that never calls openlog;
// --no-reverse-dns names the client by its address alone. A client silent for
// --idle SECONDS (default 1800, IMAP's autologout) between commands, inside
// one or in the TLS handshake is logged out, with a line in the system log;
// one that takes nothing of a reply for as long ends the server, as one gone.
#include "os2port.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

extern "C" {
extern DRIVER mbxdriver, tenexdriver, mtxdriver, mmdfdriver, unixdriver, dummydriver;
extern AUTHENTICATOR auth_md5, auth_pla, auth_log;
}

namespace {

long idle_seconds = 1800;
constexpr size_t line_limit = 65536;     // longer command lines are refused
constexpr size_t literal_limit = 65536;  // and so are longer literals
char server_name[] = "imapd";
char service_name[] = "imap";

int server_argc;
char **server_argv;
bool tls_on = false;
bool logged_in = false;
const char *client_host = "";

void out(const std::string &text) {
    SIZEDTEXT st{reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())), text.size()};
    PSOUTR(&st);
}

[[noreturn]] void finish() {
    PFLUSH();
    exit(0);
}

void flush_or_finish() {
    if (PFLUSH()) exit(0);  // the client has gone
}

// A mailbox name as an IMAP string: quoted, or a literal when it needs one.
std::string imap_string(const char *s) {
    std::string text = s, quoted = "\"";
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n' || c >= 0x80)
            return "{" + std::to_string(text.size()) + "}\r\n" + text;
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += static_cast<char>(c);
    }
    return quoted + "\"";
}

// ---- the library's callbacks --------------------------------------------
void cb_searched(MAILSTREAM *, unsigned long) {}
void cb_exists(MAILSTREAM *, unsigned long) {}
void cb_expunged(MAILSTREAM *, unsigned long) {}
void cb_flags(MAILSTREAM *, unsigned long) {}

void cb_list(MAILSTREAM *, int delimiter, char *name, long attributes) {
    static constexpr struct {
        long bit;
        const char *name;
    } names[] = {{LATT_NOINFERIORS, "\\NoInferiors"}, {LATT_NOSELECT, "\\NoSelect"},
                 {LATT_MARKED, "\\Marked"},           {LATT_UNMARKED, "\\UnMarked"},
                 {LATT_HASCHILDREN, "\\HasChildren"}, {LATT_HASNOCHILDREN, "\\HasNoChildren"}};
    std::string line = "* LIST (", sep;
    for (const auto &n : names)
        if (attributes & n.bit) line += sep + n.name, sep = " ";
    line += ") ";
    if (delimiter) {
        char d[2] = {static_cast<char>(delimiter), 0};
        line += imap_string(d);
    } else {
        line += "NIL";
    }
    out(line + " " + imap_string(name) + "\r\n");
}

void cb_lsub(MAILSTREAM *, int, char *, long) {}
void cb_log(char *string, long errflg) {
    if (errflg >= ERROR) syslog(SYSLOG_INFO, "%.200s", string);
}
void cb_dlog(char *) {}
void cb_login(NETMBX *, char *, char *, long) {}
void cb_notify(MAILSTREAM *, char *, long) {}
void cb_status(MAILSTREAM *, char *, MAILSTATUS *) {}
void cb_critical(MAILSTREAM *) {}
void cb_nocritical(MAILSTREAM *) {}
long cb_diskerror(MAILSTREAM *, long, long) { return 0; }
void cb_fatal(char *string) { syslog(SYSLOG_CRIT, "fatal: %.200s", string); }

constexpr mm_callback_table callbacks = {
    cb_searched, cb_exists, cb_expunged, cb_flags,    cb_list,       cb_lsub,      cb_log,  cb_dlog,
    cb_login,    cb_notify, cb_status,   cb_critical, cb_nocritical, cb_diskerror, cb_fatal};

// ---- silent clients ---------------------------------------------------------
void log_autologout() {
    syslog(SYSLOG_INFO, "Autologout after %ld seconds idle, host=%.80s", idle_seconds, client_host);
}

// The alarm's handler: the client went silent while the server waited inside
// a command or the TLS handshake, blocked in a read. Only the log line and
// the end, which need nothing that the interrupted read may hold.
void on_idle_alarm(int) {
    log_autologout();
    _exit(0);
}

// The client has idle_seconds to send what the server waits for now.
void arm_idle_alarm() { alarm(static_cast<unsigned>(idle_seconds)); }
void disarm_idle_alarm() { alarm(0); }

// ---- command input ----------------------------------------------------------
// One line through PSIN, without its CRLF, NUL bytes and all. False at end of
// input. A line over line_limit is read to its end and comes back cut there,
// marked too long.
bool read_line(std::string &line, bool &too_long) {
    line.clear();
    too_long = false;
    char buf[8192];
    for (;;) {
        // PSIN ends what it read with a NUL and tells no length: with no NUL
        // in the buffer before, the last one is that end, whatever the line holds.
        memset(buf, '\n', sizeof buf);
        if (!PSIN(buf, sizeof buf)) return false;  // a partial last line is given up
        size_t n = static_cast<size_t>(static_cast<char *>(memrchr(buf, '\0', sizeof buf)) - buf);
        if (line.size() + n > line_limit) too_long = true;
        if (line.size() < line_limit) line.append(buf, std::min(n, line_limit - line.size()));
        if (n && buf[n - 1] == '\n') break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
}

struct Command {
    std::string tag, name;
    std::vector<std::string> args;
    std::string error;  // set when the command could not be read as a whole
};

bool is_atom_char(char c) { return c != ' ' && c != '(' && c != ')' && c != '"' && c != '{'; }

// Reads a command with its quoted strings and literals. False at end of input.
bool read_command(Command &cmd) {
    cmd = Command{};
    std::string line;
    bool too_long;
    if (!read_line(line, too_long)) return false;
    if (too_long || line.find('\0') != std::string::npos) {
        cmd.tag = line.substr(0, std::min(line.find_first_of(std::string(" \0", 2)), size_t{64}));
        cmd.error = too_long ? "Line too long" : "NUL byte in command line";
        return true;
    }
    std::vector<std::string> tokens;
    auto fail = [&](const char *why) {
        if (!tokens.empty()) cmd.tag = tokens[0];
        cmd.error = why;
        return true;
    };
    size_t i = 0;
    for (;;) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string tok;
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                tok += line[i];
            }
            if (i >= line.size()) return fail("Unterminated quoted string");
            ++i;
        } else if (line[i] == '{' && line.back() == '}') {
            bool sync = line[line.size() - 2] != '+';
            std::string digits = line.substr(i + 1, line.size() - i - (sync ? 2 : 3));
            if (digits.empty() || digits.size() > 9 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                return fail("Bad literal");
            unsigned long size = std::stoul(digits);
            if (size > literal_limit) {
                if (!sync)
                    for (unsigned long k = 0; k < size; ++k)
                        if (PBIN() < 0) return false;
                return fail("Literal too long");
            }
            if (sync) {
                out("+ Ready for literal\r\n");
                flush_or_finish();
            }
            std::vector<char> buf(size + 1);  // PSINR adds a NUL under TLS
            if (!PSINR(buf.data(), size)) return false;
            tok.assign(buf.data(), size);
            if (!read_line(line, too_long)) return false;
            if (too_long) return fail("Line too long");
            if (line.find('\0') != std::string::npos) return fail("NUL byte in command line");
            tokens.push_back(tok);
            i = 0;
            continue;
        } else {
            while (i < line.size() && is_atom_char(line[i])) tok += line[i++];
            if (tok.empty()) return fail("Unexpected character");
        }
        tokens.push_back(tok);
    }
    if (tokens.size() < 2) return fail("Missing command");
    cmd.tag = tokens[0];
    cmd.name = tokens[1];
    for (char &c : cmd.name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    cmd.args.assign(tokens.begin() + 2, tokens.end());
    return true;
}

// ---- SASL through the mail library ------------------------------------------
std::string base64(const unsigned char *data, unsigned long size) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (unsigned long i = 0; i < size; i += 3) {
        unsigned long v = data[i] << 16;
        if (i + 1 < size) v |= data[i + 1] << 8;
        if (i + 2 < size) v |= data[i + 2];
        s += digits[(v >> 18) & 63];
        s += digits[(v >> 12) & 63];
        s += i + 1 < size ? digits[(v >> 6) & 63] : '=';
        s += i + 2 < size ? digits[v & 63] : '=';
    }
    return s;
}

bool sasl_cancelled;

// The library's authenticators call this for each round: send the challenge,
// return the client's decoded answer (a new block), or null to give up.
char *sasl_response(void *challenge, unsigned long clen, unsigned long *rlen) {
    out("+ " + base64(static_cast<unsigned char *>(challenge), clen) + "\r\n");
    flush_or_finish();
    std::string line;
    bool too_long;
    arm_idle_alarm();
    if (!read_line(line, too_long)) exit(0);
    disarm_idle_alarm();
    if (too_long || line == "*" || line.find('\0') != std::string::npos) {
        sasl_cancelled = true;
        return nullptr;
    }
    unsigned long len = 0;
    char *answer = line.empty()
                       ? cpystr("")
                       : static_cast<char *>(rfc822_base64(
                             reinterpret_cast<unsigned char *>(line.data()), line.size(), &len));
    if (!answer) {
        sasl_cancelled = true;
        return nullptr;
    }
    if (rlen) *rlen = len;
    return answer;
}

std::string capabilities() {
    std::string caps = "IMAP4rev1";
    if (!tls_on) caps += " STARTTLS";
    // The library marks its plaintext mechanisms hidden: offer them under TLS only.
    for (unsigned long i = 1; AUTHENTICATOR *auth = mail_lookup_auth(i); ++i)
        if (auth->server && !(auth->flags & AU_DISABLE) && (tls_on || !(auth->flags & AU_HIDE)))
            caps += std::string(" AUTH=") + auth->name;
    return caps;
}

// ---- commands -----------------------------------------------------------------
std::string cmd_starttls(const Command &) {
    if (char *err = ssl_start_tls(server_name)) {
        std::string reply = std::string("NO ") + err;
        fs_give(reinterpret_cast<void **>(&err));
        return reply;
    }
    tls_on = true;
    return "OK Begin TLS negotiation now";  // the handshake comes at the next input
}

std::string cmd_login(const Command &cmd) {
    if (cmd.args.size() != 2) return "BAD LOGIN needs a user name and a password";
    std::string user = cmd.args[0], pass = cmd.args[1];
    if (!server_login(user.data(), pass.data(), nullptr, server_argc, server_argv))
        return "NO LOGIN failed";
    logged_in = true;
    return "OK LOGIN completed";
}

std::string cmd_authenticate(const Command &cmd) {
    if (cmd.args.size() != 1) return "BAD AUTHENTICATE needs one mechanism";
    std::string mech = cmd.args[0];
    sasl_cancelled = false;
    if (!mail_auth(mech.data(), sasl_response, server_argc, server_argv))
        return sasl_cancelled ? "BAD AUTHENTICATE cancelled"
                              : "NO AUTHENTICATE " + mech + " failed";
    logged_in = true;
    return "OK AUTHENTICATE completed";
}

std::string cmd_list(const Command &cmd) {
    if (cmd.args.size() != 2) return "BAD LIST needs a reference and a pattern";
    if (!logged_in) return "NO Not logged in";
    std::string ref = cmd.args[0], pat = cmd.args[1];
    if (pat.empty()) {
        out("* LIST (\\NoSelect) \"/\" \"\"\r\n");
    } else {
        mail_list(nullptr, ref.data(), pat.data());
    }
    return "OK LIST completed";
}

// XSEND MODE SIZE: SIZE bytes of filler as one literal, written with PSOUTR
// in 64 KiB pieces (MODE "block") or with PBOUT one byte at a time ("byte").
std::string cmd_xsend(const Command &cmd) {
    if (!logged_in) return "NO Not logged in";
    if (cmd.args.size() != 2 || (cmd.args[0] != "block" && cmd.args[0] != "byte") ||
        cmd.args[1].find_first_not_of("0123456789") != std::string::npos || cmd.args[1].size() > 12)
        return "BAD XSEND needs block or byte and a size";
    unsigned long size = std::stoul(cmd.args[1]);
    out("* XSEND {" + std::to_string(size) + "}\r\n");
    std::string piece(65536, 'x');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
    if (cmd.args[0] == "block") {
        for (unsigned long sent = 0; sent < size;) {
            unsigned long n = std::min<unsigned long>(piece.size(), size - sent);
            SIZEDTEXT st{reinterpret_cast<unsigned char *>(piece.data()), n};
            if (PSOUTR(&st)) exit(0);
            sent += n;
        }
    } else {
        for (unsigned long sent = 0; sent < size; ++sent)
            if (PBOUT(piece[sent % piece.size()]) < 0) exit(0);
    }
    out("\r\n");
    return "OK XSEND completed";
}

}  // namespace

int main(int argc, char **argv) {
    server_argc = argc;
    server_argv = argv;
    bool use_openlog = true;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--no-openlog") == 0) {
            use_openlog = false;
        } else if (strcmp(argv[i], "--no-reverse-dns") == 0) {
            mail_parameters(nullptr, SET_ALLOWREVERSEDNS, nullptr);
        } else if (strcmp(argv[i], "--idle") == 0) {
            char *end = nullptr;
            errno = 0;
            idle_seconds = i + 1 < argc ? strtol(argv[++i], &end, 10) : 0;
            if (!end || *end || end == argv[i] || errno || idle_seconds < 1 ||
                idle_seconds > 0x7FFFFFFF) {
                fprintf(stderr,
                        "usage: testimapd [--no-openlog] [--no-reverse-dns] [--idle SECONDS]\n");
                return 2;
            }
        }

    // A client that goes away mid-reply makes the write fail; the server then
    // ends by its own exit rather than by the signal. So does one that takes
    // nothing of a reply for the idle time.
    signal(SIGPIPE, SIG_IGN);
    mail_parameters(nullptr, SET_WRITETIMEOUT, reinterpret_cast<void *>(idle_seconds));
    os2_cclient_link(&callbacks);
    for (DRIVER *d : {&mbxdriver, &tenexdriver, &mtxdriver, &mmdfdriver, &unixdriver, &dummydriver})
        mail_link(d);
    for (AUTHENTICATOR *a : {&auth_md5, &auth_pla, &auth_log}) auth_link(a);

    server_init(server_name, service_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (use_openlog) openlog("imapd", SYSLOG_PID, SYSLOG_MAIL);
    client_host = tcp_clienthost();  // named now: the alarm's handler must not look it up
    struct sigaction idle {};
    idle.sa_handler = on_idle_alarm;
    sigaction(SIGALRM, &idle, nullptr);

    PSOUT(const_cast<char *>("* OK testimapd ready\r\n"));
    flush_or_finish();
    for (;;) {
        if (!INWAIT(idle_seconds)) {
            out("* BYE Autologout; idle for too long\r\n");
            log_autologout();
            finish();
        }
        // Re-armed at every command: once it has begun, it must come whole.
        Command cmd;
        arm_idle_alarm();
        if (!read_command(cmd)) exit(0);
        disarm_idle_alarm();
        std::string reply;
        if (!cmd.error.empty()) {
            out((cmd.tag.empty() ? std::string("*") : cmd.tag) + " BAD " + cmd.error + "\r\n");
            flush_or_finish();
            continue;
        }
        if (cmd.name == "CAPABILITY") {
            out("* CAPABILITY " + capabilities() + "\r\n");
            reply = "OK CAPABILITY completed";
        } else if (cmd.name == "NOOP") {
            reply = "OK NOOP completed";
        } else if (cmd.name == "LOGOUT") {
            out("* BYE testimapd logging out\r\n" + cmd.tag + " OK LOGOUT completed\r\n");
            finish();
        } else if (cmd.name == "STARTTLS") {
            reply = cmd_starttls(cmd);
        } else if (cmd.name == "LOGIN") {
            reply = logged_in ? "BAD Already logged in" : cmd_login(cmd);
        } else if (cmd.name == "AUTHENTICATE") {
            reply = logged_in ? "BAD Already logged in" : cmd_authenticate(cmd);
        } else if (cmd.name == "LIST") {
            reply = cmd_list(cmd);
        } else if (cmd.name == "XSEND") {
            reply = cmd_xsend(cmd);
        } else {
            reply = "BAD Command unrecognized";
        }
        std::string line = cmd.tag + " " + reply + "\r\n";
        PSOUT(line.data());
        flush_or_finish();
    }
}
