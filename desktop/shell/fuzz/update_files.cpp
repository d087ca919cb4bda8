// Update manifests, minisign signature and key files on arbitrary text: never crash, a
// manifest that reads gives an offer that is JSON again, and nothing verifies by accident.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/shell/updater/manifest.hpp"
#include "desktop/shell/updater/minisign.hpp"
#include "tq-proto/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace desktop::updater;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto m = parse_manifest(text)) {
    (void)is_newer_version(m->version, "0.1.36");
    auto offer = tq::proto::json::parse_value<tq::proto::JsonValue>(
        offer_json(*m, "0.1.36"), tq::proto::json::read_json_value);
    if (!offer) std::abort();
  }
  auto key = parse_public_key_file(text);
  (void)parse_public_key_setting(text);
  if (auto sig = parse_signature_file(text); sig && key) {
    if (verify_package(*key, *sig, {data, size})) std::abort();
  }
  return 0;
}
