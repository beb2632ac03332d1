/*
 * Supplies network tests with a recorder for c-client callbacks, a loopback server that plays a
 * script on its own thread, a timer that acts on a stuck call, and throwaway certificates.
 * link_recorder installs the callbacks, which append to process-wide lists that the tests read
 * back through logs, logged and reasons. A ScriptedPeer takes one connection and runs its steps in
 * order; sends that aren't eager wait for a token from release, called directly or by the
 * block-notify callback on the watched peer. Pki writes PEM files, server_context loads them, and
 * the resulting context makes a peer speak TLS.
 */
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "net_support.h"

namespace nettest {

namespace {

// Guards the two pointers below, and is held across the release call, so a peer being destroyed
// can't vanish under the callback.
std::mutex watch_mutex;
ScriptedPeer *watched_peer = nullptr;
int *watched_count = nullptr;

void record_log(char *text, long type) { logs().push_back({text, type}); }

void *record_reason(int reason, void *data) {
    reasons().push_back(reason);
    if (reason == 12) {
        std::lock_guard<std::mutex> lock(watch_mutex);
        // Hands out a token only while the watched count is still below 1; once it reaches 1,
        // further notifications leave the script alone.
        if (watched_peer && watched_count && *watched_count < 1) watched_peer->release();
    }
    return data;
}

}  // namespace

std::vector<LogEntry> &logs() {
    static std::vector<LogEntry> entries;
    return entries;
}

std::vector<int> &reasons() {
    static std::vector<int> list;
    return list;
}

std::vector<std::pair<long, long>> hook_calls;
long hook_answers = 0;
long extend(long total, long last) {
    hook_calls.emplace_back(total, last);
    // Agrees to the first hook_answers calls, then refuses. Set to 2, it answers yes, yes, no and
    // stands at -1; it keeps falling, so set it afresh for each case.
    return hook_answers-- > 0;
}

void link_recorder() {
    mm_callback_table table{};
    table.log = record_log;
    os2_cclient_link(&table);
    mail_parameters(nullptr, SET_BLOCKNOTIFY, reinterpret_cast<void *>(record_reason));
    // Cleared after linking, so that entries from an earlier case don't count in this one.
    logs().clear();
    reasons().clear();
}

std::vector<std::string> logged(long type) {
    std::vector<std::string> out;
    for (auto &e : logs())
        if (e.type == type) out.push_back(e.text);
    return out;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nettest.XXXXXX").string();
    // mkdtemp writes the final name over the X's, hence the writable buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &name, const std::string &content) const {
    std::ofstream(file(name), std::ios::binary) << content;
}

// Port 0 asks the system for a free port; getsockname then puts the real number in *port. On
// failure the result is -1 and *port keeps its value.
int listen_on(const char *address, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(*port));
    inet_pton(AF_INET, address, &sin.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || listen(fd, 8) < 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

ScriptedPeer::ScriptedPeer(std::vector<Step> script, SSL_CTX *ctx) : script_(std::move(script)), ctx_(ctx) {
    // Listening comes before the thread starts, so the port is known once the constructor returns,
    // and a client may connect before accept is reached.
    listener_ = listen_on("127.0.0.1", &port_);
    thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
    {
        std::lock_guard<std::mutex> lock(watch_mutex);
        // Unregister first: after this the notify callback can no longer reach the peer, whose
        // members are about to go.
        if (watched_peer == this) watched_peer = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Wakes a thread still blocked in accept. The descriptor is closed only after the join, so its
    // number can't be reused while the thread has it.
    shutdown(listener_, SHUT_RDWR);
    cut();  // ends a pending read
    thread_.join();
    close(listener_);
}

// The count is read through the pointer on later notifications, so it must outlive the watch. A
// null peer ends watching.
void ScriptedPeer::watch(ScriptedPeer *peer, int *input_count) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    watched_peer = peer;
    watched_count = input_count;
}

void ScriptedPeer::cut() {
    // Shuts down but doesn't close: the descriptor belongs to run, which sees the end of the
    // connection and closes it itself.
    if (int fd = conn_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
}

void ScriptedPeer::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tokens add up, so a release that comes before the script reaches its send isn't lost.
        ++tokens_;
    }
    cv_.notify_all();
}

std::string ScriptedPeer::received() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only a read_all step sets done_reading_. Without one, or while the client keeps its
    // connection open, this gives up after five seconds and returns an empty string.
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_reading_; });
    return received_;
}

