// Command arguments and identity files on arbitrary text: never crash, and a permissions
// record that reads writes back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/shell/args.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  desktop::Args args("respond_incoming", text);
  (void)args.text("viewerId");
  (void)args.boolean("accepted");
  auto p = args.optional<desktop::SessionPermissions>("permissions", desktop::read_permissions);
  if (p && *p) {
    desktop::Args again("x", "{\"p\":" + desktop::permissions_json(**p) + "}");
    auto q = again.required<desktop::SessionPermissions>("p", desktop::read_permissions);
    if (!q || !(*q == **p)) std::abort();
  }
  if (auto id = desktop::parse_identity(text)) {
    auto back = desktop::parse_identity(desktop::identity_text(*id));
    if (!back || !(*back == *id)) std::abort();
  }
  return 0;
}
