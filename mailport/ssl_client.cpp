// TLS client streams: one-time set-up, opening, the client handshake and the
// server certificate checks.
#include "net.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <unistd.h>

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

// What the caller's host names: an address (any form that the resolver
// reads, bracketed or not; a bracketed literal always counts as one, even
// when it holds none) or a DNS name, taken without its trailing dot.
struct Peer {
    bool is_address = false;
    unsigned char bytes[16];
    int length = 0;  // of the address; 0 when it has none
    std::string name;
};

// An address in its standard text form, as certificates write one.
int parse_address(const char *text, unsigned char (&bytes)[16]) {
    if (inet_pton(AF_INET, text, bytes) == 1) return 4;
    if (inet_pton(AF_INET6, text, bytes) == 1) return 16;
    return 0;
}

// An address in any form that the resolver and the domain-literal parser
// read ("127.1", "0x7f.0.0.1"), but only the address: no trailing text.
int parse_any_address(const char *text, unsigned char (&bytes)[16]) {
    in_addr v4;
    if (*text && strspn(text, "0123456789abcdefABCDEFxX.") == strlen(text) &&
        inet_aton(text, &v4)) {
        memcpy(bytes, &v4, 4);
        return 4;
    }
    return inet_pton(AF_INET6, text, bytes) == 1 ? 16 : 0;
}

Peer peer_of(const char *host) {
    Peer peer;
    if (is_literal(host)) {
        peer.is_address = true;
        std::string inside(host + 1, strlen(host) - 2);
        peer.length = parse_any_address(inside.c_str(), peer.bytes);
    } else if ((peer.length = parse_any_address(host, peer.bytes))) {
        peer.is_address = true;
    } else {
        peer.name = host;
        if (!peer.name.empty() && peer.name.back() == '.') peer.name.pop_back();
    }
    return peer;
}

// The name to send as SNI, or null: only a DNS name of ASCII letters,
// digits, '-' and '.'; servers may refuse any other bytes.
const char *sni_name(const Peer &peer) {
    const std::string &name = peer.name;
    if (peer.is_address || name.empty()) return nullptr;
    for (unsigned char c : name)
        if (!(isascii(c) && (isalnum(c) || c == '-' || c == '.'))) return nullptr;
    return name.c_str();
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

bool has_alt_name_of_kind(X509 *cert, int kind) {
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool any = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !any; ++i)
        any = sk_GENERAL_NAME_value(names, i)->type == kind;
    GENERAL_NAMES_free(names);
    return any;
}

