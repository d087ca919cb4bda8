/*
 * Parses minisign public keys and signature files into fixed-size structs and checks a package
 * against them with libsodium. The parsers only test the shape of the text: line count, comment
 * prefixes, decoded length and algorithm letters. Whether a signature holds is decided in
 * verify_package alone, which needs both parsed structs and the complete package in memory.
 * Failures come back as error results with a message.
 */
#include "desktop/shell/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "tq-base/base64.hpp"

namespace desktop::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Comments are one line each; minisign caps the trusted one at 1 KiB, we allow some slack.
constexpr size_t kMaxLine = 8192;

// The lines of a small text file: "\n" or "\r\n" ends a line, a final newline is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // Without a newline `end` is npos, so substr takes the rest and the loop stops. A final newline
  // leaves the text empty and adds no extra line, but a blank line in between is kept and counts.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// sodium_init returns 0 the first time, 1 when it was already done and -1 on failure. The static
// runs it once, even with several threads, and a failure is remembered for the life of the
// process.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

tq::Result<MinisignKey> parse_public_key_file(std::string_view text) {
  if (text.size() > 2 * kMaxLine) return tq::fail("the update key is not a minisign public key");
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return tq::fail("the update key is not a minisign public key");
  auto raw = tq::base::base64_decode(lines[1]);
  // 42 bytes are the 2 algorithm letters, the 8-byte key id and the 32-byte Ed25519 key, which the
  // copies below take from offsets 2 and 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return tq::fail("the update key is not a minisign Ed25519 public key");
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

tq::Result<MinisignKey> parse_public_key_setting(std::string_view base64) {
  if (base64.empty()) return tq::fail("no update key is configured");
  auto file = tq::base::base64_decode(base64);
  if (!file) return tq::fail("the update key setting is not Base64");
  // The view points into `file`, which lives until the call returns; the key is copied out into
  // arrays.
  return parse_public_key_file(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

tq::Result<MinisignSignature> parse_signature_file(std::string_view text) {
  constexpr const char* kBad = "the update signature is not a minisign signature";
  if (text.size() > 4 * kMaxLine) return tq::fail(kBad);
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return tq::fail(kBad);
  auto sig = tq::base::base64_decode(lines[1]);
  // 74 bytes are 2 letters, 8 of key id and 64 of signature. The second letter is tested
  // separately below, so that an unknown algorithm gets its own message.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E') return tq::fail(kBad);
  MinisignSignature out;
  if ((*sig)[1] == 'D')
    out.prehashed = true;
  else if ((*sig)[1] != 'd')
    return tq::fail("the update signature uses an unknown algorithm");
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = tq::base::base64_decode(lines[3]);
  if (!global || global->size() != 64) return tq::fail(kBad);
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

tq::Result<void> verify_package(const MinisignKey& key, const MinisignSignature& sig,
                                std::span<const uint8_t> package) {
  if (!sodium_ready()) return tq::fail("the signature check could not start");
  // Comparing ids first gives a clearer message for a wrong key; a matching id proves nothing by
  // itself.
  if (sig.key_id != key.key_id)
    return tq::fail("the update is signed with another key than the configured one");
  int bad = 0;
  if (sig.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, which makes this the BLAKE2b-512 digest; a shorter one
    // would not match what was signed.
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                      key.public_key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), package.data(), package.size(),
                                      key.public_key.data());
  }
  if (bad != 0) return tq::fail("the update signature does not match the package");
  // The global signature covers the 64 signature bytes followed directly by the comment text,
  // which ties the comment to this one signature. The order and the missing separator are part of
  // the format.
  std::vector<uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.public_key.data()) != 0)
    return tq::fail("the update signature's trusted comment does not match");
  return {};
}

}  // namespace desktop::updater
