// The session's media state: the record's construction, its accessors, quality changes, the
// in-place bitrate change, the tile budget, the Mouse Keys arrangement and control messages.

#include <algorithm>
#include <cmath>
#include <limits>

#include "tq-base/log.hpp"
#include "tq-core/async/blocking.hpp"
#include "tq-core/session/session_shared.hpp"

namespace tq::core::session {

namespace {

auto log() { return base::logger("tq_core::session"); }

std::uint32_t round_sat(double v) {
  const double r = std::round(v);
  // Written as a negation so that NaN gives 0 as well; converting NaN or an out-of-range double to
  // an integer is undefined.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Copies the pointer under the lock, so the caller can use the capture without holding it and the
// object stays alive meanwhile.
std::shared_ptr<SessionCapture> current_capture(SessionShared& shared) {
  return *shared.capture.lock();
}

}  // namespace

platform::CaptureSettings settings_for_preset(const proto::QualityPreset& p) {
  using K = proto::QualityPreset::Kind;
  switch (p.kind) {
    case K::kSpeed:
      return {1280, 100, 60, 2500};
    case K::kBalanced:
      return {1920, 100, 60, 4500};
    case K::kQuality:
      return {2560, 100, 30, 8000};
    case K::kCustom:
      break;
  }
  // Only custom values are clamped: 200 fps with 100 kbps becomes 60 fps with 300 kbps.
  return {1920, 100, std::clamp(p.target_fps, 5u, 60u), std::clamp(p.bitrate_kbps, 300u, 20000u)};
}

SessionShared::SessionShared(SessionMediaSetup setup)
    : viewer_id(std::move(setup.viewer_id)),
      hooks(std::move(setup.hooks)),
      apply_capture_change(std::move(setup.apply_capture_change)),
      clock(setup.clock),
      blocking_pool(std::move(setup.blocking_pool)),
      quality_preset(setup.preset),
      rate_controller(std::in_place, settings_for_preset(setup.preset).bitrate_kbps,
                      settings_for_preset(setup.preset).fps),
      source(setup.source),
      is_desktop(setup.is_desktop),
      code_proven(setup.code_proven) {}

// Plans from the preset alone, so a scale chosen by the adaptive ladder does not show in the
// result. While the capture has no source size yet, its current frame size stands in; without a
// capture there is no answer.
std::optional<FrameSize> expected_stream_size(SessionShared& shared) {
  auto handle = current_capture(shared);
  if (!handle) return std::nullopt;
  const auto source = handle->source_size();
  if (!source) return handle->frame_size();
  const auto plan = platform::plan_stream(source->first, source->second, preset_settings(shared));
  return FrameSize{plan.width, plan.height};
}

FrameSize encoder_frame_size(SessionShared& shared) {
  auto guard = shared.capture.lock();
  if (!*guard) return {0, 0};
  return (*guard)->frame_size();
}

// A running capture's own area wins over the stored one. The capture lock is released before the
// stored area is read.
std::optional<platform::DesktopRect> current_desktop_area(SessionShared& shared) {
  {
    auto guard = shared.capture.lock();
    if (*guard)
      if (auto area = (*guard)->desktop_area()) return area;
  }
  return shared.desktop_area.read();
}

bool install_pointer_listener(SessionShared& shared, SessionCapture& capture) {
  if (!shared.cursor_forwarding.load()) return false;
  // The cell's copies share one state, so the listener needs no reference to the record.
  return capture.set_pointer_listener(
      [cell = shared.pointer_updates](const platform::PointerUpdate& update) mutable {
        cell.set(update);
      });
}

platform::CaptureSettings preset_settings(SessionShared& shared) {
  return settings_for_preset(shared.quality_preset.get());
}

// With adaptation off, the preset goes through unchanged. Otherwise the ladder's rung sets the
// scale, and the frame rate is the lowest of the preset's, the controller's and the rung's.
platform::CaptureSettings wanted_settings(SessionShared& shared) {
  auto w = preset_settings(shared);
  if (!shared.adaptive.load()) return w;
  auto rc = shared.rate_controller.lock();
  const auto& rung = rc->ladder[rc->rung];
  const std::uint32_t preset_fps = w.fps, preset_bitrate = w.bitrate_kbps;
  w.scale_percent = rung.scale_percent;
  w.fps = std::min({preset_fps, rc->chosen_fps, rung.fps});
  const std::uint32_t ceiling = round_sat(rc->rate_ceiling());
  // The ceiling can lift the limit above the preset but not lower it. With a preset of 4500 and a
  // target of 5200, a ceiling of 6000 gives 5200 and a ceiling of 3000 gives 4500.
  w.bitrate_kbps = std::min(round_sat(rc->target_kbps), std::max(preset_bitrate, ceiling));
  if (w.bitrate_kbps == 0) w.bitrate_kbps = 1;
  return w;
}

// Prefers the controller's base round trip and falls back to the measured one; with neither, the
// path counts as restricted. A round trip of exactly 15 does not restrict.
std::uint64_t lossless_budget_bps(SessionShared& shared, std::optional<std::uint32_t> measured) {
  std::optional<std::uint32_t> base;
  bool constrained, relayed;
  {
    // Released before wanted_settings is called below, since that locks the controller itself.
    auto rc = shared.rate_controller.lock();
    base = rc->base_rtt();
    constrained = rc->constrained;
    relayed = rc->relayed;
  }
  std::optional<std::uint32_t> running;
  if (auto r = shared.running_settings.get()) running = r->bitrate_kbps;
  const std::uint64_t kbps = running ? *running : wanted_settings(shared).bitrate_kbps;
  const auto r = base ? base : measured;
  const bool restricted = !r || *r > 15 || constrained || relayed;
  // A restricted path gets a quarter of the bitrate: 4500 kbps gives 1,125,000 bps, and below 2000
  // kbps nothing.
  if (restricted) return kbps < 2000 ? 0 : kbps * 250;
  // An open path gets twice the bitrate: 4500 kbps gives 9,000,000 bps, and the cap is reached at
  // 20,000 kbps.
  return std::min<std::uint64_t>(kbps * 2000, 40'000'000);
}

// Works out the wished state afresh and calls a hook only when it differs from the recorded one,
// so repeated calls are harmless. It has to be called after a change to the desktop flag, the
// proven code, the stop request or the rights for the change to take effect.
void sync_mouse_keys(SessionShared& shared) {
  const bool wish = shared.is_desktop.load() && shared.code_proven.load() &&
                    !shared.stop_requested.load() &&
                    shared.permissions.with_read([](const auto& p) { return p.keyboard_mouse; });
  // Held through the hook, so hooks run one at a time and in the order in which the recorded state
  // changed.
  auto arranged = shared.mouse_keys_arranged.lock();
  if (*arranged == wish) return;
  *arranged = wish;
  const auto& hook =
      wish ? shared.hooks.mouse_keys_viewer_started : shared.hooks.mouse_keys_viewer_stopped;
  if (hook) hook(shared.viewer_id);
}

bool encoder_matches_wanted(SessionShared& shared, const platform::CaptureSettings& wanted) {
  std::shared_ptr<SessionCapture> handle;
  std::optional<platform::CaptureSettings> running;
  {
    auto cap = shared.capture.lock();
    handle = *cap;
    running = shared.running_settings.get();
  }
  // With no running settings there is no encoder to differ, so this counts as a match.
  if (!running) return true;
  std::optional<FrameSize> source;
  if (handle) source = handle->source_size();
  return rate_control::encoder_matches_wanted(running, wanted, source);
}

boost::asio::awaitable<void> send_control_message(std::shared_ptr<SessionShared> shared,
                                                  proto::ControlMessage message) {
  auto channel = shared->control_channel.get();
  // Without an open channel, or when the message cannot be turned into JSON, it is dropped without
  // a word to the caller.
  if (!channel) co_return;
  auto text = proto::control_message_to_json(message);
  if (!text) co_return;
  auto sending = channel->send_text(std::move(*text));
  auto sent = co_await std::move(sending);
  (void)sent;  // a failed send is dropped; the session goes on
}

// Returns true when nothing changed: the same preset as before and no flip of the adaptive switch.
// An empty `adaptive` leaves the switch as it is.
bool apply_quality_change(SessionShared& shared, const proto::QualityPreset& preset,
                          std::optional<bool> adaptive) {
  bool same;
  {
    auto stored = shared.quality_preset.lock();
    same = *stored == preset;
    *stored = preset;
  }
  const auto start = settings_for_preset(preset);
  // Computed before the controller is locked and after the preset's lock is released, because it
  // takes the capture lock and reads the stored preset itself.
  const auto size = expected_stream_size(shared);
  auto rc = shared.rate_controller.lock();
  if (size) rc->set_frame_size(size->first, size->second);
  // Choosing the same rates again skips the retune, so the controller keeps its present state.
  if (double(start.bitrate_kbps) != rc->max_kbps || start.fps != rc->fps)
    rc->retune(start.bitrate_kbps, start.fps);
  if (adaptive) {
    const bool before = shared.adaptive.exchange(*adaptive);
    if (before != *adaptive) {
      const auto& old = *rc;
      // Starts from the controller as retuned above. `old` refers to the object that is
      // overwritten below, so whatever is to survive must be copied into `fresh` first.
      rate_control::RateController fresh(round_sat(old.max_kbps), old.fps);
      // The path's round trip is the path's, not the controller's: keep what was learned.
      fresh.rtt_samples = old.rtt_samples;
      fresh.stats_rtt = old.stats_rtt;
      fresh.width = old.width;
      fresh.height = old.height;
      fresh.relayed = old.relayed;
      fresh.chosen_fps = fresh.ladder_rung();
      fresh.reason = rate_control::RateReason::kPreset;
      *rc = fresh;
      log()->info("Adaptive quality for {} {}", shared.viewer_id, *adaptive ? "on" : "off");
      same = false;
    }
  }
  return same;
}

boost::asio::awaitable<Result<FrameSize>> change_bitrate_in_place(
    std::shared_ptr<SessionShared> shared, bool keyframe) {
  // Held to the end, across the waits and a restart, so that another change taking this lock
  // cannot interleave. The wanted settings are read only once it is held.
  auto hold = co_await shared->capture_lock.lock();
  const auto w = wanted_settings(*shared);
  std::shared_ptr<SessionCapture> candidate;
  platform::CaptureSettings r{};
  {
    auto cap = shared->capture.lock();
    auto running = shared->running_settings.get();
    if (*cap && running) {
      r = *running;
      const auto s = (*cap)->source_size();
      // Compared after clamping, so 60 and 75 fps count as the same rate and do not force a
      // restart.
      const bool fps_same = std::clamp(r.fps, 5u, 60u) == std::clamp(w.fps, 5u, 60u);
      if (fps_same && rate_control::same_stream_size(r, w, s)) {
        if (r.bitrate_kbps == w.bitrate_kbps) {
          if (keyframe) (*cap)->request_keyframe();
          co_return (*cap)->frame_size();
        }
        // Only the bitrate differs, so the stream can go on; any other difference leaves the
        // candidate empty and leads to the restart below.
        candidate = *cap;
      }
    }
  }
  if (candidate) {
    const std::uint32_t bps = platform::kbps_to_bps(w.bitrate_kbps);
    // Every argument is a named value before the wait: g++ 12 mishandles temporaries that live
    // across a co_await.
    std::function<Result<void>()> job = [candidate, bps] { return candidate->set_bitrate(bps); };
    auto pending = async::run_blocking<Result<void>>(shared->blocking_pool, std::move(job),
                                                     "the bitrate change");
    auto answer = co_await std::move(pending);
    // Two failures meet here: the job itself not completing, and set_bitrate refusing. Either one
    // falls through to a restart.
    std::optional<std::string> refusal;
    if (!answer)
      refusal = answer.error().display();
    else if (!*answer)
      refusal = answer->error().display();
    if (!refusal) {
      // The capture may have gone or been replaced during the wait. The lock stays held while the
      // running settings are written, so the new bitrate is not recorded against another stream.
      auto cap = shared->capture.lock();
      if (*cap != candidate) co_return fail("the stream stopped while its bitrate was changing");
      log()->info("Bitrate for {} changed in place: {} -> {} kbps", shared->viewer_id,
                  r.bitrate_kbps, w.bitrate_kbps);
      {
        auto rs = shared->running_settings.lock();
        r.bitrate_kbps = w.bitrate_kbps;
        *rs = r;
      }
      shared->bitrate_in_place_refused.store(false);
      co_return candidate->frame_size();
    }
    log()->warn("Changing the bitrate in place failed ({}); restarting the stream", *refusal);
  }
  if (!shared->apply_capture_change) co_return fail("no capture can be started");
  // Read again, because the controller or the preset may have moved on while the in-place attempt
  // was waiting.
  auto settings = wanted_settings(*shared);
  auto change = shared->apply_capture_change(shared, settings);
  auto changed = co_await std::move(change);
  co_return changed;
}

}  // namespace tq::core::session
