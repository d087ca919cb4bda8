#pragma once
// Update signatures in the minisign formats: the public key (the configured setting is the
// Base64 of a whole public-key file) and the signature file that comes with a package.
// Verification uses libsodium: Ed25519 over the package's BLAKE2b-512 digest ("ED") or over
// the package itself ("Ed"), then the global signature over signature and trusted comment.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tq-base/result.hpp"

namespace desktop::updater {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// A public-key file's text: an "untrusted comment:" line, then the Base64 key line.
tq::Result<MinisignKey> parse_public_key_file(std::string_view text);
// The setting's form: the Base64 of a whole public-key file.
tq::Result<MinisignKey> parse_public_key_setting(std::string_view base64);

// A signature file's text: untrusted comment, signature line, trusted comment, global
// signature line.
tq::Result<MinisignSignature> parse_signature_file(std::string_view text);

// Whether `package` carries a valid signature by `key`: the key ids match, the signature
// holds over the package, and the global signature holds over the trusted comment.
tq::Result<void> verify_package(const MinisignKey& key, const MinisignSignature& sig,
                                std::span<const uint8_t> package);

}  // namespace desktop::updater
