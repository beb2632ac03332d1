// TLS server start: STARTTLS arms the switch, the next line or block input
// performs the handshake on descriptor 0, and from then on the server's
// standard I/O runs over TLS. A failed switch ends the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "net.h"

extern "C" {
char *auth_plain_server(authresponse_t responder, int argc, char *argv[]);

struct ssl_stdio_stream *ssl_server_stdio = nullptr;
char *ssl_pending_tls_server = nullptr;
}

namespace {

EVP_PKEY *ssl_temp_key = nullptr;
constexpr int kTempKeyBits = 1024;  // unless an export cipher asks for its own length

// The certificate file for a server name: the one for this server address
// when it exists, else the general one (tested only when test_general).
bool cert_file(char (&file)[MAILTMPLEN], const char *server, bool test_general) {
    struct stat sbuf;
    snprintf(file, sizeof file, "%s/%s-%s.pem", os2_ssl_certs(), server, tcp_serveraddr());
    if (!stat(file, &sbuf)) return true;
    snprintf(file, sizeof file, "%s/%s.pem", os2_ssl_certs(), server);
    return !test_general || !stat(file, &sbuf);
}

// After the step's own message: the TLS library's reasons, then the end.
[[noreturn]] void switch_failed(ssl_stream *stream) {
    while (unsigned long code = ERR_get_error())
        syslog(SYSLOG_ERR, "SSL error status: %.80s", ERR_error_string(code, nullptr));
    ssl_close(stream);
    exit(1);
}

template <typename Record>
Record *zeroed() {
    return static_cast<Record *>(std::memset(fs_get(sizeof(Record)), 0, sizeof(Record)));
}

}  // namespace

extern "C" {

OS2_EXPORT char *ssl_start_tls(char *server) {
    if (ssl_server_stdio) return cpystr("Already in an SSL session");
    if (ssl_pending_tls_server) return cpystr("TLS already started");
    if (!server) return nullptr;
    char file[MAILTMPLEN];
    if (!cert_file(file, server, true)) return cpystr("Server certificate not installed");
    ssl_pending_tls_server = server;
    return nullptr;
}

// The temporary RSA key for a TLS library that asks for one. OpenSSL 3 never
// does (SSL_CTX_need_tmp_RSA is a constant 0 there), so no context installs
// it; exported only so that tests can reach it.
OS2_INTERNAL EVP_PKEY *ssl_temp_rsa_key(SSL *, int export_flag, int keylength) {
    if (!ssl_temp_key && !(ssl_temp_key = EVP_RSA_gen(export_flag ? keylength : kTempKeyBits))) {
        syslog(SYSLOG_ALERT, "Unable to generate temp key, host=%.80s", tcp_clienthost());
        while (unsigned long code = ERR_get_error())
            syslog(SYSLOG_ALERT, "SSL error status: %s", ERR_error_string(code, nullptr));
        exit(1);
    }
    return ssl_temp_key;
}

OS2_EXPORT void ssl_server_init(char *server) {
    // The reply to STARTTLS must reach the client in the clear first.
    fflush(stdout);
    // Named now: a client that drops the handshake is gone when we report.
    const char *host = tcp_clienthost();
    ssl_stream *stream = zeroed<ssl_stream>();
    ssl_onceonlyinit();
    ERR_load_crypto_strings();
    SSL_load_error_strings();
    char file[MAILTMPLEN];
    cert_file(file, server, false);

    // The library's version-negotiating method, secure defaults and default
    // cipher list; no workarounds for old peers.
    if (!(stream->context = SSL_CTX_new(TLS_server_method()))) {
        syslog(SYSLOG_ALERT, "Unable to create SSL context, host=%.80s", host);
        switch_failed(stream);
    }
    if (SSL_CTX_use_certificate_chain_file(stream->context, file) != 1) {
        syslog(SYSLOG_ALERT, "Unable to load certificate from %.80s, host=%.80s", file, host);
        switch_failed(stream);
    }
    // A key of another certificate would only show at every handshake.
    if (SSL_CTX_use_PrivateKey_file(stream->context, file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(stream->context) != 1) {
        syslog(SYSLOG_ALERT, "Unable to load private key from %.80s, host=%.80s", file, host);
        switch_failed(stream);
    }
    if (!(stream->connection = SSL_new(stream->context)) ||
        !net::attach_socket(stream->connection, 0)) {
        syslog(SYSLOG_ALERT, "Unable to create SSL connection, host=%.80s", host);
        switch_failed(stream);
    }
    // Bytes that came behind STARTTLS were read ahead in the clear and are
    // dropped, never taken as TLS input; a ClientHello among them is lost,
    // so no handshake can follow. 0 is a handshake that was shut down.
    if (os2_stream_unread(stdin) || SSL_accept(stream->connection) <= 0) {
        syslog(SYSLOG_INFO, "Unable to accept SSL connection, host=%.80s", host);
        switch_failed(stream);
    }
    // From now on the stream's own waits bound reads and writes, within
    // the read and write timeouts, as on a client stream.
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    ssl_stdio_stream *stdio = zeroed<ssl_stdio_stream>();
    stdio->stream = stream;
    stdio->output_count = sizeof stdio->output_buffer;
    stdio->output_pointer = stdio->output_buffer;
    ssl_server_stdio = stdio;
    auth_pla.server = auth_plain_server;
    if (reinterpret_cast<long>(mail_parameters(nullptr, GET_DISABLEPLAINTEXT, nullptr)) > 1)
        mail_parameters(nullptr, SET_DISABLEPLAINTEXT, nullptr);
}

OS2_EXPORT long ssl_server_input_wait(long seconds) {
    if (!ssl_server_stdio) return server_input_wait(seconds);
    ssl_stream *stream = ssl_server_stdio->stream;
    int fd;
    if (stream->input_count > 0 || !stream->connection || (fd = SSL_get_fd(stream->connection)) < 0)
        return 1;
    if (SSL_pending(stream->connection)) {
        int count = SSL_read(stream->connection, stream->input_buffer, sizeof stream->input_buffer);
        if (count > 0) {
            stream->input_pointer = stream->input_buffer;
            stream->input_count = count;
            return 1;
        }
    }
    return net::input_wait(fd, seconds);
}
}
