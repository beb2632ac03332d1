// The library's own syslog client: each message goes as one datagram to the
// daemon's local socket "\socket\syslog". No time stamp and no host name:
// a datagram holds "<priority>", the tag, optionally "[pid]", ": " and the
// text, with no newline and no NUL behind it.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "os2port.h"

namespace {

constexpr size_t kMessageSize = 2048;
constexpr size_t kFormatSize = 1024;

// The daemon's address is passed whole, as the socket interface lays it out:
// a 16-bit family and a 108-byte path.
static_assert(sizeof(sockaddr_un) == 110);

int log_socket = -1;
int log_connected = 0;
int log_options = 0;
const char *log_tag = "syslog";
int log_facility = SYSLOG_USER;
int log_mask = 0xFF;
sockaddr_un log_address;

void open_log(const char *tag, int options, int facility) {
    if (tag) log_tag = tag;
    log_options = options;
    if (facility != 0 && !(facility & ~SYSLOG_FACILITY_MASK)) log_facility = facility;
    if (log_socket == -1) {
        memset(&log_address, 0, sizeof log_address);
        log_address.sun_family = AF_UNIX;
        strcpy(log_address.sun_path, "\\socket\\syslog");
        if (options & SYSLOG_NDELAY) log_socket = socket(AF_UNIX, SOCK_DGRAM, 0);
    }
    if (log_socket != -1 && !log_connected &&
        connect(log_socket, reinterpret_cast<const sockaddr *>(&log_address), sizeof log_address) ==
            0)
        log_connected = 1;
}

// Appends to a fixed buffer, as far as it has room for the text and a NUL;
// what does not fit is cut off and nothing after it is added.
struct Cursor {
    char *buf;
    size_t size;
    size_t used = 0;

    void add(size_t n) { used = used + n < size ? used + n : size - 1; }
    void put(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vput(fmt, ap);
        va_end(ap);
    }
    void vput(const char *fmt, va_list ap) {
        const int n = vsnprintf(buf + used, size - used, fmt, ap);
        if (n > 0) add(static_cast<size_t>(n));
    }
};

// Copies the format with each "%m" replaced by the error text. A "%%" is
// kept as a pair, so "%%m" stays the literal "%m" for the formatting.
void expand_m(char *out, const char *format, const char *error_text) {
    size_t used = 0;
    const size_t room = kFormatSize - 1;
    for (const char *f = format; *f && used < room; ++f) {
        if (f[0] == '%' && f[1] == 'm') {
            for (const char *e = error_text; *e && used < room; ++e) out[used++] = *e;
            ++f;
        } else if (f[0] == '%' && f[1] == '%') {
            if (used + 2 > room) break;
            out[used++] = '%';
            out[used++] = '%';
            ++f;
        } else {
            out[used++] = *f;
        }
    }
    out[used] = '\0';
}

// Sends one datagram on the log's socket. False only when the socket was
// connected and the send shows that its peer is gone; other failures (no
// connection yet, a full queue) lose the message and change nothing.
bool send_message(const char *message, size_t size) {
    if (send(log_socket, message, size, MSG_NOSIGNAL) >= 0 || !log_connected) return true;
    return errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET && errno != EPIPE;
}

}  // namespace

extern "C" {

OS2_EXPORT void openlog(const char *ident, int option, int facility) {
    open_log(ident, option, facility);
}

void vsyslog(int priority, const char *format, va_list ap) {
    const int saved_errno = errno;
    if (!(log_mask & (1 << (priority & 7))) || (priority & ~SYSLOG_PRIORITY_MASK)) return;
    if (log_socket < 0 || !log_connected) open_log(log_tag, log_options | SYSLOG_NDELAY, 0);
    if (!(priority & SYSLOG_FACILITY_MASK)) priority += log_facility;

    char message[kMessageSize];
    Cursor out{message, sizeof message};
    out.put("<%d>", priority);
    const size_t tag_start = out.used;
    out.put("%s", log_tag);
    if (log_options & SYSLOG_PID) out.put("[%d]", static_cast<int>(getpid()));
    out.put(": ");
    char copy[kFormatSize];
    expand_m(copy, format, strerror(saved_errno));
    out.vput(copy, ap);

    if (log_options & SYSLOG_PERROR) fprintf(stderr, "%s\n", message + tag_start);
    if (!send_message(message, out.used)) {
        // The daemon's socket is gone (it restarted or stopped): a local
        // datagram connection stays dead here once its peer is gone, so
        // drop it and try this message once on a new one. While nothing
        // listens, the socket stays unconnected and later messages retry.
        closelog();
        open_log(log_tag, log_options | SYSLOG_NDELAY, 0);
        if (log_connected) send_message(message, out.used);
    }
    errno = saved_errno;
}

OS2_EXPORT void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

void closelog(void) {
    if (log_socket != -1) close(log_socket);
    log_socket = -1;
    log_connected = 0;
}

int setlogmask(int mask) {
    const int old = log_mask;
    if (mask) log_mask = mask;
    return old;
}

}  // extern "C"
