/*
 * Turns the capture's pointer updates into control messages for one viewer.
 * start_pointer_forwarding creates the watcher, spawns the sending loop and then installs the
 * capture's listener; the loop reads the current update, lets PointerForwarder decide what is news
 * and sends the result in order. moved_by_host keeps the viewer's own movements from coming back
 * to it as the host's. The forwarder lives inside the loop's coroutine, so its state needs no
 * lock.
 */
#include "tq-core/session/pointer_forward.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "tq-base/base64.hpp"
#include "tq-base/log.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core::session {
namespace {

namespace control = proto::control;

auto log() { return base::logger("tq_core::session"); }

}  // namespace

bool moved_by_host(std::pair<double, double> position, const std::optional<ViewerPointer>& viewer,
                   base::TimePoint now, double width, double height) {
  if (!viewer) return true;
  // A viewer event stamped later than now counts as zero time ago and so falls within the hold.
  const base::Duration since = now > viewer->at ? now - viewer->at : base::Duration::zero();
  if (since <= kViewerPointerHold) return false;
  const double dx = (position.first - viewer->x) * width;
  const double dy = (position.second - viewer->y) * height;
  // Positions are fractions of the area, so the distance depends on its size: at a width of 1920 a
  // horizontal difference of 0.001 is 1.92 pixels and ignored, while 0.002 is 3.84 and counts as
  // the host's.
  return std::hypot(dx, dy) > kHostMoveMinPixels;
}

std::vector<proto::ControlMessage> PointerForwarder::on_update(
    const platform::PointerUpdate& update, double width, double height,
    const std::optional<ViewerPointer>& viewer, base::TimePoint now) {
  std::vector<proto::ControlMessage> batch;
  const platform::SharedPointerImage& shape = update.image;
  // An update without an image leaves the last key alone, so the same shape coming back afterwards
  // is not announced again.
  if (shape && (!last_shape_key_ || *last_shape_key_ != shape->id)) {
    last_shape_key_ = shape->id;
    if (auto it = shape_ids_.find(shape->id); it != shape_ids_.end()) {
      batch.emplace_back(control::CursorRef{it->second});
    } else {
      // Ids already sent are forgotten; the counter goes on, so no id is ever reused.
      if (shape_ids_.size() >= kMaxShapeIds) shape_ids_.clear();
      // Ids start at 1. When 128 shapes are stored, the next new one empties the map and gets id
      // 129; an older shape that returns later is then sent in full under a new id.
      const std::uint32_t id = ++next_shape_id_;
      shape_ids_[shape->id] = id;
      control::CursorShape msg{id, shape->keyword, std::nullopt};
      if (shape->png) {
        msg.image = proto::CursorImage{base::base64_encode(*shape->png),
                                       shape->width,
                                       shape->height,
                                       shape->hot_x,
                                       shape->hot_y,
                                       shape->scale};
      }
      batch.emplace_back(std::move(msg));
    }
  }

  const bool by_host =
      update.position && moved_by_host(*update.position, viewer, now, width, height);
  // The first update and a change of visibility or embedding are sent whoever moved the pointer;
  // movement alone has to pass the host test below.
  bool send_state = !last_state_ || last_state_->visible != update.visible ||
                    last_state_->embedded != update.embedded;
  if (!send_state && update.visible && by_host) {
    const bool moved = last_state_->position != update.position;
    // Catches a pointer put back where it was last reported: after 0.5 was sent, the viewer moves
    // to 0.8 and the host returns it to 0.5. The position equals the last one sent, yet the viewer
    // needs it.
    const bool viewer_since = viewer && viewer->at > last_state_->sent_at;
    send_state = moved || viewer_since;
  }
  if (send_state) {
    control::CursorState state;
    state.visible = update.visible;
    state.embedded = update.embedded;
    if (update.position) {
      state.x = update.position->first;
      state.y = update.position->second;
    }
    state.moved_by_host = by_host;
    batch.emplace_back(state);
    // Only sent states are recorded, so the next comparison is with what the viewer was told, not
    // with a skipped update.
    last_state_ = SentState{update.visible, update.embedded, update.position, now};
  }
  return batch;
}

boost::asio::awaitable<void> start_pointer_forwarding(std::shared_ptr<SessionShared> shared) {
  SessionShared& s = *shared;
  if (!s.is_desktop.load()) co_return;
  // The exchange lets just the first caller through, so repeated calls start no second loop.
  if (s.cursor_forwarding.exchange(true)) co_return;
  log()->info("Viewer {} shows the pointer itself; it is left out of its video", s.viewer_id);
  auto reader = s.pointer_updates.watch();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, forward_pointer_to_viewer(shared, std::move(reader)),
                        [](std::exception_ptr e) {
                          if (e) log()->warn("Pointer forwarding ended by an error");
                        });
  if (auto capture = s.capture.get()) {
    if (install_pointer_listener(s, *capture)) {
      // This capture keeps the pointer in its picture.
      s.pointer_updates.set(platform::PointerUpdate{std::nullopt, nullptr, true, true});
    }
  }
}

boost::asio::awaitable<void> forward_pointer_to_viewer(
    std::shared_ptr<SessionShared> shared,
    async::WatchCell<std::optional<platform::PointerUpdate>>::Watcher updates) {
  SessionShared& s = *shared;
  PointerForwarder forwarder;
  while (true) {
    if (s.stop_requested.load()) co_return;
    const std::optional<platform::PointerUpdate> update = updates.borrow_and_update();
    if (update) {
      // The fallback size matters only for the pixel distance in moved_by_host; the positions sent
      // remain fractions.
      double width = 1920, height = 1080;
      if (auto area = current_desktop_area(s)) {
        width = area->width;
        height = area->height;
      }
      const std::optional<ViewerPointer> viewer = s.viewer_pointer.get();
      const base::TimePoint now = s.clock->now();
      auto batch = forwarder.on_update(*update, width, height, viewer, now);
      for (auto& message : batch) {
        auto sending = send_control_message(shared, std::move(message));
        co_await std::move(sending);
      }
      // The pause follows only a batch that was sent. Updates set meanwhile are not queued: the
      // next pass reads the cell's current value, skipping those in between.
      if (!batch.empty()) {
        auto pause = webrtc::sleep_until(*s.clock, s.clock->now() + kPointerBatchGap);
        co_await std::move(pause);
      }
    }
    auto waiting = updates.changed();
    const bool changed = co_await std::move(waiting);
    if (!changed) co_return;
  }
}

}  // namespace tq::core::session
