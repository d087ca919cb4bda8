#pragma once
// The display and window lists that the viewer chooses from, the computer's name, and the
// checks that a display number or window id a viewer names is one the lists contain.

#include <string>
#include <string_view>
#include <vector>

#include "tq-platform/pointer/pointer_image.hpp"
#include "tq-platform/sys/monitors.hpp"
#include "tq-platform/sys/windows.hpp"
#include "tq-proto/records.hpp"

namespace tq::platform {

// Text for the lists is always valid UTF-8: the reader of the lists refuses a whole message
// for one bad byte.
// Each ill-formed sequence (its longest valid start, or one byte) becomes U+FFFD.
std::string valid_utf8(std::string_view text);
// ISO 8859-1, the encoding of X's STRING properties such as WM_NAME, as UTF-8.
std::string latin1_to_utf8(std::string_view text);

// Never empty: "No monitors found" when no display could be collected.
Result<std::vector<proto::MonitorInfo>> list_monitors(sys::MonitorSource& source);
Result<std::vector<proto::WindowInfo>> list_windows(sys::WindowSource& source);

// The host name, else COMPUTERNAME, else "Linux PC".
std::string computer_name();

// A display number or window id named by a viewer must be one the current lists hold.
bool display_in_list(const std::vector<proto::MonitorInfo>& list, std::uint32_t id);
bool window_in_list(const std::vector<proto::WindowInfo>& list, std::uint32_t id);

// The wire record of a pointer picture (none for a named cursor).
std::optional<proto::CursorImage> to_cursor_image(const PointerImage& image);

}  // namespace tq::platform
