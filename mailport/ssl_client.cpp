// TLS client streams: one-time set-up, opening, the client handshake and the
// server certificate checks.
#include "net_common.h"

#include <arpa/inet.h>

#include <cctype>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using namespace net;

namespace {

long ssl_init_count = 0;
char *ssl_failure_text = nullptr;  // the latest certificate check's verdict
char *ssl_peer_host = nullptr;     // host of the handshake in progress (borrowed)

sslcertificatequery_t certificate_query() {
    return reinterpret_cast<sslcertificatequery_t>(
        mail_parameters(nullptr, GET_SSLCERTIFICATEQUERY, nullptr));
}

void record_failure(const char *reason, const char *subject) {
    char tmp[MAILTMPLEN];
    snprintf(tmp, sizeof tmp, "*%.128s: %.255s", reason, subject);
    ssl_failure_text = cpystr(tmp);
}

// Stands in for the subject when the server sent no certificate at all.
char no_subject[] = "(no certificate)";

// The host as an address when it is an address literal, bracketed or not.
struct HostAddress {
    int kind = GEN_DNS;  // GEN_IPADD for an address
    unsigned char bytes[16];
    int length = 0;
};

HostAddress host_address(const char *host) {
    HostAddress address;
    char bare[64];
    size_t n = strlen(host);
    if (n >= sizeof bare) return address;  // longer than any address
    if (is_literal(host)) snprintf(bare, sizeof bare, "%.*s", static_cast<int>(n - 2), host + 1);
    else snprintf(bare, sizeof bare, "%s", host);
    if (inet_pton(AF_INET, bare, address.bytes) == 1) address.length = 4;
    else if (inet_pton(AF_INET6, bare, address.bytes) == 1) address.length = 16;
    if (address.length) address.kind = GEN_IPADD;
    return address;
}

// An ASN.1 text as a C string; null when it holds a NUL, which would cut
// the name short in a comparison. Freed with fs_give.
char *asn1_text(const ASN1_STRING *value) {
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return nullptr;
    char *text = nullptr;
    if (!memchr(utf8, '\0', static_cast<size_t>(n))) {
        text = static_cast<char *>(fs_get(static_cast<size_t>(n) + 1));
        memcpy(text, utf8, static_cast<size_t>(n));
        text[n] = '\0';
    }
    OPENSSL_free(utf8);
    return text;
}

enum class NameCheck { match, mismatch, no_common_name };

// The host against the certificate: a name against its DNS subject
// alternative names, an address against its IP address entries, and the
// common name only when the certificate has no entries of that kind.
NameCheck check_host(X509 *cert, char *host) {
    HostAddress address = host_address(host);
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool any = false, match = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !match; ++i) {
        const GENERAL_NAME *entry = sk_GENERAL_NAME_value(names, i);
        if (entry->type != address.kind) continue;
        any = true;
        if (address.kind == GEN_IPADD) {
            const ASN1_OCTET_STRING *ip = entry->d.iPAddress;
            match = ip->length == address.length &&
                    !memcmp(ip->data, address.bytes, static_cast<size_t>(ip->length));
        } else if (char *pattern = asn1_text(entry->d.dNSName)) {
            match = host_matches_cert(host, pattern);
            fs_give(reinterpret_cast<void **>(&pattern));
        }
    }
    GENERAL_NAMES_free(names);
    if (any) return match ? NameCheck::match : NameCheck::mismatch;
    char *cn = cert_common_name(cert);
    if (!cn) return NameCheck::no_common_name;
    match = host_matches_cert(host, cn);
    fs_give(reinterpret_cast<void **>(&cn));
    return match ? NameCheck::match : NameCheck::mismatch;
}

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
    auto failure =
        reinterpret_cast<sslfailure_t>(mail_parameters(nullptr, GET_SSLFAILURE, nullptr));
    blocknotify_t notify = block_notify();
    void *data = notify(BLOCK_SENSITIVE, nullptr);
    auto *stream = static_cast<ssl_stream *>(fs_get(sizeof(ssl_stream)));
    memset(stream, 0, sizeof *stream);
    stream->tcp = static_cast<tcp_stream *>(tstream);
    char *reason = ssl_client_handshake(stream, host, flags);
    notify(BLOCK_NONSENSITIVE, data);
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
            mm_log(tmp, ERROR);
        }
        return (flags & NET_TRYSSL) ? placeholder() : nullptr;
    }
    if (!*reason) return (flags & NET_TRYSSL) ? placeholder() : nullptr;
    if (!(flags & NET_TRYSSL)) {
        if (failure) {
            failure(host, reason, flags);
        } else {
            snprintf(tmp, sizeof tmp, "TLS/SSL failure for %.80s: %.512s", host, reason);
            mm_log(tmp, ERROR);
        }
    }
    return nullptr;
}

