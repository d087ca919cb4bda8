/*
 * Turns the update endpoint's JSON text into an UpdateManifest, decides whether one version is
 * newer than another, and writes the JSON answer for the page. parse_manifest reads the top-level
 * record and hands the platforms map to read_platforms, which fills the url, signature and size of
 * the same struct. A failed read comes back as an error result, and a manifest that is returned
 * has a version that is not empty. Nothing is kept between calls.
 */
#include "desktop/shell/updater/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace desktop::updater {
namespace json = tq::proto::json;

namespace {

constexpr std::string_view kManifestKeys[] = {"version", "notes", "pub_date", "platforms"};
constexpr std::string_view kPlatformKeys[] = {"url", "signature", "size"};

// Sets `found` for the caller to test afterwards, because a map without the kPlatform member is
// not an error here. `found` also catches the key appearing twice, so a second entry cannot
// replace the first one's url or signature.
json::Read<void> read_platforms(const json::Value& v, UpdateManifest& m, bool& found) {
  if (!v.is_object()) return tq::Unexpected(json::invalid_type(v, "a map"));
  for (auto member : v.members()) {
    if (member.key != kPlatform) continue;
    if (found) return tq::Unexpected(json::duplicate_field(member.key_value, kPlatform));
    found = true;
    // The mask marks required keys by index: 0b011 is bits 0 and 1, url and signature. The cases
    // use the same indexes, so kPlatformKeys, the mask and the switch must change together.
    auto r = json::read_record(member.value, {"struct UpdatePlatform", kPlatformKeys, 0b011},
                               [&](size_t i, const json::Value& f) -> json::Read<void> {
                                 switch (i) {
                                   case 0:
                                     return json::read_into(f, m.url, json::read_text);
                                   case 1:
                                     return json::read_into(f, m.signature, json::read_text);
                                   default:
                                     return json::read_optional(f, m.size, json::read_u64);
                                 }
                               });
    if (!r) return r;
  }
  return {};
}

// One dotted piece as a number; anything else (empty, signs, letters, overflow) is 0.
uint64_t piece_value(std::string_view piece) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  // from_chars stops at the first character that is no digit, so the end test is what turns
  // "37-rc" into 0 instead of 37.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return n;
}

// The result has at least one element: "" gives {0}, and "1." gives {1, 0}.
std::vector<uint64_t> pieces(std::string_view v) {
  std::vector<uint64_t> out;
  while (true) {
    size_t dot = v.find('.');
    out.push_back(piece_value(v.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

}  // namespace

tq::Result<UpdateManifest> parse_manifest(std::string_view text) {
  auto read = [](const json::Value& root) -> json::Read<UpdateManifest> {
    UpdateManifest m;
    bool found = false;
    // 0b1001 requires version (bit 0) and platforms (bit 3), the latter being the default case.
    auto r = json::read_record(root, {"struct UpdateManifest", kManifestKeys, 0b1001},
                               [&](size_t i, const json::Value& f) -> json::Read<void> {
                                 switch (i) {
                                   case 0:
                                     return json::read_into(f, m.version, json::read_text);
                                   case 1:
                                     return json::read_optional(f, m.notes, json::read_text);
                                   case 2:
                                     return json::read_optional(f, m.pub_date, json::read_text);
                                   default:
                                     return read_platforms(f, m, found);
                                 }
                               });
    if (!r) return tq::Unexpected(std::move(r).error());
    // The mask only proves that a platforms map was there; an empty one gets this far.
    if (!found) return tq::Unexpected(root.fault("the manifest has no linux-x86_64 package"));
    auto raw = json::read_json_value(root);
    if (!raw) return tq::Unexpected(std::move(raw).error());
    m.raw = std::move(*raw);
    return m;
  };
  auto m = json::parse_value<UpdateManifest>(text, read);
  if (!m) return tq::fail("the update manifest is not valid: " + m.error().describe());
  if (m->version.empty()) return tq::fail("the update manifest names no version");
  return std::move(*m);
}

// The first differing piece decides: 0.1.37 is newer than 0.1.9 because 37 > 9, although a text
// comparison would say otherwise. Padding with zeros makes "1.2" equal to "1.2.0", and equal
// versions give false.
bool is_newer_version(std::string_view a, std::string_view b) {
  auto pa = pieces(a), pb = pieces(b);
  size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

std::string offer_json(const UpdateManifest& m, std::string_view current_version) {
  std::string out;
  json::ObjectWriter obj(out);
  json::write_bool_entry(obj, "available", true);
  json::write_text_entry(obj, "currentVersion", current_version);
  json::write_text_entry(obj, "version", m.version);
  json::write_optional_text_entry(obj, "date", m.pub_date);
  json::write_optional_text_entry(obj, "body", m.notes);
  json::write_json_value_entry(obj, "rawJson", m.raw);
  json::end_json_object(obj);
  return out;
}

}  // namespace desktop::updater
