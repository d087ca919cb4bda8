/*
 * Makes or loads the certificate that a DTLS endpoint presents, and turns certificates into the
 * fingerprints that SDP carries. generate() and from_pem() both end by hashing the certificate
 * with SHA-256, so a Certificate is built only together with its key and fingerprint.
 * fingerprint_of() also takes a peer's certificate and formats the digest just as
 * Fingerprint::parse() does, which lets the two be compared as plain strings.
 */
#include "rtc/dtls/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "tq-base/hex.hpp"
#include "tq-base/random.hpp"
#include "tq-base/text.hpp"

namespace rtc::dtls {
namespace {

// SDP names hashes with a dash ("sha-256"); OpenSSL without ("SHA256").
const EVP_MD* digest_for(std::string_view algorithm) {
  const std::string a = tq::base::ascii_lower(algorithm);
  if (a == "sha-1") return EVP_sha1();
  if (a == "sha-224") return EVP_sha224();
  if (a == "sha-256") return EVP_sha256();
  if (a == "sha-384") return EVP_sha384();
  if (a == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// Cuts the text into two fields and rewrites both in one fixed form. For "SHA-256 ab:cd" the first
// field ends at j = 7, the second runs from k = 8 to end = 13, and the result is "sha-256" with
// "AB:CD". A third field is refused. The algorithm is not checked here; an unknown one fails
// later, in fingerprint_of().
std::optional<Fingerprint> Fingerprint::parse(std::string_view text) {
  auto skip_ws = [&](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  size_t i = skip_ws(0);
  size_t j = i;
  while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
  if (j == i) return std::nullopt;
  std::string algorithm = tq::base::ascii_lower(text.substr(i, j - i));
  size_t k = skip_ws(j);
  size_t end = k;
  while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' &&
         text[end] != '\n')
    ++end;
  std::string_view value = text.substr(k, end - k);
  if (value.empty() || skip_ws(end) != text.size()) return std::nullopt;
  std::string hex;
  for (size_t p = 0; p < value.size(); p += 3) {
    // Takes two digits at a time and wants a colon after them unless the value ends there. "abcd"
    // fails at its third character, and "ab:c" because the last pair is one digit short.
    if (p + 2 > value.size() || (p + 2 < value.size() && value[p + 2] != ':')) return std::nullopt;
    hex.append(value.substr(p, 2));
  }
  auto bytes = tq::base::from_hex(hex);
  if (!bytes || bytes->empty()) return std::nullopt;
  return Fingerprint{std::move(algorithm), tq::base::to_hex_colon(*bytes)};
}

Result<Fingerprint> fingerprint_of(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = digest_for(algorithm);
  if (md == nullptr) return fail(ErrorKind::kCrypto, "unsupported fingerprint algorithm");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1) {
    return fail(ErrorKind::kCrypto, "failed to compute the certificate fingerprint");
  }
  return Fingerprint{tq::base::ascii_lower(algorithm), tq::base::to_hex_colon({digest, len})};
}

std::vector<uint8_t> certificate_der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(len));
  // i2d_X509 moves the pointer it is given past the bytes it writes, so it gets a separate one.
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

std::vector<uint8_t> Certificate::der() const { return certificate_der(x509_.get()); }

Result<Certificate> Certificate::generate() {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return fail(ErrorKind::kCrypto, "failed to generate the certificate key");
  std::shared_ptr<X509> x509(X509_new(), X509_free);
  if (!x509) return fail(ErrorKind::kCrypto, "failed to allocate the certificate");

  // A random positive serial, so that two certificates of one process never share one.
  uint8_t serial_bytes[16];
  tq::base::random_bytes(serial_bytes);
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  // From here each step runs only if the ones before it succeeded, so the single check of ok at
  // the end covers them all. BN_free accepts null.
  bool ok = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x509.get()));
  BN_free(serial);

  // X.509 counts versions from zero: 2 means version 3.
  ok = ok && X509_set_version(x509.get(), 2) == 1;
  // Back-dated a day so that a peer whose clock lags still accepts it.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x509.get()), -86400) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(x509.get()), 30L * 86400) != nullptr;
  ok = ok && X509_set_pubkey(x509.get(), key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(x509.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("quorvane"), -1, -1,
                                        0) == 1;
  // The same name as subject and issuer marks the certificate as self-signed. Signing has to stay
  // the last step, because the signature covers every field set above and a later change would
  // invalidate it.
  ok = ok && X509_set_issuer_name(x509.get(), name) == 1;
  ok = ok && X509_sign(x509.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return fail(ErrorKind::kCrypto, "failed to build the certificate");

  auto fp = fingerprint_of(x509.get(), "sha-256");
  if (!fp) return tq::Unexpected(fp.error());
  return Certificate(std::move(x509), std::move(key), std::move(*fp));
}

Result<Certificate> Certificate::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  // Memory BIOs read the caller's bytes in place, so both views must stay valid until this
  // function returns.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  if (!cert_bio || !key_bio) return fail(ErrorKind::kCrypto, "failed to read the certificate");
  std::shared_ptr<X509> x509(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                             X509_free);
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr),
                                EVP_PKEY_free);
  if (!x509 || !key) return fail(ErrorKind::kCrypto, "failed to read the certificate");
  // Without this check a mismatched pair would surface only later, during DTLS set-up or the
  // handshake.
  if (X509_check_private_key(x509.get(), key.get()) != 1) {
    return fail(ErrorKind::kCrypto, "the certificate does not match its key");
  }
  auto fp = fingerprint_of(x509.get(), "sha-256");
  if (!fp) return tq::Unexpected(fp.error());
  return Certificate(std::move(x509), std::move(key), std::move(*fp));
}

}  // namespace rtc::dtls
