// Test certificates made with OpenSSL's library: a certificate authority and
// the certificates it signs, or self-signed ones, as PEM texts.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

namespace support {

enum class KeyType { ec, rsa };  // P-256, or RSA of 2048 bits

// What a test certificate holds. An empty common name or organisation is
// left out; alternative names are "DNS:text" (the text may hold any byte)
// or "IP:address".
struct CertSpec {
    std::string cn{};
    std::vector<std::string> alt_names{};
    std::string org{};                  // for issue(): empty takes the authority's
    long from_days = -1, to_days = 30;  // validity, in days from now
    bool self_signed = false;           // for issue(): no authority signs it
    KeyType key = KeyType::ec;
};

struct Pem {
    std::string cert, key;
    // Writes <name>.pem (the certificate) and <name>.key into the folder dir.
    void write(const std::string &dir, const std::string &name) const;
};

// A self-signed certificate that is no authority.
Pem self_signed(const CertSpec &spec);

class CertificateAuthority {
public:
    explicit CertificateAuthority(const CertSpec &spec);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority &) = delete;
    CertificateAuthority &operator=(const CertificateAuthority &) = delete;

    const std::string &cert() const { return cert_; }  // PEM of the authority's certificate
    Pem issue(const CertSpec &spec) const;

private:
    std::string org_;
    EVP_PKEY *key_;
    X509 *x509_;
    std::string cert_;
};

}  // namespace support
