#pragma once
// DTLS certificates and their SDP fingerprints (RFC 8122). A connection gets a fresh
// self-signed ECDSA P-256 certificate unless one is configured.

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/common/error.hpp"

namespace rtc::dtls {

// "sha-256" and "AB:CD:..." as in `a=fingerprint:sha-256 AB:CD:...`.
struct Fingerprint {
  std::string algorithm;  // lower case
  std::string value;      // upper-case hex pairs joined by ':'

  // The attribute's value, "sha-256 AB:CD:..."; nullopt when it has not two fields or the
  // digest is not hex pairs. The algorithm is kept in lower case, the value in upper case.
  static std::optional<Fingerprint> parse(std::string_view attribute_value);
  std::string to_sdp() const { return algorithm + " " + value; }
  bool operator==(const Fingerprint&) const = default;
};

// The fingerprint of a certificate under a hash named as in SDP ("sha-1", "sha-256", ...).
Result<Fingerprint> fingerprint_of(X509* cert, std::string_view algorithm);

class Certificate {
 public:
  // A fresh ECDSA P-256 key and a self-signed certificate valid for 30 days.
  static Result<Certificate> generate();
  static Result<Certificate> from_pem(std::string_view cert_pem, std::string_view key_pem);

  // SHA-256, the hash every WebRTC peer understands.
  const Fingerprint& fingerprint() const { return fingerprint_; }
  std::vector<uint8_t> der() const;
  X509* x509() const { return x509_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  Certificate(std::shared_ptr<X509> x509, std::shared_ptr<EVP_PKEY> key, Fingerprint fp)
      : x509_(std::move(x509)), key_(std::move(key)), fingerprint_(std::move(fp)) {}

  std::shared_ptr<X509> x509_;
  std::shared_ptr<EVP_PKEY> key_;
  Fingerprint fingerprint_;
};

// DER of a certificate.
std::vector<uint8_t> certificate_der(X509* cert);

}  // namespace rtc::dtls
