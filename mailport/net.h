// What the TCP and TLS streams and the server's standard I/O share, internal
// to the library: the block-notify hook, the TCP parameters that they read,
// the bounded waits, the line reader, the TLS connection's socket and waits,
// and host names. The flag bits, block-notify reasons and mm_log types are
// mail.h's.
#pragma once

#include <climits>
#include <cstdint>
#include <ctime>
#include <netdb.h>

#include "os2port.h"

namespace net {

// ---- the block-notify hook and the waits (net_wait.cpp) -------------------

// The hook, fetched afresh at each use: the loading program may change it.
// Never null: without one, a hook that does nothing. Inline: every stream
// operation fetches it, every line read too.
void *no_block_notify(int reason, void *data);
inline blocknotify_t block_notify() {
    auto hook = reinterpret_cast<blocknotify_t>(mail_parameters(nullptr, GET_BLOCKNOTIFY, nullptr));
    return hook ? hook : no_block_notify;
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
    bool ready(bool for_write);
};

// Moves `size` bytes at `data` in steps: `step(data, left)` moves what it can
// and returns how many bytes (0: none could go, and it goes again), or -1
// when the stream failed. Bytes that moved are progress: the next wait is a
// new one. False when a step failed.
template <class Step>
bool transfer(Wait &wait, char *data, unsigned long size, Step step) {
    while (size) {
        long n = step(data, size);
        if (n < 0) return false;
        if (n > 0) {
            wait.progress();
            data += n;
            size -= static_cast<unsigned long>(n);
        }
    }
    return true;
}

// I/O that failed only because the descriptor would block.
bool would_block(int err);

// The server's input wait on fd: one select for input or an exception
// condition, `seconds` long. 1 unless the time ran out (a failed wait too,
// so that the read that follows reports the failure); 0 when it did.
long input_wait(int fd, long seconds);

// ---- TCP parameters read by the stream code (tcp_open.cpp) ----------------
long debug_on();
long read_timeout();
long write_timeout();
tcptimeout_t timeout_hook();
long allow_reverse_dns();

// Telemetry (type 5) while tcp_debug is on.
void telemetry(const char *text);

// The largest size a counted read accepts: c-client's limit, the largest
// positive long. A larger one is a negative number that went through
// c-client's signed arithmetic (a peer's literal such as {-5}); no buffer
// holds it, so the read fails as on a dropped connection without reading.
constexpr unsigned long max_read_size = static_cast<unsigned long>(LONG_MAX);

// ---- lines (net_lines.cpp) --------------------------------------------------

// One line without its CR LF, for streams with the common input fields
// (tcp_stream, ssl_stream); `getdata` refills the stream's buffer. Null when
// the stream fails first.
template <class Stream, long (*getdata)(Stream *)>
char *getline(Stream *stream);

// ---- the TLS connection's socket and waits (ssl_socket.cpp) ---------------

// A socket BIO whose writes never raise SIGPIPE, for both ends of a TLS
// connection: OpenSSL writes alerts inside reads, handshakes and shutdowns
// too, so the flag goes with every write, in the one system call.
bool attach_socket(SSL *connection, int fd);

// The bytes that a connection's socket has moved so far, both ways.
uint64_t tls_traffic(SSL *connection);

// After a TLS call that did not complete: waits as the connection asks and
// tells whether to call again. Bytes that moved since the last call (part
// of a record, a step of the handshake) are progress: the wait after them
// is a new one, as after a TCP read. `traffic` holds tls_traffic as of the
// last call.
bool tls_wait(SSL *connection, int result, Wait &wait, uint64_t &traffic);

// ---- host names (tcp_names.cpp) ---------------------------------------------

// "[a.b.c.d]": a domain literal, not a name to look up.
bool is_literal(const char *name);

// The resolver's entry of a host name, looked up in lower case.
hostent *lookup_host(const char *host);

}  // namespace net
