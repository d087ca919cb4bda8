/*
 * Stands in for the encoder and for the capture restart, so session code can be tested without a
 * screen or real time. The session calls the capture through its interface; each encoder call is
 * logged, takes its scripted answer and, if applied, updates the rates reported back. When session
 * code asks for a restart instead, the fixture's change routine answers and swaps in a new
 * capture. Tests call run_with to make a capture current, then run a task to its end and compare
 * the logs.
 */
#pragma once
// A capture whose encoder answers are scripted, with a log of the calls made, and a session
// record wired to it on a manual clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tq-core/session/session_shared.hpp"

namespace tq::core::session::testing {

using platform::ChangeOutcome;

inline ChangeOutcome applied() { return {ChangeOutcome::kApplied, ""}; }
inline ChangeOutcome not_yet(std::string t) { return {ChangeOutcome::kNotYet, std::move(t)}; }
inline ChangeOutcome failed(std::string t) { return {ChangeOutcome::kFailed, std::move(t)}; }

// Three result forms occur: applied, not yet and failed. Only an applied answer moves the reported
// rates; the other two leave them as they were, though the call is still logged.
class ScriptedCapture final : public SessionCapture {
 public:
  // Answers for the encoder calls, taken in order; applied once a list runs out.
  std::deque<ChangeOutcome> rate_answers, frame_rate_answers, in_place_answers, rebuild_answers;
  std::deque<bool> bitrate_answers;  // set_bitrate: true applied
  // What the capture looks at, separate from `size`, which is what the encoder delivers. Emptying
  // it makes callers do without a source size.
  std::optional<FrameSize> source{{1920, 1080}};
  FrameSize size{1920, 1080};
  std::optional<std::uint32_t> reported_bps;  // the encoder's own report
  std::optional<std::uint32_t> reported_fps;
  // Set to false, an encoder accepts a change but goes on reporting its former rates.
  bool track_changes = true;  // applied changes update the reported rates
  std::vector<std::string> calls;
  int keyframes = 0;
  bool stalled = false, resized = false;
  std::optional<platform::DesktopRect> area;
  platform::PointerListener listener;

  FrameSize frame_size() const override { return size; }
  // Only counted, not added to `calls`, so a test can expect an empty call log and a keyframe
  // together.
  void request_keyframe() override {
    std::lock_guard g(m_);
    ++keyframes;
  }
  void boost() override {}
  Result<void> set_bitrate(std::uint32_t bps) override {
    // take() has released the mutex by the time report() locks it. Calling one inside the other
    // would lock a non-recursive mutex twice.
    bool ok = take(bitrate_answers, true, "set_bitrate " + std::to_string(bps));
    if (!ok) return fail("the encoder refused");
    report(std::nullopt, bps);
    return {};
  }
  ChangeOutcome set_bitrate_in_place(std::uint32_t bps) override {
    auto out = take(in_place_answers, applied(), "set_bitrate_in_place " + std::to_string(bps));
    if (out.kind == ChangeOutcome::kApplied) report(std::nullopt, bps);
    return out;
  }
  ChangeOutcome set_bitrate_or_rebuild(std::uint32_t bps) override {
    auto out = take(rebuild_answers, applied(), "set_bitrate_or_rebuild " + std::to_string(bps));
    if (out.kind == ChangeOutcome::kApplied) report(std::nullopt, bps);
    return out;
  }
  ChangeOutcome set_frame_rate(std::uint32_t fps) override {
    auto out = take(frame_rate_answers, applied(), "set_frame_rate " + std::to_string(fps));
    // An empty argument leaves that rate alone: here the reported bitrate stays.
    if (out.kind == ChangeOutcome::kApplied) report(fps, std::nullopt);
    return out;
  }
  bool supports_rate_changes() const override { return true; }
  ChangeOutcome set_rate(std::uint32_t fps, std::uint32_t bps) override {
    auto out = take(rate_answers, applied(),
                    "set_rate " + std::to_string(fps) + " " + std::to_string(bps));
    if (out.kind == ChangeOutcome::kApplied) report(fps, bps);
    return out;
  }
  std::optional<std::uint32_t> bitrate() const override {
    std::lock_guard g(m_);
    return reported_bps;
  }
  std::optional<std::uint32_t> frame_rate() const override {
    std::lock_guard g(m_);
    return reported_fps;
  }
  std::optional<std::string> encoder_name() const override { return "scripted"; }
  std::optional<FrameSize> source_size() const override { return source; }
  bool set_pointer_listener(platform::PointerListener l) override {
    // The listener is kept for a test to call by hand; the false answer says nothing about whether
    // it was stored.
    listener = std::move(l);
    return false;
  }
  bool attach_still_tiles(std::shared_ptr<platform::StillTilesPlanner> state,
                          std::uint64_t generation) override {
    // The request is recorded even if `attach_answer` is false, so a refused attachment can still
    // be inspected.
    attached.emplace_back(std::move(state), generation);
    return attach_answer;
  }
  bool attach_answer = true;
  std::vector<std::pair<std::shared_ptr<platform::StillTilesPlanner>, std::uint64_t>> attached;
  bool size_changed() const override { return resized; }
  std::optional<platform::DesktopRect> desktop_area() const override { return area; }
  bool is_stalled() const override { return stalled; }
  std::optional<std::string> pause_reason() const override { return std::nullopt; }
  std::optional<base::Duration> since_last_image() const override { return std::nullopt; }
  bool wait_stopped(base::Duration) const override { return true; }
  void stop() override {}

