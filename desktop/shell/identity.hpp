#pragma once
// The device identity in identity.json of the data folder: read once at start, written by the
// commands that change it.

#include <filesystem>
#include <optional>
#include <string>

#include "tq-base/result.hpp"

namespace desktop {

struct PersistedIdentity {
  std::string device_id;
  std::string pin;
  std::optional<std::string> unattended_password;
  std::string device_key;
  std::optional<std::string> account_secret;
  bool operator==(const PersistedIdentity&) const = default;
};

// identity.json in `folder`, which is created (0700) with its parents; failures ignored.
std::filesystem::path identity_path(const std::filesystem::path& folder);

// The file's text: "{", one member a line with two spaces of indent, "}" without a final line
// feed; `account_secret` only when present.
std::string identity_text(const PersistedIdentity& identity);
// The file's rules: one object, the five keys, unknown keys skipped, no repeats.
tq::Result<PersistedIdentity> parse_identity(std::string_view text);

// The identity in `folder`'s identity.json, or a new one saved there. An unusable file is kept
// as identity.json.bad first. Never fails.
PersistedIdentity load_or_create_identity(const std::filesystem::path& folder);
// Writes beside the file, syncs and renames over it, 0600; failures ignored.
void save_identity(const std::filesystem::path& folder, const PersistedIdentity& identity);

std::string generate_device_id();   // 100000000 ..= 999999998
std::string generate_pin();         // six of "abcdefghjkmnpqrstuvwxyz23456789"
std::string generate_device_key();  // 32 lower-case hex digits

inline constexpr std::string_view kPinAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

}  // namespace desktop