// The host against the certificate: a name against its DNS subject
// alternative names, an address against its IP address entries, both by
// OpenSSL's rules; the common name only when the certificate has no
// entries of that kind, and for an address only as an address.
NameCheck check_host(X509 *cert, const Peer &peer) {
    const std::string &name = peer.name;
    if (has_alt_name_of_kind(cert, peer.is_address ? GEN_IPADD : GEN_DNS)) {
        bool match;
        if (peer.is_address)
            match = peer.length &&
                    X509_check_ip(cert, peer.bytes, static_cast<size_t>(peer.length), 0) == 1;
        else  // OpenSSL reads a leading dot as "any name below"
            match = !name.empty() && name[0] != '.' &&
                    X509_check_host(cert, name.c_str(), name.size(),
                                    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
        return match ? NameCheck::match : NameCheck::mismatch;
    }
    char *cn = cert_common_name(cert);
    if (!cn) return NameCheck::no_common_name;
    bool match;
    if (peer.is_address) {
        unsigned char bytes[16];
        int length = parse_address(cn, bytes);
        match = peer.length && length == peer.length &&
                !memcmp(bytes, peer.bytes, static_cast<size_t>(length));
    } else {
        match = host_matches_cert(const_cast<char *>(name.c_str()), cn);
    }
    fs_give(reinterpret_cast<void **>(&cn));
    return match ? NameCheck::match : NameCheck::mismatch;
}

// Names compare in ASCII case only, as DNS names do.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool letter_or_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool begins_a_label(const char *p, size_t left) { return left >= 4 && same_text(p, "xn--", 4); }

// The one star of a pattern that may stand for part of a name, or null,
// and the pattern is plain text: at the start or the end of the leftmost
// label, not in an A-label ("xn--"), with two labels or more after it
// (never just above a one-label public suffix such as "*.test"), and a
// pattern of letters, digits, inner hyphens and dots only. These are the
// rules of OpenSSL's X509_check_host.
const char *wildcard_of(const char *pattern, size_t n) {
    const char *star = nullptr;
    bool label_start = true, hyphen = false, a_label = false;
    int dots = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = pattern[i];
        if (c == '*') {
            bool label_end = i + 1 == n || pattern[i + 1] == '.';
            if (star || a_label || dots || (!label_start && !label_end)) return nullptr;
            star = pattern + i;
            label_start = false;
        } else if (letter_or_digit(c)) {
            if (label_start && begins_a_label(pattern + i, n - i)) a_label = true;
            label_start = hyphen = false;
        } else if (c == '.') {
            if (label_start || hyphen) return nullptr;
            label_start = true;
            a_label = false;
            ++dots;
        } else if (c == '-') {
            if (label_start) return nullptr;
            hyphen = true;
        } else {
            return nullptr;
        }
    }
    return label_start || hyphen || dots < 2 ? nullptr : star;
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

OS2_EXPORT struct ssl_stream *ssl_aopen(NETMBX *, char *, char *) {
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
    Peer peer = peer_of(host);
    // Servers that carry several names on one address pick the certificate
    // by the name the client sends; an address is never sent as a name.
    if (const char *name = sni_name(peer)) SSL_set_tlsext_host_name(stream->connection, name);
    int fd = stream->tcp->input_socket;
    if (!attach_socket(stream->connection, fd)) return const_cast<char *>("SSL connection failed");
    SSL_set_connect_state(stream->connection);
    // The stream's socket does not block (tcp_open): each step of the
    // handshake that has to wait for the server waits here, bounded by the
    // read timeout like a read, so a server that never answers fails the
    // open; every step that goes ahead starts a new wait.
    Wait wait{fd, reinterpret_cast<long>(mail_parameters(nullptr, GET_READTIMEOUT, nullptr)),
              reinterpret_cast<tcptimeout_t>(mail_parameters(nullptr, GET_TIMEOUT, nullptr)),
              nullptr, time(nullptr)};
    uint64_t traffic = tls_traffic(stream->connection);
    for (;;) {
        ERR_clear_error();
        int done = SSL_connect(stream->connection);
        if (done > 0) break;
        if (!tls_wait(stream->connection, done, wait, traffic))
            return ssl_failure_text ? ssl_failure_text
                                    : const_cast<char *>("SSL negotiation failed");
    }
    if (flags & NET_NOVALIDATECERT) return nullptr;

    char subject[256];
    const char *why = nullptr;
    char *text = no_subject;
    if (X509 *cert = SSL_get1_peer_certificate(stream->connection)) {
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject - 1);
        text = subject;
        switch (check_host(cert, peer)) {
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
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject - 1);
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

// One pass over each text: the star stands for what lies between the
// text before it and the text after it, so no pattern makes it backtrack.
OS2_INTERNAL long host_matches_cert(char *host, char *pattern) {
    size_t n = strlen(host), m = strlen(pattern);
    // A host that begins with a dot is no name a star could stand in.
    const char *star = n > 1 && host[0] == '.' ? nullptr : wildcard_of(pattern, m);
    if (!star) return n == m && same_text(host, pattern, n);
    size_t before = static_cast<size_t>(star - pattern), after = m - before - 1;
    if (n < before + after || !same_text(host, pattern, before) ||
        !same_text(host + n - after, star + 1, after))
        return 0;
    const char *from = host + before, *to = host + n - after;  // what the star stands for
    // A star that is the whole label stands for one character or more; one
    // that is part of a label never matches an A-label.
    if (before == 0 && star[1] == '.' ? from == to : begins_a_label(host, n)) return 0;
    if (to - from == 1 && *from == '*') return 1;  // a literal star, as OpenSSL allows
    for (const char *p = from; p < to; ++p)
        if (!letter_or_digit(*p) && *p != '-') return 0;
    return 1;
}

OS2_INTERNAL long cert_matches_host(X509 *cert, char *host) {
    switch (check_host(cert, peer_of(host))) {
    case NameCheck::match: return 1;
    case NameCheck::mismatch: return 0;
    default: return -1;
    }
}

}  // extern "C"
