#include "tq-platform/capture/capture.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "tq-base/log.hpp"
#include "tq-platform/capture/capture_cells.hpp"

namespace tq::platform {
namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(1) + std::chrono::nanoseconds(600'000'000);
constexpr auto kStartupLimit = std::chrono::seconds(10);

std::uint32_t at_least_two(std::int64_t v) { return v < 3 ? 2u : static_cast<std::uint32_t>(v); }

std::uint32_t even_side(double v) {
  double c = std::clamp(v, 0.0, 4294967295.0);
  auto t = static_cast<std::uint32_t>(c);
  return t < 3 ? 2u : (t & ~1u);
}

}  // namespace

std::string debug_form(CaptureSource source) {
  return fmt::format("{}({})", source.kind == CaptureSource::kWindow ? "Window" : "Display",
                     source.id);
}

std::string debug_form(const EncoderChange& change) {
  struct Visitor {
    std::string operator()(const EncoderChange::Bitrate& b) const {
      return fmt::format("Bitrate {{ bits_per_second: {}, allow_rebuild: {} }}", b.bits_per_second,
                         b.allow_rebuild);
    }
    std::string operator()(const EncoderChange::FrameRate& f) const {
      return fmt::format("FrameRate({})", f.fps);
    }
    std::string operator()(const EncoderChange::Rate& r) const {
      return fmt::format("Rate {{ fps: {}, bits_per_second: {} }}", r.fps, r.bits_per_second);
    }
  };
  return std::visit(Visitor{}, change.value);
}

std::uint32_t kbps_to_bps(std::uint32_t kbps) {
  std::uint64_t bps = std::uint64_t{kbps} * 1000;
  return bps > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(bps);
}

StreamPlan plan_stream(std::uint32_t source_width, std::uint32_t source_height,
                       const CaptureSettings& s) {
  const std::uint32_t w = at_least_two(source_width), h = at_least_two(source_height);
  const double longest = static_cast<double>(std::max(w, h));
  std::uint32_t target;
  if (s.scale_percent <= 99) {
    std::uint64_t t = std::uint64_t{std::min(s.max_long_side, std::max(source_width, source_height))} *
                      s.scale_percent / 100;
    target = static_cast<std::uint32_t>(std::max<std::uint64_t>(t, 320));
  } else {
    target = s.max_long_side;
  }
  const double scale = longest > target ? target / longest : 1.0;
  StreamPlan plan;
  plan.width = even_side(w * scale);
  plan.height = even_side(h * scale);
  plan.fps = std::clamp(s.fps, 5u, 60u);
  plan.bitrate_bps = kbps_to_bps(s.bitrate_kbps);
  return plan;
}

CaptureHandle::CaptureHandle(std::shared_ptr<CaptureCells> cells, std::uint32_t source_width,
                             std::uint32_t source_height, std::uint32_t start_fps)
    : cells_(std::move(cells)),
      source_width_(source_width),
      source_height_(source_height),
      start_fps_(start_fps) {}

CaptureHandle::~CaptureHandle() {
  stop();
  std::lock_guard lock(cells_->changes.mutex);
  cells_->changes.sender_gone = true;
}

std::pair<std::uint32_t, std::uint32_t> CaptureHandle::frame_size() const {
  return {cells_->current_width.load(), cells_->current_height.load()};
}

void CaptureHandle::request_keyframe() { cells_->keyframe_wanted.store(true); }

void CaptureHandle::boost() { platform::boost(cells_->pace, cells_->clock->now()); }

ChangeOutcome CaptureHandle::send_encoder_change(const EncoderChange& change) {
  auto& ch = cells_->changes;
  if (!cells_->running.load()) return {ChangeOutcome::kFailed, "the capture thread has stopped"};
  auto slot = std::make_shared<AnswerSlot<ChangeAnswer>>();
  {
    std::lock_guard lock(ch.mutex);
    if (ch.receiver_gone) return {ChangeOutcome::kFailed, "the capture thread has stopped"};
    if (ch.item)
      return {ChangeOutcome::kNotYet, "an earlier encoder change is still pending"};
    ch.item.emplace(ChangeItem{change, AnswerSender<ChangeAnswer>(slot)});
  }
  cells_->pace.wake.set();
  std::unique_lock lock(slot->mutex);
  cells_->clock->wait_until(lock, slot->cv, cells_->clock->now() + kAnswerLimit,
                            [&] { return slot->answer.has_value() || slot->sender_gone; });
  if (slot->answer) {
    if (*slot->answer) return {ChangeOutcome::kApplied, ""};
    return {ChangeOutcome::kFailed, slot->answer->error().display()};
  }
  if (slot->sender_gone)
    return {ChangeOutcome::kFailed, "the capture thread stopped before applying the change"};
  return {ChangeOutcome::kNotYet,
          fmt::format("the capture thread did not apply {} within {} ms", debug_form(change),
                      std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit).count())};
}

