// Reading, writing and ending a TCP stream.
#include "net.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

using namespace net;

extern "C" {

// Refills the stream's own buffer only when it is empty. Returns 1 with at least one byte
// buffered, or 0 once the stream is closed. Bytes left over from an earlier read are kept and no
// read is made, so a caller must consume input_count before new data can arrive.
OS2_EXPORT long tcp_getdata(struct tcp_stream *stream) {
    time_t started = time(nullptr);
    blocknotify_t notify = block_notify();
    if (stream->input_socket < 0) return 0;
    notify(BLOCK_TCPREAD, nullptr);
    if (stream->input_count < 1) {  // most calls find bytes buffered: no wait to set up
        Wait wait{stream->input_socket, read_timeout(), timeout_hook(), "Reading TCP data",
                  started};
        for (;;) {
            if (!wait.ready(false)) return tcp_abort(stream);
            ssize_t n;
            while ((n = read(stream->input_socket, stream->input_buffer,
                             sizeof stream->input_buffer)) < 0 &&
                   errno == EINTR) {}
            // Readiness does not guarantee that the read finds data. On a non-blocking socket it
            // can still come back empty-handed, so the loop goes back to the same Wait, which
            // keeps the original start time.
            if (n < 0 && would_block(errno)) continue;
            // End of stream (n is 0) is treated like an error: the sockets are closed and the
            // caller gets 0. tcp_abort also sends the BLOCK_NONE that ends the BLOCK_TCPREAD
            // above.
            if (n <= 0) return tcp_abort(stream);
            stream->input_pointer = stream->input_buffer;
            stream->input_count = static_cast<int>(n);
            telemetry("Successfully read TCP data");
            break;
        }
    }
    notify(BLOCK_NONE, nullptr);
    return 1;
}

OS2_EXPORT char *tcp_getline(struct tcp_stream *stream) {
    return net::getline<tcp_stream, tcp_getdata>(stream);
}

// Fills buffer with exactly size bytes and a NUL, so the caller must provide size + 1 bytes. An
// oversized request does not just fail, it closes the stream.
OS2_EXPORT long tcp_getbuffer(struct tcp_stream *stream, unsigned long size, char *buffer) {
    if (stream->input_socket < 0) return 0;
    if (size > max_read_size) return tcp_abort(stream);
    unsigned long have =
        std::min(size, static_cast<unsigned long>(std::max(stream->input_count, 0)));
    // Buffered bytes go first to keep the stream in order. With size 10 and input_count 4, four
    // bytes are copied and the remaining six are read straight into the caller's memory, bypassing
    // input_buffer.
    if (have) {
        memcpy(buffer, stream->input_pointer, have);
        stream->input_pointer += have;
        stream->input_count -= static_cast<int>(have);
        buffer += have;
        size -= have;
    }
    if (size) {
        time_t started = time(nullptr);
        blocknotify_t notify = block_notify();
        notify(BLOCK_TCPREAD, nullptr);
        Wait wait{stream->input_socket, read_timeout(), timeout_hook(), "Reading TCP buffer",
                  started};
        // Result for transfer: a positive count is progress, 0 means nothing available yet, and -1
        // is a timeout, an error or end of stream.
        auto read_some = [&](char *data, unsigned long left) -> long {
            if (!wait.ready(false)) return -1;
            size_t want = std::min(left, static_cast<unsigned long>(maxposint));
            ssize_t n;
            while ((n = read(stream->input_socket, data, want)) < 0 && errno == EINTR) {}
            if (n < 0 && would_block(errno)) return 0;
            if (n <= 0) return -1;
            telemetry("Successfully read TCP buffer");
            return n;
        };
        if (!transfer(wait, buffer, size, read_some)) return tcp_abort(stream);
        notify(BLOCK_NONE, nullptr);
    }
    // buffer and size moved together past the buffered bytes, so this is still the end of the
    // caller's original range. A request for 0 bytes comes directly here and stores only the NUL.
    buffer[size] = '\0';
    return 1;
}

OS2_EXPORT long tcp_sout(struct tcp_stream *stream, char *string, unsigned long size) {
    time_t started = time(nullptr);
    blocknotify_t notify = block_notify();
    if (stream->output_socket < 0) return 0;
    notify(BLOCK_TCPWRITE, nullptr);
    Wait wait{stream->output_socket, write_timeout(), timeout_hook(), "Writing to TCP", started};
    // The socket does not block: a write takes what fits now, and the rest
    // waits in the bounded wait, however large the data. A peer that has
    // gone fails the write (EPIPE) instead of raising SIGPIPE.
    auto send_some = [&](char *data, unsigned long left) -> long {
        if (!wait.ready(true)) return -1;
        ssize_t n;
        while ((n = send(stream->output_socket, data, left, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
        if (n < 0) return would_block(errno) ? 0 : -1;
        telemetry("successfully wrote to TCP");
        return n;
    };
    if (!transfer(wait, string, size, send_some)) return tcp_abort(stream);
    notify(BLOCK_NONE, nullptr);
    return 1;
}

// The length comes from strlen, so data that may hold NUL bytes must go through tcp_sout instead.
OS2_EXPORT long tcp_soutr(struct tcp_stream *stream, char *string) {
    return tcp_sout(stream, string, strlen(string));
}

// Always returns 0, so that failing calls can end with "return tcp_abort(stream)". It may be
// called again on a closed stream. The record and its names stay allocated until tcp_close.
OS2_EXPORT long tcp_abort(struct tcp_stream *stream) {
    blocknotify_t notify = block_notify();
    if (stream->input_socket >= 0) {
        notify(BLOCK_TCPCLOSE, nullptr);
        close(stream->input_socket);
        // Both fields normally hold one descriptor; closing it twice could hit an unrelated file
        // that has since been given the same number.
        if (stream->output_socket != stream->input_socket) close(stream->output_socket);
        stream->input_socket = stream->output_socket = -1;
    }
    notify(BLOCK_NONE, nullptr);
    return 0;
}

// Frees the record together with the strings that tcp_host, tcp_remotehost and tcp_localhost
// return, so none of them may be used afterwards. Only the local copy of the stream pointer is
// passed to fs_give; the caller's own pointer is left dangling.
OS2_EXPORT void tcp_close(struct tcp_stream *stream) {
    tcp_abort(stream);
    if (stream->host) fs_give(reinterpret_cast<void **>(&stream->host));
    if (stream->remote_name) fs_give(reinterpret_cast<void **>(&stream->remote_name));
    if (stream->local_name) fs_give(reinterpret_cast<void **>(&stream->local_name));
    fs_give(reinterpret_cast<void **>(&stream));
}

}  // extern "C"
