/*
 * Plays the server's side of one connection on a thread of its own, step by step. The test's
 * thread steers it through tokens_ and stopping_ and gets back received_ and done_reading_, all
 * under mutex_, with cv_ waking whichever side waits. Tokens come from release(), called directly
 * or by way of release_watched() for the one peer being watched. The destructor wakes whatever the
 * thread is blocked in before it joins.
 */
#include "scripted_peer.h"

#include "sockets.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace support {

namespace {

// Taken before a peer's mutex_ when both are needed, as in release_watched(); keep that order.
std::mutex watch_mutex;
ScriptedPeer *watched_peer = nullptr;
int *watched_count = nullptr;

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<Step> script, SSL_CTX *ctx)
    : script_(std::move(script)), ctx_(ctx) {
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns, even if accept has not run yet.
    listener_ = listen_on("127.0.0.1", &port_);
    thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
    {
        std::lock_guard<std::mutex> lock(watch_mutex);
        if (watched_peer == this) watched_peer = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Wakes an accept still waiting for a client. The descriptor is closed only after the join,
    // since the thread uses it until then.
    shutdown(listener_, SHUT_RDWR);
    cut();  // ends a pending read
    thread_.join();
    close(listener_);
}

void ScriptedPeer::watch(ScriptedPeer *peer, int *input_count) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    watched_peer = peer;
    watched_count = input_count;
}

void ScriptedPeer::cut() {
    if (int fd = conn_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
}

void ScriptedPeer::release_watched() {
    std::lock_guard<std::mutex> lock(watch_mutex);
    // A count of 0 lets a step go; with 5 bytes still buffered none does. watch_mutex is held
    // throughout, so the peer's destructor cannot get past its first step meanwhile.
    if (watched_peer && watched_count && *watched_count < 1) watched_peer->release();
}

void ScriptedPeer::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++tokens_;
    }
    cv_.notify_all();
}

std::string ScriptedPeer::received() {
    std::unique_lock<std::mutex> lock(mutex_);
    // After 5 s without a finished read_all step this returns an empty string, as received_ is set
    // only at the end of that step.
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_reading_; });
    return received_;
}

void ScriptedPeer::run() {
    // Writing to a client that has gone must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocked for this thread only. SSL_write needs it, having no counterpart to the MSG_NOSIGNAL
    // of the plain send.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    conn_ = fd;
    SSL *ssl = nullptr;
    if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) <= 0) {
            SSL_free(ssl);
            close(fd);
            return;
        }
    }
    auto put = [&](const std::string &b) {
        if (ssl) return SSL_write(ssl, b.data(), static_cast<int>(b.size())) > 0;
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    };
    for (auto &step : script_) {
        if (step.kind == Step::send) {
            if (!step.eager) {
                std::unique_lock<std::mutex> lock(mutex_);
                // Tokens are counted, so a release() that comes before the thread waits here is
                // not lost.
                cv_.wait(lock, [this] { return tokens_ > 0 || stopping_; });
                if (stopping_) break;
                --tokens_;
            }
            if (!put(step.bytes)) break;
        } else if (step.kind == Step::half_record) {
            if (!ssl) break;
            // TLS writes into memory, and only part of that goes out: every
            // record before the last whole, the last one half.
            BIO *memory = BIO_new(BIO_s_mem());
            // The SSL object now owns the memory BIO and frees it. Later TLS output, the closing
            // alert included, stays in memory, so this step belongs at the end of a script.
            SSL_set0_wbio(ssl, memory);
            SSL_write(ssl, step.bytes.data(), static_cast<int>(step.bytes.size()));
            char *data = nullptr;
            size_t size = static_cast<size_t>(BIO_get_mem_data(memory, &data));
            size_t at = 0, last = 0;
            while (at + 5 <= size) {
                last = at;
                // A record is a 5-byte header, whose last two bytes hold the length, high byte
                // first, and then the body: 0x01 0x0A gives 5 + 256 + 10 = 271.
                at += 5 + (static_cast<size_t>(static_cast<unsigned char>(data[at + 3])) << 8) +
                      static_cast<unsigned char>(data[at + 4]);
            }
            // With records at 0 to 50 and 50 to 150, last is 50 and the cut falls at 50 + 100 / 2
            // = 100.
            size_t cut_at = last + (std::min(at, size) - last) / 2;
            if (::send(fd, data, cut_at, MSG_NOSIGNAL) != static_cast<ssize_t>(cut_at)) break;
        } else if (step.kind == Step::close) {
            break;
        } else if (step.kind == Step::silent) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Keeps the connection open without a word until the destructor sets stopping_.
            cv_.wait(lock, [this] { return stopping_; });
            break;
        } else {  // read_all
            char buf[16384];
            std::string got;
            for (;;) {
                int n = ssl ? SSL_read(ssl, buf, sizeof buf)
                            : static_cast<int>(read(fd, buf, sizeof buf));
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            std::lock_guard<std::mutex> lock(mutex_);
            received_ = got;
            done_reading_ = true;
            cv_.notify_all();
            break;
        }
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    // Cleared before the close, so that a later cut() does not shut down a descriptor number that
    // has been reused.
    conn_ = -1;
    close(fd);
}

SSL_CTX *server_context(const std::string &cert, const std::string &key) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

}  // namespace support