OS2_INTERNAL char *ssl_client_handshake(struct ssl_stream *stream, char *host,
                                        unsigned long flags) {
    sslcertificatequery_t query = certificate_query();
    if (ssl_failure_text) fs_give(reinterpret_cast<void **>(&ssl_failure_text));
    ssl_peer_host = host;

    // One version-negotiating method whatever the flags: a TLSv1.0-only
    // context cannot reach current servers, and old versions are unsafe.
    if (!(stream->context = SSL_CTX_new(TLS_client_method())))
        return const_cast<char *>("SSL context failed");
    long floor = SSL_CTX_get_min_proto_version(stream->context);
    if (floor == 0 || floor < TLS1_2_VERSION)
        SSL_CTX_set_min_proto_version(stream->context, TLS1_2_VERSION);
    if (flags & NET_NOVALIDATECERT) SSL_CTX_set_verify(stream->context, SSL_VERIFY_NONE, nullptr);
    else SSL_CTX_set_verify(stream->context, SSL_VERIFY_PEER, ssl_verify_hook);
    SSL_CTX_set_default_verify_paths(stream->context);
    if (!(stream->connection = SSL_new(stream->context)))
        return const_cast<char *>("SSL connection failed");
    // Servers that carry several names on one address pick the certificate
    // by the name the client sends; an address is never sent as a name.
    if (host_address(host).kind == GEN_DNS) SSL_set_tlsext_host_name(stream->connection, host);
    int fd = stream->tcp->input_socket;
    BIO *bio = BIO_new_socket(fd, BIO_NOCLOSE);
    SSL_set_bio(stream->connection, bio, bio);
    SSL_set_connect_state(stream->connection);
    // The stream's socket does not block (tcp_open): each step of the
    // handshake that has to wait for the server waits here, bounded by the
    // read timeout like a read, so a server that never answers fails the open.
    Wait wait{fd, reinterpret_cast<long>(mail_parameters(nullptr, GET_READTIMEOUT, nullptr)),
              reinterpret_cast<tcptimeout_t>(mail_parameters(nullptr, GET_TIMEOUT, nullptr)),
              nullptr, time(nullptr)};
    for (;;) {
        int done;
        {
            SigpipeGuard guard;
            ERR_clear_error();
            done = SSL_connect(stream->connection);
        }
        if (done > 0) break;
        if (!tls_wait(stream->connection, done, wait))
            return ssl_failure_text ? ssl_failure_text
                                    : const_cast<char *>("SSL negotiation failed");
    }
    if (flags & NET_NOVALIDATECERT) return nullptr;

    char subject[256];
    const char *why = nullptr;
    char *text = no_subject;
    if (X509 *cert = SSL_get1_peer_certificate(stream->connection)) {
        X509_NAME_oneline(X509_get_subject_name(cert), subject, 255);
        text = subject;
        switch (check_host(cert, host)) {
        case NameCheck::match: break;
        case NameCheck::mismatch: why = "Server name does not match certificate"; break;
        case NameCheck::no_common_name: why = "Unable to locate common name in certificate"; break;
        }
        X509_free(cert);
    } else {
        why = "No certificate from server";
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

// The value of the certificate's first common-name attribute, read from
// the attribute itself: a "/CN=" inside another value of the one-line
// subject text is no common name. Null when there is none; freed with fs_give.
OS2_INTERNAL char *cert_common_name(X509 *cert) {
    X509_NAME *name = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    return at < 0 ? nullptr : asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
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
        if (tolower(static_cast<unsigned char>(*pattern)) !=
            tolower(static_cast<unsigned char>(*host)))
            return 0;
        if (!*pattern) return 1;
    }
}

}  // extern "C"