  // What the encoder reports after an applied change.
  void report(std::optional<std::uint32_t> fps, std::optional<std::uint32_t> bps) {
    std::lock_guard g(m_);
    if (!track_changes) return;
    if (fps) reported_fps = fps;
    if (bps) reported_bps = bps;
  }

 private:
  template <class T>
  T take(std::deque<T>& answers, T fallback, std::string call) {
    std::lock_guard g(m_);
    // Logged before the answer is chosen, so refused calls appear too and the log keeps the order
    // of the calls.
    calls.push_back(std::move(call));
    // An empty list means the default answer, so a test scripts only the calls that should go
    // differently. With one `false` in bitrate_answers the first call is refused and the second
    // applied.
    if (answers.empty()) return fallback;
    T out = answers.front();
    answers.pop_front();
    return out;
  }
  // Mutable because the const getters for the reported rates lock it as well.
  mutable std::mutex m_;
};

// A session record on a manual clock whose capture changes are scripted: each change answers
// the next entry of `change_answers` (success gives a new ScriptedCapture of `new_size`).
struct MediaFixture {
  // The session gets a pointer to this clock. Declared first, it is destroyed last, after the
  // record and the contexts.
  base::ManualClock clock;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  std::shared_ptr<SessionShared> shared;
  // Not known to the session until run_with or a successful change puts it there. After such a
  // change it points to the new capture, so a test that needs the old one keeps its own pointer.
  std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
  std::deque<Result<FrameSize>> change_answers;
  std::vector<platform::CaptureSettings> changes;  // the settings each change was asked with
  FrameSize new_size{1920, 1080};
  std::vector<std::string> mouse_keys;

  explicit MediaFixture(proto::QualityPreset preset = proto::QualityPreset::balanced()) {
    SessionMediaSetup setup;
    setup.viewer_id = "viewer-7";
    setup.preset = preset;
    setup.clock = &clock;
    setup.blocking_pool = pool.get_executor();
    // The hooks hold `this`, so they may be called only while the fixture exists.
    setup.hooks.mouse_keys_viewer_started = [this](const std::string& v) {
      mouse_keys.push_back("started " + v);
    };
    setup.hooks.mouse_keys_viewer_stopped = [this](const std::string& v) {
      mouse_keys.push_back("stopped " + v);
    };
    setup.apply_capture_change = [this](std::shared_ptr<SessionShared> s,
                                        platform::CaptureSettings settings) {
      return change(std::move(s), settings);
    };
    shared = std::make_shared<SessionShared>(std::move(setup));
  }
  // Joined before the members are destroyed, so no job on the pool can still be using them.
  ~MediaFixture() { pool.join(); }

  // Puts the capture in place as running with `settings`.
  void run_with(platform::CaptureSettings settings) {
    shared->capture.set(capture);
    shared->running_settings.set(settings);
    // Settings are in kbps and the encoder reports bit/s: 4500 becomes 4500000. The reported rates
    // thus agree with the settings from the start.
    capture->reported_bps = settings.bitrate_kbps * 1000;
    capture->reported_fps = settings.fps;
  }

  // Runs a task of the session to its end on the fixture's context.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
      // After an earlier run the context is stopped and would return at once without running the
      // new task.
      io.restart();
      io.run();
      // Also rethrows an exception that left the task, so it fails the test instead of being lost.
      fut.get();
    } else {
      std::optional<T> out;
      // The value comes back through `out`, so T needs no default constructor. The local outlives
      // the task because get() waits for its end.
      auto fut = boost::asio::co_spawn(io, keep(std::move(task), out), boost::asio::use_future);
      io.restart();
      io.run();
      fut.get();
      return std::move(*out);
    }
  }
  // Holds `out` by reference across the wait, so the caller must keep it alive until the task is
  // over.
  template <class T>
  static boost::asio::awaitable<void> keep(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }

 private:
  boost::asio::awaitable<Result<FrameSize>> change(std::shared_ptr<SessionShared> s,
                                                   platform::CaptureSettings settings) {
    // Recorded before the answer is known, so failed attempts count as well.
    changes.push_back(settings);
    // With no scripted answer left, the change succeeds with `new_size`.
    Result<FrameSize> out = new_size;
    if (!change_answers.empty()) {
      out = change_answers.front();
      change_answers.pop_front();
    }
    if (out) {
      // The new capture has an empty call log and no reported rates, and its source is the default
      // 1920 x 1080, whatever the former one had.
      capture = std::make_shared<ScriptedCapture>();
      capture->size = *out;
      s->capture.set(capture);
      s->running_settings.set(settings);
      // Refusals belonged to the former encoder, so a new capture starts with both flags cleared.
      s->bitrate_in_place_refused.store(false);
      s->frame_rate_refused.store(false);
    } else {
      // A failed change leaves the session without a capture or running settings, while the
      // fixture's own `capture` still points to the former one.
      s->capture.set(nullptr);
      s->running_settings.set(std::nullopt);
    }
    co_return out;
  }
};

}  // namespace tq::core::session::testing
