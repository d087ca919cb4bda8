/*
 * Turns what the monitor, window and pointer sources report into the records sent to a viewer.
 * Text from outside goes through valid_utf8 before it enters a list, and a window title is cut to
 * length only after that. The two list checks look an id up in whatever list the caller passes, so
 * their answer is only as fresh as that list.
 */
#include "tq-platform/capture/display_lists.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tq-base/base64.hpp"

namespace tq::platform {
namespace {

// At most `units` UTF-16 code units of UTF-8 text, cut at a character boundary.
std::string cut_utf16_units(const std::string& text, std::size_t units) {
  // Trusts each lead byte for the length, so the text must already be valid UTF-8. A four-byte
  // character counts as two units, a surrogate pair: with 510 of 511 units used, such a character
  // is left out whole.
  std::size_t count = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::size_t need = len == 4 ? 2 : 1;
    if (count + need > units) break;
    count += need;
    i = std::min(text.size(), i + len);
  }
  return text.substr(0, i);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Walks the text one sequence at a time, copying well-formed ones and replacing the rest, so the
// result can be longer than the input: one bad byte becomes three.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte fixes the length and the range of the second byte (no overlong forms, no
    // surrogates, nothing beyond U+10FFFF).
    std::size_t len = 0;
    // Narrowed below for four lead bytes only, and applied to the second byte alone; later bytes
    // take the full 80 to BF range.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c == 0xE0)
      len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
      len = 3;
    else if (c == 0xED)
      len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
      len = 3;
    else if (c == 0xF0)
      len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      len = 4;
    else if (c == 0xF4)
      len = 4, hi = 0x8F;
    // Counts the bytes that fit so far, the lead included. It stays 0 for a byte that cannot start
    // a sequence, such as 80 or C0.
    std::size_t good = len ? 1 : 0;
    while (good > 0 && good < len && i + good < text.size()) {
      const unsigned char n = b(i + good);
      const bool ok = good == 1 ? (n >= lo && n <= hi) : (n >= 0x80 && n <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (len && good == len) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // Skips only the bytes that fitted, so the byte that broke the sequence is read again as a
      // possible start: E2 82 41 gives one U+FFFD and then "A". The minimum of 1 keeps the loop
      // moving when nothing fitted.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

// Latin-1 values equal their code points, so the upper half needs just two bytes: E9 becomes C3
// A9.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

Result<std::vector<proto::MonitorInfo>> list_monitors(sys::MonitorSource& source) {
  auto entries = sys::collect_monitors(source);
  if (entries.empty()) return fail("No monitors found");
  std::vector<proto::MonitorInfo> out;
  for (const auto& e : entries) {
    proto::MonitorInfo m;
    m.id = e.number;
    m.name = valid_utf8(e.device_name) + (e.primary ? " (Primary)" : "");
    // Subtracted in 64 bits so that far-apart edges cannot overflow, and raised to at least 1 so
    // that an empty or reversed rectangle does not wrap to a huge unsigned size.
    m.width = static_cast<std::uint32_t>(
        std::max<std::int64_t>(1, std::int64_t{e.rect.right} - e.rect.left));
    m.height = static_cast<std::uint32_t>(
        std::max<std::int64_t>(1, std::int64_t{e.rect.bottom} - e.rect.top));
    // 96 dpi is scale 1, so 144 gives 1.5.
    m.scale_factor = e.dpi / 96.0;
    m.is_primary = e.primary;
    out.push_back(std::move(m));
  }
  return out;
}

// Fails only when the window query itself fails; if every window is filtered out, the answer is an
// empty list.
Result<std::vector<proto::WindowInfo>> list_windows(sys::WindowSource& source) {
  auto probes = source.windows();
  if (!probes) return Unexpected(probes.error());
  std::vector<proto::WindowInfo> out;
  for (const auto& w : *probes) {
    if (!w.visible || w.minimised || !w.top_level || w.tool_window || w.no_activate || w.cloaked)
      continue;
    if (!w.title || w.title->empty() || !w.rect) continue;
    const std::int64_t width = std::int64_t{w.rect->right} - w.rect->left;
    const std::int64_t height = std::int64_t{w.rect->bottom} - w.rect->top;
    // Also drops negative sizes, which makes the unsigned casts below sound.
    if (width < 120 || height < 120) continue;
    const std::uint32_t pid = w.pid.value_or(0);
    auto app = source.process_image_name(pid);
    out.push_back({static_cast<std::uint32_t>(w.handle), cut_utf16_units(valid_utf8(*w.title), 511),
                   app ? valid_utf8(*app) : "PID " + std::to_string(pid),
                   static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
  }
  return out;
}

std::string computer_name() {
  // The last byte is never handed to gethostname, so the name stays terminated even when it is cut
  // short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return valid_utf8(buf);
  if (const char* env = std::getenv("COMPUTERNAME")) return valid_utf8(env);
  return "Linux PC";
}

bool display_in_list(const std::vector<proto::MonitorInfo>& list, std::uint32_t id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.id == id; });
}

bool window_in_list(const std::vector<proto::WindowInfo>& list, std::uint32_t id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& w) { return w.id == id; });
}

std::optional<proto::CursorImage> to_cursor_image(const PointerImage& image) {
  if (!image.png) return std::nullopt;
  proto::CursorImage c;
  c.png = base::base64_encode(*image.png);
  c.width = image.width;
  c.height = image.height;
  c.hot_x = image.hot_x;
  c.hot_y = image.hot_y;
  c.scale = image.scale;
  return c;
}

}  // namespace tq::platform
