/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. Both
 * self_signed() and issue() go through make(), which generates a fresh key, has new_cert() fill in
 * and sign the certificate, and frees both OpenSSL objects once they are text. The authority's
 * constructor calls new_cert() directly, because it keeps its key and certificate for signing
 * until it is destroyed.
 */
#include "certificates.h"

#include "files.h"

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace support {
namespace {

EVP_PKEY *new_key(KeyType type) {
    EVP_PKEY *key = type == KeyType::rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation");
    return key;
}

void add_extension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX v3;
    // With no issuer the certificate stands as its own issuer in the context, which is the
    // self-signed case.
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value)) {
        // X509_add_ext() stores a copy, so the extension made here still has to be freed.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// One subject alternative name: "DNS:text" (taken byte for byte) or "IP:address".
GENERAL_NAME *alt_name(const std::string &entry) {
    GENERAL_NAME *name = GENERAL_NAME_new();
    if (entry.rfind("IP:", 0) == 0) {
        // The set0 calls take over the value, so only the returned name is left for the caller to
        // own.
        GENERAL_NAME_set0_value(name, GEN_IPADD, a2i_IPADDRESS(entry.c_str() + 3));
    } else {
        ASN1_IA5STRING *text = ASN1_IA5STRING_new();
        // The explicit length keeps a NUL inside the text; "DNS:a.b" yields the 3 bytes after the
        // prefix.
        ASN1_STRING_set(text, entry.data() + 4, static_cast<int>(entry.size() - 4));
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
    }
    return name;
}

X509 *new_cert(EVP_PKEY *key, const CertSpec &spec, X509 *issuer, EVP_PKEY *issuer_key, bool ca) {
    static std::atomic<long> serial{1};
    X509 *cert = X509_new();
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    // The process id keeps programs running side by side apart: the first certificate of process
    // 4321 gets serial 4321001.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + static_cast<long>(getpid()) * 1000);
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.to_days * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    auto add = [name](const char *field, const std::string &value) {  // any bytes, NUL too
        if (value.empty()) return;
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(value.data()),
                                   static_cast<int>(value.size()), -1, 0);
    };
    add("O", spec.org);
    add("CN", spec.cn);
    // The name is copied, so for a self-signed certificate the subject entries must already be in
    // place.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    add_extension(cert, issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) add_extension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!spec.alt_names.empty()) {
        GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
        for (const auto &entry : spec.alt_names) sk_GENERAL_NAME_push(names, alt_name(entry));
        // The list is encoded into the certificate, so it is freed here along with its names.
        X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string pem_of(X509 *cert, EVP_PKEY *key) {
    BIO *bio = BIO_new(BIO_s_mem());
    if (cert) PEM_write_bio_X509(bio, cert);
    if (key) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    // The data still belongs to the BIO, so it is copied into the string before BIO_free().
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

Pem make(const CertSpec &spec, X509 *issuer, EVP_PKEY *issuer_key) {
    EVP_PKEY *key = new_key(spec.key);
    X509 *cert = new_cert(key, spec, issuer, issuer_key, false);
    Pem pem{pem_of(cert, nullptr), pem_of(nullptr, key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace

void Pem::write(const std::string &dir, const std::string &name) const {
    write_file(dir + "/" + name + ".pem", cert);
    write_file(dir + "/" + name + ".key", key);
}

Pem self_signed(const CertSpec &spec) { return make(spec, nullptr, nullptr); }

CertificateAuthority::CertificateAuthority(const CertSpec &spec) : org_(spec.org) {
    key_ = new_key(spec.key);
    x509_ = new_cert(key_, spec, nullptr, nullptr, true);
    cert_ = pem_of(x509_, nullptr);
}

CertificateAuthority::~CertificateAuthority() {
    X509_free(x509_);
    EVP_PKEY_free(key_);
}

Pem CertificateAuthority::issue(const CertSpec &spec) const {
    CertSpec own = spec;
    if (own.org.empty()) own.org = org_;
    return own.self_signed ? make(own, nullptr, nullptr) : make(own, x509_, key_);
}

}  // namespace support
