#pragma once
// The update manifest served at the update endpoint, and the answer of a check.
//
//   {"version": "0.1.37", "notes": "...", "pub_date": "2026-12-01T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>",
//                                   "size": 12345678}}}
//
// `notes`, `pub_date` and `size` may be absent; other platforms and unknown keys are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tq-base/result.hpp"
#include "tq-proto/json.hpp"

namespace desktop::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // of this platform's package
  std::string signature;  // the text of its minisign signature file
  std::optional<uint64_t> size;
  tq::proto::JsonValue raw;  // the whole manifest, for the page
};

// Reads a manifest; a manifest without this platform's entry is refused.
tq::Result<UpdateManifest> parse_manifest(std::string_view text);

// Dotted versions compared piece by piece as decimal numbers (a piece that is not a number
// counts 0, a missing piece 0): whether `a` is newer than `b`.
bool is_newer_version(std::string_view a, std::string_view b);

// What the page gets from a check that found a newer version: available, currentVersion,
// version, date, body and rawJson.
std::string offer_json(const UpdateManifest& manifest, std::string_view current_version);

}  // namespace desktop::updater
