// Helpers of the network stream tests: a recording callback table and
// block-notify hook, a scripted loopback peer (plain or TLS), and test
// certificates made on the fly.
#pragma once

// Standard, test and OpenSSL headers before c-client's, which define
// T and NIL as macros.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os2port.h"

namespace nettest {

struct LogEntry {
    std::string text;
    long type;
};

// What the library reported, and the block-notify reasons in order.
std::vector<LogEntry> &logs();
std::vector<int> &reasons();
// Binds the recording callbacks and hook and clears both records.
void link_recorder();
// Texts logged with the given type, in order.
std::vector<std::string> logged(long type);

// A timeout hook that records its (total, this wait) arguments and asks
// for another wait while hook_answers is above 0.
extern std::vector<std::pair<long, long>> hook_calls;
extern long hook_answers;
long extend(long total, long last);

// The next line of a stream as a string, "<null>" when there is none.
template <class Stream>
std::string take_line(Stream *stream, char *(*getline)(Stream *)) {
    char *line = getline(stream);
    if (!line) return "<null>";
    std::string out(line);
    fs_give(reinterpret_cast<void **>(&line));
    return out;
}

// A counted read of a size that no buffer holds (-5, as c-client passes a
// negative literal size on) fails and stores nothing, even with bytes waiting.
template <class Stream>
void expect_size_refused(Stream *stream, long (*getbuffer)(Stream *, unsigned long, char *)) {
    mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(1));  // were it read
    char buf[16];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(getbuffer(stream, static_cast<unsigned long>(-5L), buf), 0);
    EXPECT_EQ(buf[0], '#');
}

// A fresh folder, removed with everything in it afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

// A listening socket on a loopback address and a free port.
int listen_on(const char *address, int *port);

// A peer on 127.0.0.1 that accepts one connection and then follows its
// script. A "send" step waits until the client is about to read with an
// empty buffer (see refill_wanted) unless the step is marked eager, so each
// client read gets exactly one step's bytes.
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
    // Lets the next send step go; called by the recording hook when the
    // stream in watch() is about to read with nothing buffered.
    void release();
    // Everything the client sent (after a read_all step saw end of input).
    std::string received();
    // The stream whose empty-buffer reads release the next step.
    static void watch(ScriptedPeer *peer, int *input_count);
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

// Eager step helpers.
inline ScriptedPeer::Step say(std::string bytes) { return {ScriptedPeer::Step::send, std::move(bytes), true}; }
inline ScriptedPeer::Step chunk(std::string bytes) { return {ScriptedPeer::Step::send, std::move(bytes), false}; }
inline ScriptedPeer::Step hang_up() { return {ScriptedPeer::Step::close, {}, false}; }
inline ScriptedPeer::Step stay_silent() { return {ScriptedPeer::Step::silent, {}, false}; }
inline ScriptedPeer::Step drain() { return {ScriptedPeer::Step::read_all, {}, false}; }
// TLS only: the bytes as one record (after any the library still owed),
// of which only the first half of the record goes out.
inline ScriptedPeer::Step half_record(std::string bytes) {
    return {ScriptedPeer::Step::half_record, std::move(bytes), true};
}

// Runs `action` when `seconds` pass before stop(): it cuts a connection so
// that a call which would block for ever returns, and the test fails on
// fired() and the time taken instead of hanging.
class Watchdog {
public:
    Watchdog(int seconds, std::function<void()> action);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
    void stop();
    bool fired() const { return fired_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// Runs `call`, which must return within `limit` seconds. A watchdog runs
// `cut` some seconds later, to end a call that would block for ever; the
// test fails when it had to, or when the call took longer than the limit.
template <class Call>
auto returns_within(double limit, std::function<void()> cut, Call call) {
    auto start = std::chrono::steady_clock::now();
    Watchdog dog(static_cast<int>(limit) + 8, std::move(cut));
    auto result = call();
    dog.stop();
    EXPECT_FALSE(dog.fired()) << "blocked until its connection was cut";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), limit);
    return result;
}

// A watchdog's cut: shuts our end of a connection down.
std::function<void()> cut_socket(int fd);

// What a test certificate holds. An empty common name leaves it out;
// alternative names are "DNS:text" (the text may hold any byte) or "IP:address".
struct CertSpec {
    std::string cn = {};
    std::vector<std::string> alt_names = {};
    std::string org = "Net Test";
    long from_days = -1, to_days = 30;  // offsets from now
    bool self_signed = false;           // ignores the CA
};

// A test certificate authority and the certificates it signs (EC keys).
struct Pki {
    std::string ca_file;  // PEM of the CA certificate
    // Writes <name>.pem (certificate) and <name>.key into dir.
    void issue(const std::string &dir, const std::string &name, const CertSpec &spec);
    void issue(const std::string &dir, const std::string &name, const std::string &cn,
               long from_days, long to_days, bool self_signed = false) {
        issue(dir, name, CertSpec{.cn = cn, .from_days = from_days, .to_days = to_days, .self_signed = self_signed});
    }
    explicit Pki(const std::string &dir);
    ~Pki();

private:
    EVP_PKEY *ca_key_ = nullptr;
    X509 *ca_cert_ = nullptr;
};

// A server context with the named certificate and key.
SSL_CTX *server_context(const std::string &cert, const std::string &key);

}  // namespace nettest
