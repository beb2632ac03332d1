// TLS client streams: one-time set-up, opening, the client handshake and the
// server certificate checks.
#include "net_common.h"

#include <cctype>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

using namespace net;

namespace {

long ssl_init_count = 0;
char *ssl_failure_text = nullptr;  // the latest certificate check's verdict
char *ssl_peer_host = nullptr;     // host of the handshake in progress (borrowed)

sslcertificatequery_t certificate_query() {
    return reinterpret_cast<sslcertificatequery_t>(mail_parameters(nullptr, GET_SSLCERTIFICATEQUERY, nullptr));
}

void record_failure(const char *reason, const char *subject) {
    char tmp[MAILTMPLEN];
    snprintf(tmp, sizeof tmp, "*%.128s: %.255s", reason, subject);
    ssl_failure_text = cpystr(tmp);
}

// Stands in for the subject when the server sent no certificate at all.
char no_subject[] = "(no certificate)";

}  // namespace

extern "C" {

OS2_INTERNAL NETDRIVER ssl_driver = {
    reinterpret_cast<void *(*)(char *, char *, unsigned long)>(ssl_open),
    reinterpret_cast<void *(*)(NETMBX *, char *, char *)>(ssl_aopen),
    reinterpret_cast<char *(*)(void *)>(ssl_getline),
    reinterpret_cast<long (*)(void *, unsigned long, char *)>(ssl_getbuffer),
    reinterpret_cast<long (*)(void *, char *)>(ssl_soutr),
    reinterpret_cast<long (*)(void *, char *, unsigned long)>(ssl_sout),
    reinterpret_cast<void (*)(void *)>(ssl_close),
    reinterpret_cast<char *(*)(void *)>(ssl_host),
    reinterpret_cast<char *(*)(void *)>(ssl_remotehost),
    reinterpret_cast<unsigned long (*)(void *)>(ssl_port),
    reinterpret_cast<char *(*)(void *)>(ssl_localhost),
};

OS2_EXPORT void ssl_onceonlyinit(void) {
    if (++ssl_init_count != 1) return;
    char seed[MAILTMPLEN];
    snprintf(seed, sizeof seed, "%.80s%lx%lx", tcp_serverhost(),
             static_cast<unsigned long>(time(nullptr) ^ gethostid()),
             static_cast<unsigned long>(getpid()));
    RAND_seed(seed, static_cast<int>(strlen(seed)));
    mail_parameters(nullptr, SET_SSLDRIVER, &ssl_driver);
    mail_parameters(nullptr, SET_SSLSTART, reinterpret_cast<void *>(ssl_client_start));
    OPENSSL_init_ssl(0, nullptr);
}

OS2_EXPORT struct ssl_stream *ssl_open(char *host, char *service, unsigned long port) {
    tcp_stream *tcp = tcp_open(host, service, port);
    return tcp ? static_cast<ssl_stream *>(ssl_client_start(tcp, host, port)) : nullptr;
}

OS2_EXPORT struct ssl_stream *ssl_aopen(NETMBX *mb, char *service, char *usrbuf) {
    return nullptr;  // pre-authenticated TLS opens are not offered
}

OS2_INTERNAL void *ssl_client_start(void *tstream, char *host, unsigned long flags) {
    auto failure = reinterpret_cast<sslfailure_t>(mail_parameters(nullptr, GET_SSLFAILURE, nullptr));
    blocknotify_t notify = block_notify();
    void *data = notify(BLOCK_UNINTERRUPTIBLE, nullptr);
    auto *stream = static_cast<ssl_stream *>(fs_get(sizeof(ssl_stream)));
    memset(stream, 0, sizeof *stream);
    stream->tcp = static_cast<tcp_stream *>(tstream);
    char *reason = ssl_client_handshake(stream, host, flags);
    notify(BLOCK_INTERRUPTIBLE, data);
    if (!reason) return stream;
    ssl_close(stream);

    auto placeholder = [] {
        auto *p = static_cast<ssl_stream *>(fs_get(sizeof(ssl_stream)));
        memset(p, 0, sizeof *p);
        return p;
    };
    char tmp[MAILTMPLEN];
    if (*reason == '*') {
        if (failure) {
            failure(host, reason + 1, flags);
        } else {
            snprintf(tmp, sizeof tmp, "Certificate failure for %.80s: %.512s", host, reason + 1);
            mm_log(tmp, LOG_ERROR);
        }
        return (flags & TLS_OPEN_TRY) ? placeholder() : nullptr;
    }
    if (!*reason) return (flags & TLS_OPEN_TRY) ? placeholder() : nullptr;
    if (!(flags & TLS_OPEN_TRY)) {
        if (failure) {
            failure(host, reason, flags);
        } else {
            snprintf(tmp, sizeof tmp, "TLS/SSL failure for %.80s: %.512s", host, reason);
            mm_log(tmp, LOG_ERROR);
        }
    }
    return nullptr;
}

OS2_INTERNAL char *ssl_client_handshake(struct ssl_stream *stream, char *host, unsigned long flags) {
    sslcertificatequery_t query = certificate_query();
    if (ssl_failure_text) fs_give(reinterpret_cast<void **>(&ssl_failure_text));
    ssl_peer_host = host;

    // One version-negotiating method whatever the flags: a TLSv1.0-only
    // context cannot reach current servers, and old versions are unsafe.
    if (!(stream->context = SSL_CTX_new(TLS_client_method()))) return const_cast<char *>("SSL context failed");
    long floor = SSL_CTX_get_min_proto_version(stream->context);
    if (floor == 0 || floor < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(stream->context, TLS1_2_VERSION);
    if (flags & TLS_OPEN_NO_VALIDATE)
        SSL_CTX_set_verify(stream->context, SSL_VERIFY_NONE, nullptr);
    else
        SSL_CTX_set_verify(stream->context, SSL_VERIFY_PEER, ssl_verify_hook);
    SSL_CTX_set_default_verify_paths(stream->context);
    if (!(stream->connection = SSL_new(stream->context))) return const_cast<char *>("SSL connection failed");
    BIO *bio = BIO_new_socket(stream->tcp->input_socket, BIO_NOCLOSE);
    SSL_set_bio(stream->connection, bio, bio);
    SSL_set_connect_state(stream->connection);
    int done;
    {
        SigpipeGuard guard;
        done = SSL_connect(stream->connection);
    }
    if (done <= 0) return ssl_failure_text ? ssl_failure_text : const_cast<char *>("SSL negotiation failed");
    if (flags & TLS_OPEN_NO_VALIDATE) return nullptr;

    char subject[256];
    const char *why = nullptr;
    char *text = no_subject;
    X509 *cert = SSL_get1_peer_certificate(stream->connection);
    if (!cert) {
        why = "No certificate from server";
    } else {
        X509_NAME_oneline(X509_get_subject_name(cert), subject, 255);
        X509_free(cert);
        text = subject;
        char *cn = cert_common_name(subject);
        if (!cn)
            why = "Unable to locate common name in certificate";
        else if (!host_matches_cert(host, cn))
            why = "Server name does not match certificate";
    }
    if (!why) return nullptr;
    if (query) return query(const_cast<char *>(why), host, text) ? nullptr : const_cast<char *>("");
    record_failure(why, text);
    return ssl_failure_text;
}

OS2_INTERNAL int ssl_verify_hook(int ok, X509_STORE_CTX *ctx) {
    sslcertificatequery_t query = certificate_query();
    if (ok) return ok;
    char *reason = const_cast<char *>(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    char subject[256];
    subject[0] = '\0';
    if (X509 *cert = X509_STORE_CTX_get_current_cert(ctx))
        X509_NAME_oneline(X509_get_subject_name(cert), subject, 255);
    if (query) {
        if (query(reason, ssl_peer_host, subject)) return 1;
        if (ssl_failure_text) fs_give(reinterpret_cast<void **>(&ssl_failure_text));
        ssl_failure_text = cpystr("");
        return 0;
    }
    if (ssl_failure_text) fs_give(reinterpret_cast<void **>(&ssl_failure_text));
    record_failure(reason, subject);
    return 0;
}

OS2_INTERNAL char *cert_common_name(char *subject) {
    if (!subject) return nullptr;
    char *cn = strstr(subject, "/CN=");
    if (!cn) return nullptr;
    cn += 4;
    if (char *end = strchr(cn, '/')) *end = '\0';
    return cn;
}

OS2_INTERNAL long host_matches_cert(char *host, char *pattern) {
    for (;; ++host, ++pattern) {
        if (*pattern == '*') {
            if (!pattern[1]) return 0;
            for (;; ++host) {
                if (host_matches_cert(host, pattern + 1)) return 1;
                if (*host == '.' || !*host) return 0;
            }
        }
        if (tolower(static_cast<unsigned char>(*pattern)) != tolower(static_cast<unsigned char>(*host))) return 0;
        if (!*pattern) return 1;
    }
}

}  // extern "C"