void ScriptedPeer::run() {
    // Writing to a client that has gone must not end the test process.
    sigset_t pipe;
    // The mask covers this thread alone. It is needed for SSL_write, which has no counterpart to
    // MSG_NOSIGNAL.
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
                // Stopping wins over a token that is left, so the destructor never waits for the
                // rest of the script.
                if (stopping_) break;
                --tokens_;
            }
            if (!put(step.bytes)) break;
        } else if (step.kind == Step::half_record) {
            if (!ssl) break;
            // TLS writes into memory, and only part of that goes out: every
            // record before the last whole, the last one half.
            BIO *memory = BIO_new(BIO_s_mem());
            // ssl now owns the memory BIO, and reads still come from the socket. Nothing ssl
            // writes from here on reaches the client, not even the closing alert.
            SSL_set0_wbio(ssl, memory);
            SSL_write(ssl, step.bytes.data(), static_cast<int>(step.bytes.size()));
            char *data = nullptr;
            size_t size = static_cast<size_t>(BIO_get_mem_data(memory, &data));
            size_t at = 0, last = 0;
            // A record is a 5-byte header, with the body length big-endian in bytes 3 and 4, then
            // the body. With records of 22 and 40 bytes, last ends at 22 and at at 62, so the cut
            // falls at 22 + 40 / 2 = 42.
            while (at + 5 <= size) {
                last = at;
                at += 5 + (static_cast<size_t>(static_cast<unsigned char>(data[at + 3])) << 8) +
                      static_cast<unsigned char>(data[at + 4]);
            }
            size_t cut_at = last + (std::min(at, size) - last) / 2;
            if (::send(fd, data, cut_at, MSG_NOSIGNAL) != static_cast<ssize_t>(cut_at)) break;
        } else if (step.kind == Step::close) {
            break;
        } else if (step.kind == Step::silent) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Keeps the connection open, neither reading nor writing, until the peer is destroyed.
            cv_.wait(lock, [this] { return stopping_; });
            break;
        } else {  // read_all
            char buf[16384];
            std::string got;
            for (;;) {
                int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(read(fd, buf, sizeof buf));
                // The end of the connection and a read error both finish the step; what came
                // before is kept.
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
    // Cleared before the close, so that a later cut doesn't shut down an unrelated descriptor with
    // the same number.
    conn_ = -1;
    close(fd);
}

Watchdog::Watchdog(int seconds, std::function<void()> action) {
    thread_ = std::thread([this, seconds, action = std::move(action)] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopped_; })) return;
        fired_ = true;
        // Runs on the watchdog's thread with mutex_ held: stop waits for the action to finish, and
        // an action that calls stop would deadlock.
        action();
    });
}

Watchdog::~Watchdog() { stop(); }

void Watchdog::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
    // Once joined, the action has either finished or will never run. The joinable test lets the
    // destructor call stop again.
    if (thread_.joinable()) thread_.join();
}

std::function<void()> cut_socket(int fd) {
    // Holds only the number, so the socket must stay open until the watchdog using this has
    // stopped.
    return [fd] { shutdown(fd, SHUT_RDWR); };
}

// ---- certificates ------------------------------------------------------------

namespace {

EVP_PKEY *new_key() { return EVP_EC_gen("P-256"); }

// One subject alternative name: "DNS:text" (taken byte for byte) or "IP:address".
GENERAL_NAME *alt_name(const std::string &entry) {
    GENERAL_NAME *name = GENERAL_NAME_new();
    if (entry.rfind("IP:", 0) == 0) {
        GENERAL_NAME_set0_value(name, GEN_IPADD, a2i_IPADDRESS(entry.c_str() + 3));
    } else {
        ASN1_IA5STRING *text = ASN1_IA5STRING_new();
        // The explicit length keeps a zero byte inside the name, which a C string would end at.
        ASN1_STRING_set(text, entry.data() + 4, static_cast<int>(entry.size() - 4));
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
    }
    return name;
}

X509 *new_cert(EVP_PKEY *key, const CertSpec &spec, X509 *issuer, EVP_PKEY *issuer_key, bool ca) {
    static long serial = 1;
    X509 *cert = X509_new();
    // Versions are encoded from zero, so 2 means X.509 v3, which extensions need.
    X509_set_version(cert, 2);
    // Serials differ within a process by the counter and between processes by the pid: pid 4321
    // starts at 4321001, then 4321002.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + static_cast<long>(getpid()) * 1000);
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.to_days * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    auto add = [name](const char *field, const std::string &value) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(value.data()),
                                   static_cast<int>(value.size()), -1, 0);
    };
    add("O", spec.org);
    if (!spec.cn.empty()) add("CN", spec.cn);
    // Copies the name as it stands, so the subject must be complete by now. Without an issuer the
    // certificate names itself.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints,
                                                  ca ? "critical,CA:TRUE" : "CA:FALSE")) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (!spec.alt_names.empty()) {
        GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
        for (auto &entry : spec.alt_names) sk_GENERAL_NAME_push(names, alt_name(entry));
        X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

void write_pem(const std::string &path, X509 *cert, EVP_PKEY *key) {
    FILE *f = fopen(path.c_str(), "w");
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

}  // namespace

Pki::Pki(const std::string &dir) {
    ca_key_ = new_key();
    ca_cert_ = new_cert(ca_key_, CertSpec{.cn = "Net Test CA"}, nullptr, nullptr, true);
    ca_file = dir + "/ca.pem";
    write_pem(ca_file, ca_cert_, nullptr);
}

Pki::~Pki() {
    X509_free(ca_cert_);
    EVP_PKEY_free(ca_key_);
}

void Pki::issue(const std::string &dir, const std::string &name, const CertSpec &spec) {
    EVP_PKEY *key = new_key();
    // A self-signed certificate doesn't chain to ca_file, so a client trusting only that file has
    // no path to it.
    X509 *cert = spec.self_signed ? new_cert(key, spec, nullptr, nullptr, false)
                                  : new_cert(key, spec, ca_cert_, ca_key_, false);
    write_pem(dir + "/" + name + ".pem", cert, nullptr);
    write_pem(dir + "/" + name + ".key", nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// The caller frees the context, after any ScriptedPeer using it is gone: the peer only borrows it.
SSL_CTX *server_context(const std::string &cert, const std::string &key) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

}  // namespace nettest
