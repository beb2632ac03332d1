// blastclient: receives a bulk transfer over TLS and reports what it cost.
//
//   blastclient imap PORT CAFILE USER PASSWORD MODE SIZE
//       STARTTLS, LOGIN, then "XSEND MODE SIZE" against testimapd
//   blastclient https PORT CAFILE PATH SIZE
//       "GET /PATH" against openssl s_server -WWW
//
// Prints one line: the payload bytes, the seconds from request to the last
// byte, the rate, the TLS records received and the bytes on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

unsigned long records, wire_bytes;

// Every record header the peer sends passes here: count it and its length.
void on_message(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *) {
    if (write_p || content_type != SSL3_RT_HEADER || len < 5) return;
    const unsigned char *h = static_cast<const unsigned char *>(buf);
    ++records;
    wire_bytes += 5 + (h[3] << 8 | h[4]);
}

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "blastclient: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) die("connect");
    return fd;
}

std::string plain_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

SSL *start_tls(int fd, const char *cafile) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || !SSL_CTX_load_verify_locations(ctx, cafile, nullptr)) die("context");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    SSL_set_msg_callback(ssl, on_message);
    if (SSL_connect(ssl) != 1) die("handshake");
    return ssl;
}

void tls_write(SSL *ssl, const std::string &s) {
    if (SSL_write(ssl, s.data(), static_cast<int>(s.size())) <= 0) die("write");
}

std::string tls_line(SSL *ssl) {
    std::string line;
    char c;
    while (SSL_read(ssl, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Reads until want bytes came (or, with want 0, until the end); returns the count.
unsigned long drain(SSL *ssl, unsigned long want) {
    static char buf[1 << 16];
    unsigned long got = 0;
    while (!want || got < want) {
        int ask =
            want ? static_cast<int>(std::min<unsigned long>(sizeof buf, want - got)) : sizeof buf;
        int n = SSL_read(ssl, buf, ask);
        if (n <= 0) break;
        got += n;
    }
    return got;
}

}  // namespace

int main(int argc, char **argv) {
    bool imap = argc == 8 && std::strcmp(argv[1], "imap") == 0;
    bool https = argc == 6 && std::strcmp(argv[1], "https") == 0;
    if (!imap && !https) {
        std::fprintf(stderr, "usage: blastclient imap PORT CAFILE USER PASSWORD MODE SIZE\n"
                             "       blastclient https PORT CAFILE PATH SIZE\n");
        return 2;
    }
    unsigned long size = std::strtoul(argv[argc - 1], nullptr, 10);
    int fd = connect_to(std::atoi(argv[2]));
    SSL *ssl;
    unsigned long payload;
    std::chrono::steady_clock::time_point begin;
    if (imap) {
        plain_line(fd);
        if (write(fd, "a STARTTLS\r\n", 12) != 12 || plain_line(fd).rfind("a OK", 0) != 0)
            die("STARTTLS");
        ssl = start_tls(fd, argv[3]);
        tls_write(ssl, std::string("b LOGIN ") + argv[4] + " " + argv[5] + "\r\n");
        if (tls_line(ssl).rfind("b OK", 0) != 0) die("LOGIN");
        records = wire_bytes = 0;
        begin = std::chrono::steady_clock::now();
        tls_write(ssl, std::string("c XSEND ") + argv[6] + " " + argv[7] + "\r\n");
        std::string head = tls_line(ssl);
        if (head != "* XSEND {" + std::to_string(size) + "}\r") die("XSEND");
        payload = drain(ssl, size);
        tls_line(ssl);
        if (tls_line(ssl).rfind("c OK", 0) != 0) die("XSEND end");
    } else {
        ssl = start_tls(fd, argv[3]);
        records = wire_bytes = 0;
        begin = std::chrono::steady_clock::now();
        tls_write(ssl, std::string("GET /") + argv[4] + " HTTP/1.0\r\n\r\n");
        while (tls_line(ssl) != "\r") {}  // the response header
        payload = drain(ssl, 0);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (payload != size) die("short transfer");
    std::printf("%lu bytes in %.3f s = %.1f MiB/s, %lu TLS records, %lu bytes on the wire (%s)\n",
                payload, seconds, payload / seconds / (1 << 20), records, wire_bytes,
                SSL_get_version(ssl));
    return 0;
}
