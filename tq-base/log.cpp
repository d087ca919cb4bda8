/*
 * Hands out named spdlog loggers whose levels come from a filter text, and escapes foreign text
 * for log lines. A single registry, guarded by its mutex, holds the parsed filter, the sinks and
 * the loggers made so far. Loggers are created on first request and then shared; changing the
 * filter or the sinks also updates those that already exist.
 */
#include "tq-base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tq::base {
namespace {

// Without QUORVANE_LOG: info and above, but the WebRTC layer, its ICE and TURN parts and the
// window shell only report warnings and errors.
constexpr std::string_view kDefaultFilter =
    "info,webrtc=warn,rtc=warn,turn=warn,desktop::webview=warn";

struct Directive {
  std::string prefix;  // empty for the default level
  spdlog::level::level_enum level;
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  if (s == "trace") return spdlog::level::trace;
  if (s == "debug") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warn" || s == "warning") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "off") return spdlog::level::off;
  return std::nullopt;
}

// Splits at commas and trims spaces. "info,rtc=warn" gives an empty prefix at info and "rtc" at
// warn. An item with an unknown level after '=' is dropped without a message.
std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    std::string_view item = filter.substr(0, comma);
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        out.push_back({"", *level});
      } else {
        out.push_back({std::string(item), spdlog::level::trace});  // a bare target: everything
      }
    } else if (auto level = parse_level(item.substr(eq + 1))) {
      out.push_back({std::string(item.substr(0, eq)), *level});
    }
  }
  return out;
}

// `level_for` takes no lock itself; its callers hold `mutex`, which is not recursive.
struct Registry {
  std::mutex mutex;
  std::vector<Directive> directives;
  // The transparent comparison allows a lookup by string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::sink_ptr sink;
  std::vector<spdlog::sink_ptr> sinks;  // set_log_sinks; replaces `sink` when not empty

  Registry() {
    const char* env = std::getenv("QUORVANE_LOG");
    // An empty variable counts as unset.
    directives = parse_filter(env && *env ? std::string_view(env) : kDefaultFilter);
    // The mere presence of NO_COLOR turns colours off, whatever its value.
    if (std::getenv("NO_COLOR")) {
      sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    } else {
      sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    }
  }

  // The longest matching prefix wins, wherever it stands in the filter; between equal ones the
  // later wins. With "rtc=warn,rtc::ice=debug" the target "rtc::ice" gets debug and "rtc::dtls"
  // gets warn. Matching is by plain text, so "rtc" also covers "rtcp". Without a match or default
  // the level is info.
  spdlog::level::level_enum level_for(std::string_view target) const {
    spdlog::level::level_enum level = spdlog::level::info;
    size_t best = 0;
    bool have_default = false;
    for (const auto& d : directives) {
      if (d.prefix.empty()) {
        // A default must not replace a prefix match found earlier in the list.
        if (best == 0) level = d.level;
        have_default = true;
      } else if (target.substr(0, d.prefix.size()) == d.prefix && d.prefix.size() >= best) {
        best = d.prefix.size();
        level = d.level;
      }
    }
    (void)have_default;
    return level;
  }
};

Registry& registry() {
  // Built on first use, which C++ makes thread-safe, so the environment is read at that moment and
  // not again.
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  // The same target yields the same logger, which is how later filter changes reach code that kept
  // its pointer.
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto log = r.sinks.empty() ? std::make_shared<spdlog::logger>(std::string(target), r.sink)
                             : std::make_shared<spdlog::logger>(std::string(target),
                                                                r.sinks.begin(), r.sinks.end());
  log->set_level(r.level_for(target));
  r.loggers.emplace(std::string(target), log);
  return log;
}

void set_log_filter(std::string_view filter) {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  r.directives = parse_filter(filter);
  // Every level is worked out again, since the new filter replaces the old one completely.
  for (auto& [name, log] : r.loggers) log->set_level(r.level_for(name));
}

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  r.sinks = std::move(sinks);
  for (auto& [name, log] : r.loggers) log->sinks() = r.sinks;
}

spdlog::level::level_enum log_level_for(std::string_view target) {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  return r.level_for(target);
}

// Makes text from elsewhere fit inside one quoted log line. The limit counts bytes, not
// characters, and applies before escaping, so the result can be longer. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 readable.
std::string peer_text(std::string_view text, size_t max_chars) {
  std::string out;
  bool cut = text.size() > max_chars;
  if (cut) {
    text = text.substr(0, max_chars);
    // Do not leave half a UTF-8 sequence at the cut.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
      text.remove_suffix(1);
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.remove_suffix(1);
  }
  out.reserve(text.size() + 8);
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Escaping the backslash itself keeps a literal "\x0a" in the input distinct from an escaped
    // newline.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      // A newline, 0x0A, becomes the four characters \x0a, so it cannot start a new log line.
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  // The UTF-8 bytes of an ellipsis mark text that was shortened.
  if (cut) out += "\xE2\x80\xA6";
  return out;
}

}  // namespace tq::base