Result<void> CaptureHandle::set_bitrate(std::uint32_t bps) {
  auto out = set_bitrate_or_rebuild(bps);
  if (out.kind == ChangeOutcome::kApplied) return {};
  return fail(out.text);
}

ChangeOutcome CaptureHandle::set_bitrate_in_place(std::uint32_t bps) {
  return send_encoder_change({EncoderChange::Bitrate{std::max(bps, 100'000u), false}});
}

ChangeOutcome CaptureHandle::set_bitrate_or_rebuild(std::uint32_t bps) {
  return send_encoder_change({EncoderChange::Bitrate{std::max(bps, 100'000u), true}});
}

ChangeOutcome CaptureHandle::set_frame_rate(std::uint32_t fps) {
  return send_encoder_change({EncoderChange::FrameRate{std::clamp(fps, 5u, std::max(start_fps_, 5u))}});
}

ChangeOutcome CaptureHandle::set_rate(std::uint32_t fps, std::uint32_t bps) {
  return send_encoder_change(
      {EncoderChange::Rate{std::clamp(fps, 5u, std::max(start_fps_, 5u)), std::max(bps, 100'000u)}});
}

std::optional<std::uint32_t> CaptureHandle::bitrate() const { return cells_->current_bitrate_bps.load(); }
std::optional<std::uint32_t> CaptureHandle::frame_rate() const { return cells_->current_fps.load(); }

std::optional<std::string> CaptureHandle::encoder_name() const {
  std::lock_guard lock(cells_->encoder_name_mutex);
  return cells_->encoder_name;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> CaptureHandle::source_size() const {
  return std::pair{source_width_, source_height_};
}

bool CaptureHandle::set_pointer_listener(PointerListener listener) {
  auto fresh = std::make_shared<const PointerListener>(std::move(listener));
  std::shared_ptr<const PointerListener> old;
  {
    std::lock_guard lock(cells_->listener_mutex);
    old = std::move(cells_->pointer_listener);
    cells_->pointer_listener = std::move(fresh);
    cells_->new_listener = true;
  }
  return false;  // `old` is released here, outside the lock
}

bool CaptureHandle::attach_still_tiles(std::shared_ptr<StillTilesPlanner> state,
                                       std::uint64_t generation) {
  std::optional<std::pair<std::shared_ptr<StillTilesPlanner>, std::uint64_t>> old;
  {
    std::lock_guard lock(cells_->still_tiles_mutex);
    old = std::move(cells_->still_tiles);
    cells_->still_tiles = std::pair{std::move(state), generation};
  }
  return true;
}

bool CaptureHandle::size_changed() const { return cells_->size_changed.load(); }

std::optional<DesktopRect> CaptureHandle::desktop_area() const {
  std::lock_guard lock(cells_->desktop_area_mutex);
  return cells_->desktop_area;
}

bool CaptureHandle::is_stalled() const {
  const std::uint64_t e = cells_->ms_since_epoch();
  const std::uint64_t progress = cells_->last_progress_ms.load();
  const std::uint64_t heartbeat = cells_->heartbeat_ms.load();
  const std::uint64_t a = (e > progress ? e - progress : 0) / 1000;
  const std::uint64_t b = (e > heartbeat ? e - heartbeat : 0) / 1000;
  bool paused;
  {
    std::lock_guard lock(cells_->pause_mutex);
    paused = cells_->pause_reason.has_value();
  }
  if (!paused && cells_->has_image.load() && b < 6) return a >= 6;
  return b >= 6;
}

std::optional<std::string> CaptureHandle::pause_reason() const {
  std::lock_guard lock(cells_->pause_mutex);
  return cells_->pause_reason;
}

std::optional<base::Duration> CaptureHandle::since_last_image() const {
  const std::uint64_t last = cells_->last_image_ms.load();
  if (last == UINT64_MAX) return std::nullopt;
  if (pause_reason()) return std::nullopt;
  const std::uint64_t e = cells_->ms_since_epoch();
  if (e < last) return std::nullopt;
  return std::chrono::milliseconds(e - last);
}

bool CaptureHandle::wait_stopped(base::Duration limit) const {
  std::unique_lock lock(cells_->stopped_mutex);
  if (cells_->stopped || limit <= base::Duration::zero()) return cells_->stopped;
  cells_->clock->wait_until(lock, cells_->stopped_cv, cells_->clock->now() + limit,
                            [&] { return cells_->stopped; });
  return cells_->stopped;
}

void CaptureHandle::stop() {
  cells_->running.store(false);
  cells_->pace.wake.set();
}

Result<std::unique_ptr<CaptureHandle>> start_capture(std::uint32_t kind, std::uint32_t id,
                                                     const CaptureSettings& settings,
                                                     FrameSink sink, CaptureEnvironment env) {
  const CaptureSource source = CaptureSource::from_wire(kind, id);
  if (!env.backend || !env.transforms) return fail("No capture backend");
  std::uint32_t sw = 0, sh = 0;
  std::optional<DesktopRect> area;
  sys::CaptureTarget target;
  if (source.kind == CaptureSource::kWindow) {
    auto rect = env.backend->window_rect(id);
    if (!rect || rect->right - rect->left <= 0 || rect->bottom - rect->top <= 0)
      return fail(fmt::format("Window {} not found", id));
    sw = static_cast<std::uint32_t>(rect->right - rect->left);
    sh = static_cast<std::uint32_t>(rect->bottom - rect->top);
    target.window = true;
    target.window_id = id;
  } else {
    auto entry = sys::choose_display(sys::collect_monitors(env.backend->monitors()), id);
    if (!entry) return fail(fmt::format("Display {} not found", id));
    const auto& r = entry->rect;
    std::int64_t w = std::int64_t{r.right} - r.left, h = std::int64_t{r.bottom} - r.top;
    area = DesktopRect{double(r.left), double(r.top), double(w), double(h)};
    sw = at_least_two(w);
    sh = at_least_two(h);
    target.device_name = entry->device_name;
  }
  const StreamPlan plan = plan_stream(sw, sh, settings);
  base::Clock& clock = *env.clock;
  auto cells = std::make_shared<CaptureCells>(clock, clock.now());
  cells->current_bitrate_bps = plan.bitrate_bps;
  cells->current_fps = plan.fps;
  cells->current_width = plan.width;
  cells->current_height = plan.height;
  cells->desktop_area = area;
  auto startup = std::make_shared<AnswerSlot<Result<void>>>();

  CaptureThreadArgs args{cells,        AnswerSender<Result<void>>(startup),
                         source,       std::move(sink),
                         target,       area,
                         plan.width,   plan.height,
                         plan.fps,     settings.bitrate_kbps,
                         sw,           sh,
                         std::move(env)};
  const std::string name = "quorvane-capture-" + debug_form(source);
  try {
    std::thread thread([name, a = std::move(args)]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      base::logger("tq_platform::x11::sched")->debug("Thread {} runs", name);
      run_capture_loop(std::move(a));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("Failed to spawn capture thread: {} (os error {})", e.what(),
                            e.code().value()));
  }
  std::unique_lock lock(startup->mutex);
  clock.wait_until(lock, startup->cv, clock.now() + kStartupLimit,
                   [&] { return startup->answer.has_value() || startup->sender_gone; });
  if (startup->answer && *startup->answer) {
    base::logger("tq_platform::x11")
        ->info("Screen capture streaming {} at {}x{} @ {} FPS, {} kbps", debug_form(source),
               plan.width, plan.height, plan.fps, settings.bitrate_kbps);
    return std::make_unique<CaptureHandle>(cells, sw, sh, plan.fps);
  }
  cells->running.store(false);
  if (startup->answer) return fail(startup->answer->error().display());
  return fail("Timed out initialising screen capture");
}

}  // namespace tq::platform
