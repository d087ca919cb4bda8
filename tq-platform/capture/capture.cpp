/*
 * Plans a capture, starts its thread, and implements the handle that steers it. plan_capture looks
 * up the source and fixes sizes and rates; start_capture moves the result into a detached thread
 * running the CaptureLoop and waits for its startup answer. From then on handle and loop meet only
 * in the CaptureShared they both own: most commands go through its mailbox, and state comes back
 * as snapshots of its status. Encoder changes also wait for an answer, while other commands are
 * posted without one.
 */
#include "tq-platform/capture/capture.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "tq-base/log.hpp"
#include "tq-platform/capture/capture_loop.hpp"

namespace tq::platform {
namespace {

// 1.6 s in total, which the timeout text in send_encoder_change prints as 1600 ms.
constexpr auto kAnswerLimit = std::chrono::seconds(1) + std::chrono::nanoseconds(600'000'000);
constexpr auto kStartupLimit = std::chrono::seconds(10);

// Zero, negative and tiny sizes all become 2, so later divisions never see a zero side. Odd values
// from 3 up stay odd here; even_side rounds the encoded size.
std::uint32_t at_least_two(std::int64_t v) { return v < 3 ? 2u : static_cast<std::uint32_t>(v); }

// Clamped before the cast because converting a double outside the target's range is undefined. The
// fraction is dropped and the low bit cleared, so 1079.7 gives 1078, and anything below 3 gives 2.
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

// The visitor needs one overload for each alternative of the variant; a new alternative without
// one does not compile.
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

// Multiplied in 64 bits so that the overflow can be seen: 4294967 kbit/s still fits, and from
// 4294968 the result stays at the maximum.
std::uint32_t kbps_to_bps(std::uint32_t kbps) {
  std::uint64_t bps = std::uint64_t{kbps} * 1000;
  return bps > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(bps);
}

// Shrinks the picture to fit the target long side and never enlarges it. With a 1920 limit,
// 2560x1440 at 100 percent is scaled by 0.75 to 1920x1080; at 50 percent the target is 960 and the
// result 960x540.
StreamPlan plan_stream(std::uint32_t source_width, std::uint32_t source_height,
                       const CaptureSettings& s) {
  const std::uint32_t w = at_least_two(source_width), h = at_least_two(source_height);
  const double longest = static_cast<double>(std::max(w, h));
  std::uint32_t target;
  // The percentage applies to the long side after the limit, with a floor of 320: 10 percent of
  // 1920 would be 192 and becomes 320. From 100 percent up, only the limit counts.
  if (s.scale_percent <= 99) {
    std::uint64_t t =
        std::uint64_t{std::min(s.max_long_side, std::max(source_width, source_height))} *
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

CaptureHandle::CaptureHandle(std::shared_ptr<CaptureShared> shared, std::uint32_t source_width,
                             std::uint32_t source_height, std::uint32_t start_fps)
    : shared_(std::move(shared)),
      source_width_(source_width),
      source_height_(source_height),
      start_fps_(start_fps) {}

// Only posts the stop and does not join the thread, which owns a share of the common state and can
// finish after the handle is gone.
CaptureHandle::~CaptureHandle() { stop(); }

// One snapshot supplies both sides, so a size change in between cannot mix an old width with a new
// height.
std::pair<std::uint32_t, std::uint32_t> CaptureHandle::frame_size() const {
  const auto s = shared_->status.read();
  return {s.width, s.height};
}

void CaptureHandle::request_keyframe() { (void)shared_->mailbox.post(CaptureCommand::Keyframe{}); }

// Acts on the shared pace directly instead of going through the mailbox. The qualifier is needed
// because the member hides the free function of the same name.
void CaptureHandle::boost() { platform::boost(shared_->pace, shared_->clock->now()); }

// Posts the change and turns what happens into one outcome: the mailbox's refusal, the loop's
// answer, a thread that ended without answering, or no answer in time. kNotYet says only that the
// answer is outstanding, not that the change was rejected.
ChangeOutcome CaptureHandle::send_encoder_change(const EncoderChange& change) {
  auto posted = shared_->mailbox.post(CaptureCommand::Change{change});
  if (!posted.answer) return posted.refusal;
  base::Clock& clock = *shared_->clock;
  // The wait does not say why it ended, so the answer, the lost sender and the timeout are told
  // apart below. The answer is looked at first, so one that has arrived counts even if the sender
  // is gone.
  posted.answer->wait_until(clock, clock.now() + kAnswerLimit);
  if (auto answer = posted.answer->peek()) {
    if (*answer) return {ChangeOutcome::kApplied, ""};
    return {ChangeOutcome::kFailed, answer->error().display()};
  }
  if (std::lock_guard lock(posted.answer->mutex); posted.answer->sender_gone)
    return {ChangeOutcome::kFailed, "the capture thread stopped before applying the change"};
  return {ChangeOutcome::kNotYet,
          fmt::format("the capture thread did not apply {} within {} ms", debug_form(change),
                      std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit).count())};
}

// Folds the outcomes into success or failure; a change not yet applied counts as a failure and
// keeps its text.
Result<void> CaptureHandle::set_bitrate(std::uint32_t bps) {
  auto out = set_bitrate_or_rebuild(bps);
  if (out.kind == ChangeOutcome::kApplied) return {};
  return fail(out.text);
}

// Rates below 100000 bit/s are raised to that. The false flag withholds permission to rebuild the
// encoder.
ChangeOutcome CaptureHandle::set_bitrate_in_place(std::uint32_t bps) {
  return send_encoder_change({EncoderChange::Bitrate{std::max(bps, 100'000u), false}});
}

ChangeOutcome CaptureHandle::set_bitrate_or_rebuild(std::uint32_t bps) {
  return send_encoder_change({EncoderChange::Bitrate{std::max(bps, 100'000u), true}});
}

// The rate cannot exceed the one the capture started with: after a start at 30, 60 becomes 30 and
// 2 becomes 5. The upper bound is itself kept at 5 or more because std::clamp is undefined when
// its bounds are reversed.
ChangeOutcome CaptureHandle::set_frame_rate(std::uint32_t fps) {
  return send_encoder_change(
      {EncoderChange::FrameRate{std::clamp(fps, 5u, std::max(start_fps_, 5u))}});
}

// Both values travel in one command and share one answer, with the same limits as the separate
// calls.
ChangeOutcome CaptureHandle::set_rate(std::uint32_t fps, std::uint32_t bps) {
  return send_encoder_change({EncoderChange::Rate{std::clamp(fps, 5u, std::max(start_fps_, 5u)),
                                                  std::max(bps, 100'000u)}});
}

std::optional<std::uint32_t> CaptureHandle::bitrate() const {
  return shared_->status.read().bitrate_bps;
}
std::optional<std::uint32_t> CaptureHandle::frame_rate() const {
  return shared_->status.read().fps;
}
std::optional<std::string> CaptureHandle::encoder_name() const {
  return shared_->status.read().encoder_name;
}

// The size measured at the start, not updated from the loop's status.
std::optional<std::pair<std::uint32_t, std::uint32_t>> CaptureHandle::source_size() const {
  return std::pair{source_width_, source_height_};
}

bool CaptureHandle::set_pointer_listener(PointerListener listener) {
  (void)shared_->mailbox.post(CaptureCommand::Listener{std::move(listener)});
  return false;
}

bool CaptureHandle::attach_still_tiles(std::shared_ptr<StillTilesPlanner> state,
                                       std::uint64_t generation) {
  (void)shared_->mailbox.post(CaptureCommand::StillTiles{std::move(state), generation});
  return true;
}

bool CaptureHandle::size_changed() const { return shared_->status.read().size_changed; }

std::optional<DesktopRect> CaptureHandle::desktop_area() const {
  return shared_->status.read().desktop_area;
}

// A loop that is unpaused, has an image and shows a recent heartbeat is judged by its progress;
// otherwise only the heartbeat counts. With a heartbeat 1 s old and progress 7 s old it is
// stalled, but not while paused. Ages are cut to whole seconds, so 5999 ms is still fine, and a
// stamp ahead of the clock reading counts as age 0 instead of wrapping.
bool CaptureHandle::is_stalled() const {
  const auto s = shared_->status.read();
  const std::uint64_t e = ms_since(shared_->epoch, shared_->clock->now());
  const std::uint64_t a = (e > s.last_progress_ms ? e - s.last_progress_ms : 0) / 1000;
  const std::uint64_t b = (e > s.heartbeat_ms ? e - s.heartbeat_ms : 0) / 1000;
  if (!s.pause_reason && s.has_image && b < 6) return a >= 6;
  return b >= 6;
}

std::optional<std::string> CaptureHandle::pause_reason() const {
  return shared_->status.read().pause_reason;
}

// Gives nothing before the first image, during a pause, or when the stamp lies ahead of the clock
// reading, where the unsigned subtraction would wrap.
std::optional<base::Duration> CaptureHandle::since_last_image() const {
  const auto s = shared_->status.read();
  if (s.last_image_ms == UINT64_MAX || s.pause_reason) return std::nullopt;
  const std::uint64_t e = ms_since(shared_->epoch, shared_->clock->now());
  if (e < s.last_image_ms) return std::nullopt;
  return std::chrono::milliseconds(e - s.last_image_ms);
}

bool CaptureHandle::wait_stopped(base::Duration limit) const {
  return shared_->status.wait_stopped(*shared_->clock, limit);
}

CaptureStatus CaptureHandle::status() const { return shared_->status.read(); }

bool CaptureHandle::wait_for_status(base::Duration limit,
                                    const std::function<bool(const CaptureStatus&)>& pred) const {
  return shared_->status.wait_for(*shared_->clock, limit, pred);
}

void CaptureHandle::stop() { (void)shared_->mailbox.post(CaptureCommand::Stop{}); }

// Resolves the source to a target and a size without starting anything. A window whose rectangle
// is empty or inverted is reported as not found. Only a display gets a desktop area.
Result<CaptureLoopArgs> plan_capture(CaptureSource source, const CaptureSettings& settings,
                                     FrameSink sink, CaptureEnvironment env) {
  if (!env.backend || !env.transforms) return fail("No capture backend");
  std::uint32_t sw = 0, sh = 0;
  std::optional<DesktopRect> area;
  sys::CaptureTarget target;
  if (source.kind == CaptureSource::kWindow) {
    auto rect = env.backend->window_rect(source.id);
    if (!rect || rect->right - rect->left <= 0 || rect->bottom - rect->top <= 0)
      return fail(fmt::format("Window {} not found", source.id));
    sw = static_cast<std::uint32_t>(rect->right - rect->left);
    sh = static_cast<std::uint32_t>(rect->bottom - rect->top);
    target.window = true;
    target.window_id = source.id;
  } else {
    auto entry = sys::choose_display(sys::collect_monitors(env.backend->monitors()), source.id);
    if (!entry) return fail(fmt::format("Display {} not found", source.id));
    const auto& r = entry->rect;
    // Widened before subtracting so that edges far apart cannot overflow.
    std::int64_t w = std::int64_t{r.right} - r.left, h = std::int64_t{r.bottom} - r.top;
    area = DesktopRect{double(r.left), double(r.top), double(w), double(h)};
    sw = at_least_two(w);
    sh = at_least_two(h);
    target.device_name = entry->device_name;
  }
  const StreamPlan plan = plan_stream(sw, sh, settings);
  return CaptureLoopArgs{source,
                         target,
                         area,
                         plan.width,
                         plan.height,
                         plan.fps,
                         settings.bitrate_kbps,
                         sw,
                         sh,
                         std::move(sink),
                         std::move(env)};
}

Result<std::unique_ptr<CaptureHandle>> start_capture(CaptureSource source,
                                                     const CaptureSettings& settings,
                                                     FrameSink sink, CaptureEnvironment env) {
  auto planned = plan_capture(source, settings, std::move(sink), std::move(env));
  if (!planned) return Unexpected(planned.error());
  CaptureLoopArgs args = std::move(*planned);
  // Copied out now, like the plan below, because `args` is moved into the thread.
  const std::uint32_t sw = args.source_width, sh = args.source_height;
  const StreamPlan plan{args.width, args.height, args.fps, kbps_to_bps(args.bitrate_kbps)};
  base::Clock& clock = *args.env.clock;
  auto shared = std::make_shared<CaptureShared>(clock, clock.now(), first_capture_status(args));
  auto startup = std::make_shared<AnswerSlot<Result<void>>>();
  const std::string name = "quorvane-capture-" + debug_form(source);
  try {
    std::thread thread([name, shared, startup, args = std::move(args)]() mutable {
      // Linux refuses thread names longer than 15 characters, so the name is cut; the log line has
      // it in full.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      base::logger("tq_platform::sched")->debug("Thread {} runs", name);
      // The loop, its sink and its source are released on this thread when it ends.
      CaptureLoop loop(std::move(args), shared);
      run_capture_thread(loop, *shared, AnswerSender<Result<void>>(startup));
    });
    // Nothing joins this thread; its end is seen through the status, as wait_stopped does.
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("Failed to spawn capture thread: {} (os error {})", e.what(),
                            e.code().value()));
  }
  // Returns on the loop's first answer or at the limit, so a missing answer below means a timeout.
  startup->wait_until(clock, clock.now() + kStartupLimit);
  auto answer = startup->peek();
  if (answer && *answer) {
    base::logger("tq_platform::capture")
        ->info("Screen capture streaming {} at {}x{} @ {} FPS, {} kbps", debug_form(source),
               plan.width, plan.height, plan.fps, settings.bitrate_kbps);
    return std::make_unique<CaptureHandle>(shared, sw, sh, plan.fps);
  }
  (void)shared->mailbox.post(CaptureCommand::Stop{});
  // The stop was posted first because no handle will exist to end the thread later. An answer here
  // carries the startup error.
  if (answer) return fail(answer->error().display());
  return fail("Timed out initialising screen capture");
}

}  // namespace tq::platform
