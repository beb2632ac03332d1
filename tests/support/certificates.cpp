#include "certificates.h"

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

void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str())) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

X509 *new_cert(EVP_PKEY *key, const Certificate &spec, X509 *issuer, EVP_PKEY *issuer_key, bool ca) {
    static std::atomic<long> serial{1};
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + static_cast<long>(getpid()) * 1000);
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.to_days * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    auto text = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.c_str()); };
    if (!spec.organisation.empty())
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text(spec.organisation), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text(spec.cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    add_extension(cert, issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) add_extension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!spec.alt_names.empty()) add_extension(cert, issuer, NID_subject_alt_name, spec.alt_names);
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string pem_of(X509 *cert, EVP_PKEY *key) {
    BIO *bio = BIO_new(BIO_s_mem());
    if (cert) PEM_write_bio_X509(bio, cert);
    if (key) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

Pem make(const Certificate &spec, X509 *issuer, EVP_PKEY *issuer_key) {
    EVP_PKEY *key = new_key(spec.key);
    X509 *cert = new_cert(key, spec, issuer, issuer_key, false);
    Pem pem{pem_of(cert, nullptr), pem_of(nullptr, key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace

Pem self_signed(const Certificate &spec) { return make(spec, nullptr, nullptr); }

CertificateAuthority::CertificateAuthority(const Certificate &spec) {
    key_ = new_key(spec.key);
    x509_ = new_cert(key_, spec, nullptr, nullptr, true);
    cert_ = pem_of(x509_, nullptr);
}

CertificateAuthority::~CertificateAuthority() {
    X509_free(x509_);
    EVP_PKEY_free(key_);
}

Pem CertificateAuthority::issue(const Certificate &spec) const {
    return make(spec, x509_, key_);
}

}  // namespace support
