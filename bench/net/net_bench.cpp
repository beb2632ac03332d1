// Stream read throughput over loopback: 256 MiB through getbuffer and two
// million lines through getline, plain and under TLS. The same source is
// built on our library (net_bench) and on the distribution's c-client alone
// (net_bench_dist), so the two platform layers can be compared in one run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cclient.h"
#undef min
#undef max

extern "C" {
// With C linkage the linker matches names alone, so these prototypes must agree by hand with both
// libraries; streams pass as untyped pointers.
void *tcp_open(char *host, char *service, unsigned long port);
char *tcp_getline(void *stream);
long tcp_getbuffer(void *stream, unsigned long size, char *buffer);
void tcp_close(void *stream);
void ssl_onceonlyinit(void);
void fs_give(void **block);
}

#ifndef NET_BENCH_OURS
// The distribution's library expects the program's callbacks.
extern "C" {
void mm_searched(MAILSTREAM *, unsigned long) {}
void mm_exists(MAILSTREAM *, unsigned long) {}
void mm_expunged(MAILSTREAM *, unsigned long) {}
void mm_flags(MAILSTREAM *, unsigned long) {}
void mm_notify(MAILSTREAM *, char *, long) {}
void mm_list(MAILSTREAM *, int, char *, long) {}
void mm_lsub(MAILSTREAM *, int, char *, long) {}
void mm_status(MAILSTREAM *, char *, MAILSTATUS *) {}
void mm_log(char *s, long type) {
    if (type == 2) fprintf(stderr, "%s\n", s);
}
void mm_dlog(char *) {}
void mm_login(NETMBX *, char *, char *, long) {}
void mm_critical(MAILSTREAM *) {}
void mm_nocritical(MAILSTREAM *) {}
long mm_diskerror(MAILSTREAM *, long, long) { return 1; }
void mm_fatal(char *s) { fprintf(stderr, "fatal: %s\n", s); }
}
#endif

namespace {

// Both flags lie above the 16 bits of a port number, so run can OR them into the port argument of
// open.
constexpr unsigned long NOWAIT = 0x20000000UL;
constexpr unsigned long NO_VALIDATE = 0x40000000UL;
constexpr unsigned long total_bytes = 256UL << 20;
constexpr unsigned long chunk = 64UL << 10;  // bytes per getbuffer call
constexpr long total_lines = 2000000;
// Two million lines make 128,000,000 bytes, about 122 MiB, so the getline cases carry less than
// half the 256 MiB of the getbuffer ones.
const std::string line = std::string(62, 'l') + "\r\n";  // 64 bytes a line

// Makes a new key and a one-day self-signed certificate in memory. The signature covers the other
// certificate fields, so X509_sign follows them; run passes NO_VALIDATE because no authority
// vouches for the result.
SSL_CTX *server_context() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    return ctx;
}

// A child that accepts one connection and sends the whole payload.
pid_t serve(bool tls, bool lines, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for the client.
    // Listening before the fork lets the client connect even before the child reaches accept.
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    listen(fd, 1);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    pid_t pid = fork();
    if (pid) {
        close(fd);
        return pid;
    }
    SSL_CTX *ctx = tls ? server_context() : nullptr;
    int conn = accept(fd, nullptr, nullptr);
    SSL *ssl = nullptr;
    if (tls) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, conn);
        if (SSL_accept(ssl) <= 0) _exit(1);
    }
    // 16 KiB in both cases, the most plain data one TLS record can carry.
    std::string block;
    if (lines)
        for (int i = 0; i < 256; ++i) block += line;  // 16 KiB, whole lines
    else block.assign(16384, 'b');
    // For lines the last block is a partial one: 128,000,000 is 7812 blocks of 16,384 and 8,192
    // more, which is 128 whole lines.
    unsigned long left =
        lines ? static_cast<unsigned long>(total_lines) * line.size() : total_bytes;
    while (left) {
        size_t n = std::min<unsigned long>(left, block.size());
        long w =
            tls ? SSL_write(ssl, block.data(), static_cast<int>(n)) : write(conn, block.data(), n);
        if (w <= 0) _exit(1);
        left -= static_cast<unsigned long>(w);
    }
    if (ssl) SSL_shutdown(ssl);
    shutdown(conn, SHUT_WR);
    char c;
    // Waits for the client to close. Exiting with received bytes unread could reset the connection
    // and lose data still on its way.
    while (read(conn, &c, 1) > 0) {}
    // _exit keeps the child from flushing its copy of the parent's stdio buffer, which could print
    // earlier results twice.
    _exit(0);
}

