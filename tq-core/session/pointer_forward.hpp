#pragma once
// The pointer for a viewer that draws it itself: the capture leaves it out of the picture and
// the host sends its shape (CursorShape once per shape, CursorRef after) and its state
// (CursorState) on the control channel, at most one batch every 33 ms.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tq-core/session/session_shared.hpp"

namespace tq::core::session {

inline constexpr std::size_t kMaxShapeIds = 128;
inline constexpr auto kPointerBatchGap = std::chrono::milliseconds(33);
inline constexpr auto kViewerPointerHold = std::chrono::milliseconds(200);
inline constexpr double kHostMoveMinPixels = 2.0;

// Whether the host (not the viewer) moved the pointer to `position`: always without a viewer
// pointer; never within 200 ms of the viewer's last pointer event; otherwise when it lies more
// than 2 pixels of a width x height area from the viewer's.
bool moved_by_host(std::pair<double, double> position, const std::optional<ViewerPointer>& viewer,
                   base::TimePoint now, double width, double height);

// The forwarding rules, without I/O: one pointer update in, the batch to send out.
class PointerForwarder {
 public:
  std::vector<proto::ControlMessage> on_update(const platform::PointerUpdate& update, double width,
                                               double height,
                                               const std::optional<ViewerPointer>& viewer,
                                               base::TimePoint now);

 private:
  struct SentState {
    bool visible = false;
    bool embedded = false;
    std::optional<std::pair<double, double>> position;
    base::TimePoint sent_at{};
  };
  std::map<std::uint64_t, std::uint32_t> shape_ids_;
  std::uint32_t next_shape_id_ = 0;
  std::optional<std::uint64_t> last_shape_key_;
  std::optional<SentState> last_state_;
};

// Starts the forwarding once per desktop session (a ViewerCapabilities with `cursor`), on the
// caller's executor; gives the running capture its listener.
boost::asio::awaitable<void> start_pointer_forwarding(std::shared_ptr<SessionShared> shared);

boost::asio::awaitable<void> forward_pointer_to_viewer(
    std::shared_ptr<SessionShared> shared,
    async::WatchCell<std::optional<platform::PointerUpdate>>::Watcher updates);

}  // namespace tq::core::session
