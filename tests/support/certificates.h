// Test certificates made with OpenSSL's library: a certificate authority and
// the certificates it signs, or self-signed ones, as PEM texts.
#pragma once

#include <openssl/types.h>

#include <string>

namespace support {

enum class KeyType { ec, rsa };  // P-256, or RSA of 2048 bits

struct Certificate {
    std::string cn{};
    std::string organisation{};  // an O= ahead of the CN= when given
    long from_days = -1, to_days = 30;  // validity, in days from now
    std::string alt_names{};     // subjectAltName, e.g. "IP:127.0.0.1,DNS:localhost"
    KeyType key = KeyType::ec;
};

struct Pem {
    std::string cert, key;
};

// A self-signed certificate that is no authority.
Pem self_signed(const Certificate &spec);

class CertificateAuthority {
public:
    explicit CertificateAuthority(const Certificate &spec);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority &) = delete;
    CertificateAuthority &operator=(const CertificateAuthority &) = delete;

    const std::string &cert() const { return cert_; }  // PEM of the authority's certificate
    Pem issue(const Certificate &spec) const;

private:
    EVP_PKEY *key_;
    X509 *x509_;
    std::string cert_;
};

}  // namespace support
