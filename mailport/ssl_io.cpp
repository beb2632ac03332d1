// Reading, writing, closing and naming TLS streams.
#include "net.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>

using namespace net;

extern "C" {

OS2_EXPORT long ssl_getdata(struct ssl_stream *stream) {
    auto hook = reinterpret_cast<tcptimeout_t>(mail_parameters(nullptr, GET_TIMEOUT, nullptr));
    long timeout = reinterpret_cast<long>(mail_parameters(nullptr, GET_READTIMEOUT, nullptr));
    blocknotify_t notify = block_notify();
    time_t started = time(nullptr);
    int fd;
    if (!stream->connection || (fd = SSL_get_fd(stream->connection)) < 0) return 0;
    notify(BLOCK_TCPREAD, nullptr);
    // Records without data (a TLS 1.3 session ticket) come back as "wants
    // to read", so that the rest of the wait, not the socket, waits for data.
    SSL_clear_mode(stream->connection, SSL_MODE_AUTO_RETRY);
    if (stream->input_count < 1) {
        Wait wait{fd, timeout, hook, nullptr, started};
        // Bytes the TLS library has already decrypted never wait on the socket.
        if (!SSL_pending(stream->connection) && !wait.ready(false)) return ssl_teardown(stream);
        // A client socket never blocks, so the rest of a record that has
        // only begun to arrive is waited for here; each part that arrives
        // starts a new wait.
        uint64_t traffic = tls_traffic(stream->connection);
        for (;;) {
            ERR_clear_error();  // a stale error would turn "wants to read" into a failure
            int n = SSL_read(stream->connection, stream->input_buffer, sizeof stream->input_buffer);
            if (n > 0) {
                stream->input_pointer = stream->input_buffer;
                stream->input_count = n;
                break;
            }
            if (!tls_wait(stream->connection, n, wait, traffic)) return ssl_teardown(stream);
        }
    }
    notify(BLOCK_NONE, nullptr);
    return 1;
}

OS2_EXPORT char *ssl_getline(struct ssl_stream *stream) {
    return net::getline<ssl_stream, ssl_getdata>(stream);
}

OS2_EXPORT long ssl_getbuffer(struct ssl_stream *stream, unsigned long size, char *buffer) {
    if (size > max_read_size) return stream->connection ? ssl_teardown(stream) : 0;
    while (size) {
        if (!ssl_getdata(stream)) return 0;
        unsigned long n = std::min(size, static_cast<unsigned long>(stream->input_count));
        memcpy(buffer, stream->input_pointer, n);
        buffer += n;
        size -= n;
        stream->input_pointer += n;
        stream->input_count -= static_cast<int>(n);
    }
    *buffer = '\0';
    return 1;
}

OS2_EXPORT long ssl_sout(struct ssl_stream *stream, char *string, unsigned long size) {
    blocknotify_t notify = block_notify();
    if (!stream->connection) return 0;
    notify(BLOCK_TCPWRITE, nullptr);
    Wait wait{SSL_get_fd(stream->connection),
              reinterpret_cast<long>(mail_parameters(nullptr, GET_WRITETIMEOUT, nullptr)),
              reinterpret_cast<tcptimeout_t>(mail_parameters(nullptr, GET_TIMEOUT, nullptr)),
              nullptr, time(nullptr)};
    uint64_t traffic = tls_traffic(stream->connection);
    auto write_some = [&](char *data, unsigned long left) -> long {
        // Pieces of at most a stream buffer's size, the size of the server's
        // output buffer too. A refused write is repeated with the same
        // piece, as TLS requires.
        int piece = static_cast<int>(std::min(left, sizeof stream->input_buffer));
        ERR_clear_error();
        int n = SSL_write(stream->connection, data, piece);
        if (n > 0) return n;
        return tls_wait(stream->connection, n, wait, traffic) ? 0 : -1;
    };
    if (!transfer(wait, string, size, write_some)) return ssl_teardown(stream);
    notify(BLOCK_NONE, nullptr);
    return 1;
}

OS2_EXPORT long ssl_soutr(struct ssl_stream *stream, char *string) {
    return ssl_sout(stream, string, strlen(string));
}

OS2_INTERNAL long ssl_teardown(struct ssl_stream *stream) {
    blocknotify_t notify = block_notify();
    if (stream->connection) {
        SSL_shutdown(stream->connection);
        SSL_free(stream->connection);
        stream->connection = nullptr;
    }
    if (stream->context) {
        SSL_CTX_free(stream->context);
        stream->context = nullptr;
    }
    if (stream->tcp) {
        tcp_close(stream->tcp);
        stream->tcp = nullptr;
    }
    notify(BLOCK_NONE, nullptr);
    return 0;
}

OS2_EXPORT void ssl_close(struct ssl_stream *stream) {
    ssl_teardown(stream);
    fs_give(reinterpret_cast<void **>(&stream));
}

OS2_EXPORT char *ssl_host(struct ssl_stream *stream) { return tcp_host(stream->tcp); }

OS2_EXPORT char *ssl_remotehost(struct ssl_stream *stream) { return tcp_remotehost(stream->tcp); }

OS2_EXPORT unsigned long ssl_port(struct ssl_stream *stream) { return tcp_port(stream->tcp); }

OS2_EXPORT char *ssl_localhost(struct ssl_stream *stream) { return tcp_localhost(stream->tcp); }

}  // extern "C"