struct Driver {
    void *(*open)(char *, char *, unsigned long);
    char *(*getline)(void *);
    long (*getbuffer)(void *, unsigned long, char *);
    void (*close)(void *);
};

// Seconds for one run, or a negative number when the data did not arrive.
double run(const Driver &d, bool tls, bool lines) {
    int port = 0;
    pid_t pid = serve(tls, lines, &port);
    char host[] = "127.0.0.1";
    // The time includes connecting and, under TLS, the handshake; closing the stream is left out.
    auto start = std::chrono::steady_clock::now();
    void *stream =
        d.open(host, nullptr, static_cast<unsigned long>(port) | NOWAIT | (tls ? NO_VALIDATE : 0));
    bool ok = stream != nullptr;
    if (ok && lines) {
        for (long i = 0; i < total_lines && ok; ++i) {
            char *text = d.getline(stream);
            // The line comes back without its CR LF, so a good one is 62 characters. A missing or
            // odd one ends the loop and fails the run.
            ok = text && strlen(text) == line.size() - 2;
            if (text) fs_give(reinterpret_cast<void **>(&text));
        }
    } else if (ok) {
        // One byte over the chunk, leaving room for a terminating NUL after the data.
        std::vector<char> buf(chunk + 1);
        for (unsigned long got = 0; got < total_bytes && ok; got += chunk)
            ok = d.getbuffer(stream, chunk, buf.data());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (stream) d.close(stream);
    // Ends a child still waiting in accept or write after a failed run; waitpid then reaps it
    // before the next one starts.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return ok ? secs : -1;
}

}  // namespace

int main(int argc, char **argv) {
#ifdef NET_BENCH_OURS
    const char *build = "ours";
#else
    const char *build = "dist";
#endif
    // Registers the TLS driver, so it has to come before the lookup below.
    ssl_onceonlyinit();
    auto *ssl = static_cast<NETDRIVER *>(mail_parameters(nullptr, GET_SSLDRIVER, nullptr));
    if (!ssl) {
        fprintf(stderr, "no TLS driver registered\n");
        return 1;
    }
    Driver plain{tcp_open, tcp_getline, tcp_getbuffer, tcp_close};
    Driver secure{reinterpret_cast<void *(*)(char *, char *, unsigned long)>(ssl->open),
                  ssl->getline, ssl->getbuffer, ssl->close};
    struct Case {
        const char *name;
        bool tls, lines;
    };
    for (Case c : {Case{"plain_getbuffer", false, false}, Case{"plain_getline", false, true},
                   Case{"tls_getbuffer", true, false}, Case{"tls_getline", true, true}}) {
        // An unknown name matches no case, so nothing is printed and the status is 0.
        if (argc > 1 && strcmp(argv[1], c.name)) continue;  // one case only
        // -1 marks that no run has counted yet; the times of good runs are not negative.
        double best = -1;
        for (int i = 0; i < 3; ++i) {  // best of three
            double s = run(c.tls ? secure : plain, c.tls, c.lines);
            if (s < 0) {
                fprintf(stderr, "%s: %s failed\n", build, c.name);
                return 1;
            }
            if (best < 0 || s < best) best = s;
        }
        double mib = c.lines ? total_lines * static_cast<double>(line.size()) / (1 << 20)
                             : total_bytes / double(1 << 20);
        // The temporary string lives until the whole printf call is done, so its c_str stays
        // valid.
        printf(
            "%s %s %.3f s %.0f MiB/s%s\n", build, c.name, best, mib / best,
            c.lines
                ? (" " + std::to_string(static_cast<long>(total_lines / best)) + " lines/s").c_str()
                : "");
    }
    return 0;
}
