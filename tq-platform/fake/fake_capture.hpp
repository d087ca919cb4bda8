/*
 * Stands in for screen capture in tests. The backend looks up a target's rectangle in a shared
 * FakeScene and hands out a source that holds the same scene, so changes a test makes there take
 * effect on the source's next call. acquire() draws into the source's own picture, which picture()
 * then gives out. Scene state is guarded by the scene's mutex, which a test must also hold while a
 * capture thread runs.
 */
#pragma once
// A synthetic capture backend: scripted displays and windows, frames drawn from a counter,
// scripted pointer readings and injected faults. Thread-safe, so that a test can also steer it
// while a capture thread runs.

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "tq-platform/fake/fake_monitors.hpp"
#include "tq-platform/sys/capture_source.hpp"

namespace tq::platform::fake {

struct FakeScene {
  std::mutex mutex;
  FakeMonitorSource monitors;
  std::map<std::uint32_t, sys::MonitorRect> windows;
  std::optional<std::string> open_failure;   // every open fails with this text
  std::deque<std::string> acquire_failures;  // the next acquires fail with these texts
  bool new_frames = true;                    // every acquire has a new image
  std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size;  // default: the rect's
  // When set, each new image after the first redraws only these rows and names them as the
  // changed rows; `reported_rows`, when set, is named in their place.
  std::optional<std::vector<RowSpan>> changed_rows;
  // Used only together with `changed_rows`, so a test can report rows other than those really
  // redrawn.
  std::optional<std::vector<RowSpan>> reported_rows;
  bool keep_picture = false;  // a copy of each new image goes to `kept`
  BgraImage kept;
  sys::CursorReading cursor{true, true, true, 10, 10, nullptr};
  // Both counters go up before any scripted failure is looked at, so failed attempts count too.
  int opens = 0;
  int acquires = 0;
};

class FakeCaptureSource final : public sys::CaptureSourceState {
 public:
  FakeCaptureSource(std::shared_ptr<FakeScene> scene, sys::CaptureTarget target,
                    sys::MonitorRect rect)
      : scene_(std::move(scene)), target_(std::move(target)), rect_(rect) {}

  // The wait time is ignored and the call returns at once. A queued failure comes first, then the
  // check for no new image, then drawing.
  sys::AcquireResult acquire(base::Duration) override {
    std::lock_guard lock(scene_->mutex);
    ++scene_->acquires;
    if (!scene_->acquire_failures.empty()) {
      // Each queued text fails one acquire. The picture and the frame counter stay as they were.
      std::string f = scene_->acquire_failures.front();
      scene_->acquire_failures.pop_front();
      return {sys::Acquired::kFailure, f, {}};
    }
    // The first image is drawn even with `new_frames` off, because the picture still has no size
    // then.
    if (!scene_->new_frames && picture_.width != 0) return {sys::Acquired::kNothing, {}, {}};
    // An empty or inverted rectangle still gives a picture of at least one pixel each way.
    std::uint32_t w = static_cast<std::uint32_t>(std::max(1, rect_.right - rect_.left));
    std::uint32_t h = static_cast<std::uint32_t>(std::max(1, rect_.bottom - rect_.top));
    if (scene_->picture_size) std::tie(w, h) = *scene_->picture_size;
    sys::AcquireResult out{sys::Acquired::kNewImage, {}, {}};
    std::size_t from = 0, to = 0;
    auto draw = [&] {
      // Only the first byte of each 4-byte pixel is written, as frame number plus pixel index
      // modulo 256: in frame 1, pixel 0 gets 1 and pixel 255 gets 0. A redrawn pixel therefore
      // differs from the frame before.
      for (std::size_t i = from; i < to; i += 4)
        picture_.bytes[i] = static_cast<std::uint8_t>(frame_ + i / 4);
    };
    ++frame_;
    if (picture_.width != w || picture_.height != h) {
      // A new size redraws everything and leaves `changed_rows` unset in the result, as there is
      // no earlier picture to compare rows with.
      picture_ = BgraImage::zeroed(w, h);
      to = picture_.bytes.size();
      draw();
    } else if (scene_->changed_rows) {
      for (const auto& r : *scene_->changed_rows) {
        // Rows are clamped to the height and the end is exclusive: with 10 rows, a span of 8 to 20
        // redraws rows 8 and 9, and a span starting past the bottom draws nothing.
        from = std::size_t{std::min(r.first, h)} * picture_.stride;
        to = std::size_t{std::min(r.end, h)} * picture_.stride;
        draw();
      }
      out.changed_rows = scene_->reported_rows ? scene_->reported_rows : scene_->changed_rows;
    } else {
      to = picture_.bytes.size();
      draw();
    }
    if (scene_->keep_picture) scene_->kept = picture_;
    return out;
  }
  // Reads the source's own picture without the lock, so it must not overlap an acquire() on
  // another thread.
  BgraView picture() const override { return picture_.view(); }
  std::optional<sys::MonitorRect> placement() override {
    if (target_.window) return std::nullopt;
    std::lock_guard lock(scene_->mutex);
    // Looked up on each call, so a monitor moved by the test shows its new place. If it is gone,
    // the rectangle from opening is the answer.
    for (const auto& m : scene_->monitors.monitors)
      if (m.details && m.details->device_name == target_.device_name) return m.details->rect;
    return rect_;
  }
  sys::CursorReading read_cursor() override {
    std::lock_guard lock(scene_->mutex);
    return scene_->cursor;
  }

 private:
  std::shared_ptr<FakeScene> scene_;
  sys::CaptureTarget target_;
  sys::MonitorRect rect_;
  BgraImage picture_;
  std::uint32_t frame_ = 0;
};

class FakeCaptureBackend final : public sys::CaptureBackend {
 public:
  explicit FakeCaptureBackend(std::shared_ptr<FakeScene> scene) : scene_(std::move(scene)) {}

  sys::MonitorSource& monitors() override { return scene_->monitors; }
  std::optional<sys::MonitorRect> window_rect(std::uint32_t id) override {
    std::lock_guard lock(scene_->mutex);
    auto it = scene_->windows.find(id);
    if (it == scene_->windows.end()) return std::nullopt;
    return it->second;
  }
  Result<std::unique_ptr<sys::CaptureSourceState>> open(const sys::CaptureTarget& target) override {
    std::lock_guard lock(scene_->mutex);
    ++scene_->opens;
    if (scene_->open_failure) return fail(*scene_->open_failure);
    sys::MonitorRect rect;
    if (target.window) {
      auto it = scene_->windows.find(target.window_id);
      if (it == scene_->windows.end()) return fail("Window not found or has no size");
      rect = it->second;
    } else {
      bool found = false;
      // Monitors without details have no name to compare and cannot be opened.
      for (const auto& m : scene_->monitors.monitors)
        if (m.details && m.details->device_name == target.device_name) {
          rect = m.details->rect;
          found = true;
        }
      if (!found)
        return fail(target.device_name +
                    " is not part of the desktop now (turned off, unplugged, or not used in the "
                    "display settings); capture goes on once it is back");
    }
    // The source shares ownership of the scene, so it can outlive this backend. Its rectangle
    // stays the one found here.
    return std::unique_ptr<sys::CaptureSourceState>(
        std::make_unique<FakeCaptureSource>(scene_, target, rect));
  }

 private:
  std::shared_ptr<FakeScene> scene_;
};

}  // namespace tq::platform::fake
