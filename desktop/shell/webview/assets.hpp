#pragma once
// The page's files, embedded Brotli-compressed and served decompressed from memory.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop::webview {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::string_view brotli;
};

// The table the build generated from desktop/ui/dist (empty when the interface was not built).
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
  std::string mime;
  std::string body;
};

// The asset at `path` ("/" is "/index.html"): from `dev_folder` when set, else embedded, else
// for "/index.html" a placeholder page that shows `placeholder_text`.
std::optional<ServedAsset> find_asset(std::string_view path, const std::string& dev_folder,
                                      const std::string& placeholder_text);

// The page's content-security policy, with the hash of the page's script when known.
std::string content_security_policy(const std::string& script_hash);

// The script the page loads, read once: its hash for the policy, and its bytes already in the
// Base64 that the DevTools protocol carries a response body in.
struct PageScript {
  std::string path;  // on the app origin, "/assets/index-….js"
  std::string mime;
  std::string hash;  // "'sha256-<base64>'"
  std::string body_base64;
};
// The first script of `index_html`, its source taken relative to "/index.html"; nullopt when
// the page names none or it cannot be read.
std::optional<PageScript> page_script(const std::string& index_html, const std::string& dev_folder);

std::string mime_for(std::string_view path);

}  // namespace desktop::webview
