#pragma once
// Fitting the shared display's mode to the viewer's window (ViewerResolution), the status that
// tells the viewer what happened (ResolutionStatus), and putting the display's own mode back
// when adaptation stops or the session ends. The platform part (choosing a mode, one adapting
// viewer per computer, the gap between changes) answers through `display_control`.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "tq-core/session/session_shared.hpp"

namespace tq::core::session {

inline constexpr const char* kWindowDoesNotAdapt =
    "Only a whole display adapts, not a single window";
inline constexpr const char* kViewOnly = "The host allows viewing only";
inline constexpr const char* kNothingSuitsBetter =
    "No resolution of the remote screen suits this window better; it is scaled to fit";
inline constexpr const char* kPutBackAfterFailure =
    "The screen could not be captured at the new resolution, so it was put back";

using ViewerAreaWatcher = async::WatchCell<std::optional<ViewerResolutionRequest>>::Watcher;

// The session's adaptation task: one evaluation per change of `viewer_area` (or when a
// refused-as-too-soon change may be tried again), until the session stops. `watcher` has
// already seen the area's value at the spawn.
boost::asio::awaitable<void> adapt_display_resolution(std::shared_ptr<SessionShared> shared,
                                                      ViewerAreaWatcher watcher);

// Caches the status and sends ResolutionStatus when it differs from the cached one (only the
// cache while the viewer has not proved its code).
boost::asio::awaitable<void> send_resolution_status(std::shared_ptr<SessionShared> shared,
                                                    std::optional<std::string> reason,
                                                    std::optional<std::uint32_t> scale);

// Restarts the capture after a mode change and tells the viewer the new size; false (and a
// longer restart backoff) when it did not start.
boost::asio::awaitable<bool> restart_after_mode_change(std::shared_ptr<SessionShared> shared);

// Putting the mode back (`restore_display_mode`) is the session end's, in session_end.hpp.

}  // namespace tq::core::session
