#include "scripted_peer.h"

#include "sockets.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace support {

namespace {

std::mutex watch_mutex;
ScriptedPeer *watched_peer = nullptr;
int *watched_count = nullptr;

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<Step> script, SSL_CTX *ctx) : script_(std::move(script)), ctx_(ctx) {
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
    shutdown(listener_, SHUT_RDWR);
    if (int fd = conn_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);  // ends a pending read
    thread_.join();
    close(listener_);
}

void ScriptedPeer::watch(ScriptedPeer *peer, int *input_count) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    watched_peer = peer;
    watched_count = input_count;
}

void ScriptedPeer::release_watched() {
    std::lock_guard<std::mutex> lock(watch_mutex);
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
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_reading_; });
    return received_;
}

void ScriptedPeer::run() {
    // Writing to a client that has gone must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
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
                cv_.wait(lock, [this] { return tokens_ > 0 || stopping_; });
                if (stopping_) break;
                --tokens_;
            }
            if (!put(step.bytes)) break;
        } else if (step.kind == Step::close) {
            break;
        } else if (step.kind == Step::silent) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stopping_; });
            break;
        } else {  // read_all
            char buf[16384];
            std::string got;
            for (;;) {
                int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(read(fd, buf, sizeof buf));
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
