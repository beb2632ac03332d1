// Pieces shared by the TCP and TLS streams: the block-notify hook, the
// bounded waits and the line reader. Internal to the library. The flag bits,
// block-notify reasons and mm_log types are mail.h's.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdint>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include "os2port.h"

namespace net {

inline void *no_block_notify(int, void *data) { return data; }

// The hook is fetched afresh at each use: the loading program may change it.
inline blocknotify_t block_notify() {
    auto hook = reinterpret_cast<blocknotify_t>(mail_parameters(nullptr, GET_BLOCKNOTIFY, nullptr));
    return hook ? hook : no_block_notify;
}

// TCP parameters read by the stream code (tcp_open.cpp).
long debug_on();
long read_timeout();
long write_timeout();
long open_timeout();
tcptimeout_t timeout_hook();
long allow_reverse_dns();

// Telemetry (type 5) while tcp_debug is on.
inline void telemetry(const char *text) {
    if (debug_on()) mm_log(const_cast<char *>(text), TCPDEBUG);
}

// Monotonic milliseconds: deadlines that a change of the clock cannot move.
inline long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The waits of one operation on one descriptor. Each wait lasts `timeout`
// whole seconds (0: no limit); when it runs out, the timeout hook (when
// set) may grant a fresh one. The descriptor of a stream never blocks, so
// I/O that cannot go on (EAGAIN, or TLS wanting to read or write) comes
// back here and waits for the time left of the same wait: neither a peer
// that sends half a record nor a signal stretches one wait past its
// deadline. progress() marks I/O that went ahead; the next wait is new.
struct Wait {
    int fd;
    long timeout;
    tcptimeout_t hook;
    const char *text;  // telemetry at the start of each new wait, or null
    time_t started;    // when the operation began, for the hook
    time_t wait_start = 0;
    long long deadline = 0;  // monotonic ms, 0: none
    bool open = false;       // a wait is under way

    void progress() { open = false; }

    // True when fd is ready (or shows an exception condition); false on a
    // timeout not extended (errno ETIMEDOUT) or a failed poll.
    bool ready(bool for_write) {
        for (;;) {
            short events = for_write ? POLLOUT : POLLIN;
            if (!open) {
                open = true;
                wait_start = time(nullptr);
                deadline = timeout ? monotonic_ms() + timeout * 1000LL : 0;
                if (text) telemetry(text);
                // Only a new wait looks for exception conditions: one that
                // the I/O cannot clear (urgent data) must not make the rest
                // of the wait spin.
                events |= POLLPRI;
            }
            int r;
            for (;;) {
                int ms = -1;
                if (deadline) {
                    long long left = deadline - monotonic_ms();
                    ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
                }
                pollfd p{fd, events, 0};
                r = poll(&p, 1, ms);
                if (r >= 0 || errno != EINTR) break;
                if (deadline && monotonic_ms() >= deadline) {
                    r = 0;
                    break;
                }
            }
            if (r > 0) return true;
            if (r < 0) return false;
            if (deadline && monotonic_ms() < deadline) continue;  // poll rounds; wait out the rest
            open = false;
            time_t now = time(nullptr);
            if (!hook ||
                !hook(static_cast<long>(now - started), static_cast<long>(now - wait_start))) {
                errno = ETIMEDOUT;
                return false;
            }
        }
    }
};

inline bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A socket BIO whose writes never raise SIGPIPE, for both ends of a TLS
// connection: OpenSSL writes alerts inside reads, handshakes and shutdowns
// too, so the flag goes with every write, in the one system call.
bool attach_socket(SSL *connection, int fd);

// The bytes that a connection's socket has moved so far, both ways.
inline uint64_t tls_traffic(SSL *connection) {
    return BIO_number_read(SSL_get_rbio(connection)) + BIO_number_written(SSL_get_wbio(connection));
}

// After a TLS call that did not complete: waits as the connection asks and
// tells whether to call again. Bytes that moved since the last call (part
// of a record, a step of the handshake) are progress: the wait after them
// is a new one, as after a TCP read. `traffic` holds tls_traffic as of the
// last call.
inline bool tls_wait(SSL *connection, int result, Wait &wait, uint64_t &traffic) {
    if (uint64_t now = tls_traffic(connection); now != traffic) {
        traffic = now;
        wait.progress();
    }
    switch (SSL_get_error(connection, result)) {
    case SSL_ERROR_WANT_READ: return wait.ready(false);
    case SSL_ERROR_WANT_WRITE: return wait.ready(true);
    default: return false;
    }
}

// The largest size a counted read accepts: c-client's limit, the largest
// positive long. A larger one is a negative number that went through
// c-client's signed arithmetic (a peer's literal such as {-5}); no buffer
// holds it, so the read fails as on a dropped connection without reading.
constexpr unsigned long max_read_size = static_cast<unsigned long>(LONG_MAX);

// "[a.b.c.d]": a domain literal, not a name to look up.
inline bool is_literal(const char *name) {
    size_t n = strlen(name);
    return n && name[0] == '[' && name[n - 1] == ']';
}

// The resolver's entry of a host name, looked up in lower case.
hostent *lookup_host(const char *host);

// One line without its CR LF, for streams with the common input fields.
// Only CR LF ends a line; a line spread over refills is gathered in one
// growing block instead of one nested read per refill. Each continuation
// starts with a refill check of its own, as a fresh line read would.
template <class Stream>
char *getline(Stream *stream, long (*getdata)(Stream *)) {
    if (!getdata(stream)) return nullptr;
    char *line = nullptr;  // the pieces gathered so far
    size_t len = 0, cap = 0;
    for (;;) {
        char *p = stream->input_pointer;
        size_t n = static_cast<size_t>(stream->input_count);
        char *end = p + n;
        char *lf = p;
        while ((lf = static_cast<char *>(memchr(lf, '\n', static_cast<size_t>(end - lf))))) {
            if (lf > p ? lf[-1] == '\r' : (len && line[len - 1] == '\r')) break;
            ++lf;
        }
        if (lf) {
            size_t take = static_cast<size_t>(lf - p);  // bytes before the LF
            stream->input_pointer = lf + 1;
            stream->input_count -= static_cast<int>(take + 1);
            if (!line) {  // the common case: one copy of exactly the line
                char *text = static_cast<char *>(fs_get(take));
                memcpy(text, p, take - 1);
                text[take - 1] = '\0';
                return text;
            }
            if (take == 0) {  // the CR LF straddled the refill
                line[len - 1] = '\0';
                fs_resize(reinterpret_cast<void **>(&line), len);
                return line;
            }
            size_t total = len + take - 1;
            if (total + 1 != cap) fs_resize(reinterpret_cast<void **>(&line), total + 1);
            memcpy(line + len, p, take - 1);
            line[total] = '\0';
            return line;
        }
        if (len + n + 1 > cap) {
            cap = std::max(cap * 2, len + n + 1);
            if (line) fs_resize(reinterpret_cast<void **>(&line), cap);
            else line = static_cast<char *>(fs_get(cap));
        }
        memcpy(line + len, p, n);
        len += n;
        stream->input_pointer = end;
        stream->input_count = 0;
        if (!getdata(stream)) {
            fs_give(reinterpret_cast<void **>(&line));
            return nullptr;
        }
        // Unless a LF now ends the line, the rest is read like a line of its own.
        if (!(line[len - 1] == '\r' && *stream->input_pointer == '\n') && !getdata(stream)) {
            fs_give(reinterpret_cast<void **>(&line));
            return nullptr;
        }
    }
}

}  // namespace net
