// Server standard I/O: the protocol traffic of a server started by the
// inetd-style starter, on the runtime's stdin/stdout until the STARTTLS
// switch and on the TLS stream from then on.
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

#include "net.h"

namespace {

// A plain write may wait at most the write timeout for the client to take
// some of it, then fails as on a broken connection. The runtime writes on
// the blocking socket (a non-blocking one would fail its reads as well), so
// the bound is the socket's send timeout, kept at the current setting and
// set only when that changes. 0 is no limit, as on a fresh socket.
void bound_plain_write() {
    static long applied = 0;
    long seconds = std::max(net::write_timeout(), 0L);
    if (seconds == applied) return;
    applied = seconds;
    timeval limit{seconds, 0};
    setsockopt(fileno(stdout), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The switch that STARTTLS armed happens before the next line or block read.
void start_armed_tls() {
    if (!ssl_pending_tls_server) return;
    ssl_server_init(ssl_pending_tls_server);
    ssl_pending_tls_server = nullptr;
}

// Room for one more output byte under TLS: flushes a full buffer.
bool tls_room() { return ssl_server_stdio->output_count > 0 || !PFLUSH(); }

void tls_put(char c) {
    *ssl_server_stdio->output_pointer++ = c;
    --ssl_server_stdio->output_count;
}

// Plain block transfer with fread or fwrite: a short step ends it, unless a
// signal interrupted it. A failed write may still count the bytes that the
// runtime took into its buffer before the flush failed, so a step that
// moved some but not all is a failure too, not progress to go on from.
// Returns the bytes left over.
template <typename Step>
unsigned long transfer(unsigned long count, FILE *stream, Step step) {
    unsigned long done = 0;
    while (done < count) {
        errno = 0;
        size_t want = count - done;
        size_t moved = step(done, want);
        done += moved;
        if (moved == want) continue;
        if (errno != EINTR) break;
        clearerr(stream);
    }
    return count - done;
}

}  // namespace

extern "C" {

OS2_EXPORT int PBIN(void) {
    if (!ssl_server_stdio) return getchar();
    ssl_stream *stream = ssl_server_stdio->stream;
    if (!ssl_getdata(stream)) return EOF;
    --stream->input_count;
    return static_cast<unsigned char>(*stream->input_pointer++);
}

OS2_EXPORT char *PSIN(char *s, int n) {
    start_armed_tls();
    if (!ssl_server_stdio) return fgets(s, n, stdin);
    if (n < 1) return nullptr;  // no room even for the NUL
    ssl_stream *stream = ssl_server_stdio->stream;
    int i = 0;
    while (i < n - 1) {
        if (stream->input_count <= 0 && !ssl_getdata(stream)) return nullptr;
        --stream->input_count;
        if ((s[i++] = *stream->input_pointer++) == '\n') break;
    }
    s[i] = '\0';
    return s;
}

OS2_EXPORT long PSINR(char *s, unsigned long n) {
    start_armed_tls();
    if (ssl_server_stdio) return ssl_getbuffer(ssl_server_stdio->stream, n, s);
    // As for the streams' counted reads: no buffer holds a larger size.
    if (n > net::max_read_size) return 0;
    auto read_step = [s](unsigned long at, unsigned long want) {
        return fread(s + at, 1, want, stdin);
    };
    return transfer(n, stdin, read_step) ? 0 : 1;
}

OS2_EXPORT long INWAIT(long seconds) {
    return ssl_server_stdio ? ssl_server_input_wait(seconds) : server_input_wait(seconds);
}

OS2_EXPORT int PBOUT(int c) {
    if (!ssl_server_stdio) {
        bound_plain_write();
        return putchar(c);
    }
    if (!tls_room()) return EOF;
    tls_put(static_cast<char>(c));
    return c;
}

OS2_EXPORT int PSOUT(char *s) {
    if (!ssl_server_stdio) {
        bound_plain_write();
        return fputs(s, stdout);
    }
    for (; *s; ++s) {
        if (!tls_room()) return EOF;
        tls_put(*s);
    }
    return 0;
}

OS2_EXPORT int PSOUTR(SIZEDTEXT *s) {
    unsigned char *data = s->data;
    unsigned long left = s->size;
    if (ssl_server_stdio) {
        while (left && tls_room()) {
            unsigned long count =
                Min(left, static_cast<unsigned long>(ssl_server_stdio->output_count));
            std::memcpy(ssl_server_stdio->output_pointer, data, count);
            ssl_server_stdio->output_pointer += count;
            ssl_server_stdio->output_count -= count;
            data += count;
            left -= count;
        }
    } else {
        bound_plain_write();
        auto write_step = [data](unsigned long at, unsigned long want) {
            return fwrite(data + at, 1, want, stdout);
        };
        left = transfer(left, stdout, write_step);
    }
    return left ? EOF : 0;
}

OS2_EXPORT int PFLUSH(void) {
    if (!ssl_server_stdio) {
        bound_plain_write();
        return fflush(stdout);
    }
    ssl_stdio_stream *stdio = ssl_server_stdio;
    if (!ssl_sout(stdio->stream, stdio->output_buffer,
                  sizeof stdio->output_buffer - stdio->output_count))
        return EOF;
    stdio->output_pointer = stdio->output_buffer;
    stdio->output_count = sizeof stdio->output_buffer;
    return 0;
}
}
