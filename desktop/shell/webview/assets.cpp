/*
 * Serves the page's files from a development folder or from the embedded Brotli table, and
 * prepares the page's script and content-security policy. find_asset is the common way in:
 * page_script takes the script's path from the HTML and loads it through the same lookup, so both
 * see the same source. The hash page_script returns is already in the form content_security_policy
 * puts into script-src. Nothing is cached here, so each call reads or decompresses again.
 */
#include "desktop/shell/webview/assets.hpp"

#include <brotli/decode.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "desktop/shell/webview/content_type.hpp"
#include "tq-base/base64.hpp"
#include "tq-proto/json.hpp"

namespace desktop::webview {
namespace fs = std::filesystem;

std::string mime_for(std::string_view path) { return std::string(content_type_for(path)); }

namespace {

// Decodes in pieces of up to 64 KiB, since the decompressed length is not known beforehand.
// Damaged or truncated data gives nullopt, not the part decoded so far.
std::optional<std::string> decompress(std::string_view data) {
  std::string out;
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail_in = data.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The decoder moves next_in and avail_in forward itself. All input is given at once, so a
  // request for more input means the data is cut short; it ends the loop and counts as failure
  // below.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[65536];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is the space left over, so the difference is what this round produced.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> read_dev_file(const std::string& folder, std::string_view path) {
  // relative_path drops the leading "/"; joining an absolute path to `folder` would discard the
  // folder altogether.
  fs::path rel = fs::path(std::string(path)).relative_path();
  // Whole components are compared, so "/../x" is refused while a name such as "a..b" passes.
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  // Opening at the end lets tellg report the size, hence the seek back to 0 before reading.
  std::ifstream in(fs::path(folder) / rel, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const auto size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string body(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(body.data(), size)) return std::nullopt;
  return body;
}

// Keeps the placeholder text from being read as markup. Single quotes stay as they are, which
// suits its use as element content.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<ServedAsset> find_asset(std::string_view path, const std::string& dev_folder,
                                      const std::string& placeholder_text) {
  if (path.empty() || path == "/") path = "/index.html";
  // A development folder replaces the table completely: a file missing there gives nullopt, with
  // no fallback to the embedded copy or the placeholder.
  if (!dev_folder.empty()) {
    if (auto body = read_dev_file(dev_folder, path))
      return ServedAsset{mime_for(path), std::move(*body)};
    return std::nullopt;
  }
  for (const auto& a : embedded_assets()) {
    if (a.path != path) continue;
    auto body = decompress(a.brotli);
    // An entry that cannot be decompressed ends the search, so a broken "/index.html" is not
    // hidden behind the placeholder page.
    if (!body) return std::nullopt;
    return ServedAsset{std::string(a.mime), std::move(*body)};
  }
  if (path == "/index.html") {
    return ServedAsset{mime_for(path),
                       "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>"
                       "Quorvane</title></head><body style=\"font-family:sans-serif\"><h1>Quorvane"
                       "</h1><p>" +
                           html_escape(placeholder_text) + "</p></body></html>"};
  }
  return std::nullopt;
}

std::optional<PageScript> page_script(const std::string& index_html,
                                      const std::string& dev_folder) {
  std::smatch m;
  // Only a src in double quotes matches, and the first match in the text wins.
  static const std::regex kScript(R"re(<script[^>]*src="([^"]+)")re");
  if (!std::regex_search(index_html, m, kScript)) return std::nullopt;
  // The build writes a relative source ("./assets/…"); the page is "/index.html".
  std::string path = m[1].str();
  // Erasing just the dot turns "./assets/a.js" into "/assets/a.js"; the next line gives
  // "assets/a.js" its slash.
  if (path.starts_with("./")) path.erase(0, 1);
  if (!path.starts_with("/")) path.insert(0, "/");
  // The placeholder text can be empty, as it is used for "/index.html" only.
  auto script = find_asset(path, dev_folder, "");
  if (!script) return std::nullopt;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // The hash covers the decompressed bytes, the same ones that go out as body_base64.
  SHA256(reinterpret_cast<const uint8_t*>(script->body.data()), script->body.size(), digest);
  return PageScript{
      std::move(path), std::move(script->mime),
      "'sha256-" + tq::base::base64_encode(std::span<const uint8_t>(digest, sizeof digest)) + "'",
      tq::base::base64_encode(std::string_view(script->body))};
}

// `script_hash` must bring its own single quotes, as PageScript's hash does; an empty one leaves
// script-src at 'self'.
std::string content_security_policy(const std::string& script_hash) {
  std::string script_src = "'self'";
  if (!script_hash.empty()) script_src += " " + script_hash;
  return "base-uri 'self'; "
         "connect-src 'self' ws: wss: https: http://127.0.0.1:* http://localhost:*; "
         "default-src 'self'; font-src 'self' data:; frame-src 'none'; "
         "img-src 'self' data: blob: https:; media-src 'self' blob: mediastream:; "
         "object-src 'none'; script-src " +
         script_src + "; style-src 'self' 'unsafe-inline'";
}

}  // namespace desktop::webview
