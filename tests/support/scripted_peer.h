// A peer on 127.0.0.1 that accepts one connection and then follows its
// script, plain or TLS. A "send" step waits until the client is about to
// read with an empty buffer (the recording block-notify hook of recorder.h
// tells) unless the step is eager, so each client read gets exactly one
// step's bytes.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class ScriptedPeer {
public:
    struct Step {
        enum Kind { send, close, silent, read_all, half_record } kind;
        std::string bytes;
        bool eager = false;
    };
    // ctx: serve TLS with this server context (owned by the caller), or plain.
    explicit ScriptedPeer(std::vector<Step> script, SSL_CTX *ctx = nullptr);
    ~ScriptedPeer();
    int port() const { return port_; }
    // Lets the next send step go.
    void release();
    // Everything the client sent (after a read_all step saw end of input).
    std::string received();
    // The peer whose next step goes when the stream of *input_count is about
    // to read with nothing buffered (null: none).
    static void watch(ScriptedPeer *peer, int *input_count);
    // Called by the block-notify recorder before each network read.
    static void release_watched();
    // Shuts the peer's end of the connection down (the client reads its end).
    void cut();

private:
    void run();
    std::vector<Step> script_;
    SSL_CTX *ctx_;
    int listener_ = -1;
    std::atomic<int> conn_{-1};
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    int tokens_ = 0;
    bool stopping_ = false;
    std::string received_;
    bool done_reading_ = false;
    std::thread thread_;
};

// Script steps.
inline ScriptedPeer::Step say(std::string bytes) {
    return {ScriptedPeer::Step::send, std::move(bytes), true};
}
inline ScriptedPeer::Step chunk(std::string bytes) {
    return {ScriptedPeer::Step::send, std::move(bytes), false};
}
inline ScriptedPeer::Step hang_up() { return {ScriptedPeer::Step::close, {}, false}; }
inline ScriptedPeer::Step stay_silent() { return {ScriptedPeer::Step::silent, {}, false}; }
inline ScriptedPeer::Step drain() { return {ScriptedPeer::Step::read_all, {}, false}; }
// TLS only: the bytes as one record (after any the library still owed),
// of which only the first half of the record goes out.
inline ScriptedPeer::Step half_record(std::string bytes) {
    return {ScriptedPeer::Step::half_record, std::move(bytes), true};
}

// A server context with the certificate and key in these PEM files.
SSL_CTX *server_context(const std::string &cert_file, const std::string &key_file);

}  // namespace support
