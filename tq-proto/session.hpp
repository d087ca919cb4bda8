#pragma once
// Device-ID and session-kind texts.

#include <optional>
#include <string>
#include <string_view>

namespace tq::proto {

inline constexpr std::string_view kSessionKindDesktop = "desktop";
inline constexpr std::string_view kSessionKindTunnel = "tunnel";
inline constexpr std::string_view kSessionKindFiles = "files";

// A nine-byte text as three groups joined by single spaces ("123 456 789"); any other length,
// and a nine-byte text whose cut would fall inside a multi-byte character, comes back unchanged.
std::string format_device_id(std::string_view id);
// Only the ASCII digits "0" to "9" of the text, in order.
std::string device_id_digits(std::string_view text);
// "files" or "tunnel" when the text, trimmed of Unicode white space and with ASCII letters
// lower-cased, is exactly that; "desktop" for anything else, an absent text included.
std::string_view normalize_session_kind(std::optional<std::string_view> kind);

}  // namespace tq::proto
