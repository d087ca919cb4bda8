// The body of a capture thread: open the source and the encoder, answer start_capture, then
// one pass per frame interval until the capture is stopped.

#include <fmt/format.h>
#include <sys/prctl.h>

#include <algorithm>

#include "tq-base/log.hpp"
#include "tq-platform/capture/capture_cells.hpp"
#include "tq-platform/capture/capture_recovery.hpp"
#include "tq-platform/encode/encoder_control.hpp"
#include "tq-platform/sys/scheduling.hpp"

namespace tq::platform {
namespace {

auto log() { return base::logger("tq_platform::x11"); }

// Whether the pointer is shown over the captured area, and where.
struct PointerState {
  bool visible = false;
  bool embedded = false;
  bool arrow = false;
  std::int32_t x = 0, y = 0;
  bool operator==(const PointerState&) const = default;
};

class CaptureLoop {
 public:
  explicit CaptureLoop(CaptureThreadArgs a)
      : a_(std::move(a)),
        cells_(a_.cells),
        clock_(*cells_->clock),
        text_(debug_form(a_.source)),
        ctl_(cells_, a_.env, a_.sink, refine_, a_.width, a_.height, a_.fps, a_.bitrate_kbps),
        arrow_image_(std::make_shared<const PointerImage>(named_pointer_image("default"))) {}

  void run() {
    if (!start()) {
      end();
      return;
    }
    base::logger("tq_platform::x11::mouse_keys")
        ->info("Pointer as the stream of {} starts: {}", text_,
               a_.env.mouse_present() ? "a mouse" : "no mouse");
    raise_thread_priority("capture");
    // Passes start within a fraction of a millisecond of their target.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    enter_streaming_scope();
    nv12_.assign(nv12_size(ctl_.width(), ctl_.height()), 0);
    while (cells_->running.load()) pass();
    log()->info("Capture thread for {} stopped after {} frames", text_, ctl_.completed_steps());
    last_sent_.reset();
    leave_streaming_scope();
    ctl_.release();
    end();
  }

 private:
  bool start() {
    auto opened = a_.env.backend->open(a_.target);
    if (opened) {
      source_ = std::move(*opened);
    } else if (a_.target.window) {
      a_.startup_answer.send(fail(opened.error().display()));
      return false;
    } else {
      pause(opened.error().display());
    }
    if (auto r = ctl_.start(); !r) {
      a_.startup_answer.send(fail(r.error().display()));
      return false;
    }
    store_encoder_name();
    a_.startup_answer.send({});
    return true;
  }

  // Every way out: close the source, say stopped, refuse what is still queued.
  void end() {
    source_.reset();
    cells_->signal_stopped();
    std::optional<ChangeItem> dropped;
    {
      std::lock_guard lock(cells_->changes.mutex);
      cells_->changes.receiver_gone = true;
      dropped = std::move(cells_->changes.item);
      cells_->changes.item.reset();
    }
  }

  void pause(const std::string& reason) {
    if (auto line = note_capture_pause(pause_, text_, reason, clock_.now()))
      log()->warn("{}", *line);
    cells_->set_pause_reason(reason);
  }

  void store_encoder_name() {
    if (!ctl_.encoder() || ctl_.encoder()->name() == stored_name_) return;
    stored_name_ = ctl_.encoder()->name();
    std::lock_guard lock(cells_->encoder_name_mutex);
    cells_->encoder_name = stored_name_;
  }

  void pass() {
    const base::TimePoint start = clock_.now();
    cells_->heartbeat_ms.store(cells_->ms_since_epoch());
    cells_->has_image.store(has_image_);

    if (!source_ && retry_due(pause_, start)) {
      auto opened = a_.env.backend->open(a_.target);
      if (opened) {
        source_ = std::move(*opened);
        if (auto line = recover_from_pause(pause_, text_, clock_.now())) log()->info("{}", *line);
        cells_->set_pause_reason(std::nullopt);
        cells_->last_progress_ms.store(cells_->ms_since_epoch());
        ctl_.note_recovery();
        last_sent_.reset();
      } else {
        pause(opened.error().display());
      }
    }

    std::shared_ptr<const PointerListener> listener;
    {
      std::lock_guard lock(cells_->listener_mutex);
      if (cells_->new_listener) last_sent_.reset();
      cells_->new_listener = false;
      listener = cells_->pointer_listener;
    }
    refine_.full_pace_until = full_pace_deadline(cells_->pace);
    base::Duration wait = ctl_.interval();
    if (has_image_) {
      auto until = next_refine_at(refine_, start, ctl_.interval());
      wait = std::min(wait, until > start ? until - start : base::Duration::zero());
    }
    std::optional<std::pair<std::shared_ptr<StillTilesPlanner>, std::uint64_t>> tiles;
    {
      std::lock_guard lock(cells_->still_tiles_mutex);
      tiles = cells_->still_tiles;
    }

    bool converted = false;
    if (source_) converted = take_picture(wait, listener != nullptr, tiles, start);
    if (source_ && !a_.target.window) check_placement();
    if (listener && source_) evaluate_pointer(*listener);

    refine_.full_pace_until = full_pace_deadline(cells_->pace);
    const base::TimePoint now = clock_.now();
    const bool encode =
        converted || (source_ && has_image_ &&
                      (cells_->keyframe_wanted.load() ||
                       next_refine_at(refine_, now, ctl_.interval()) <= now));
    ctl_.take_change();
    if (encode) ctl_.encode_step(nv12_, converted);
    if (ctl_.pipeline_report(source_ && !a_.target.window)) {
      nv12_.assign(nv12_size(ctl_.width(), ctl_.height()), 0);
      has_image_ = false;
      if (source_ && !a_.target.window) refresh_wanted_ = true;
    }
    store_encoder_name();
    wait_for_next_pass(clock_, cells_->pace, start, ctl_.interval(), last_picture_at_);
  }

  // Takes a picture when there is one to produce; converts it and feeds the planner.
  bool take_picture(base::Duration wait, bool listener,
                    const std::optional<std::pair<std::shared_ptr<StillTilesPlanner>, std::uint64_t>>& tiles,
                    base::TimePoint pass_start) {
    auto got = source_->acquire(std::min(wait, base::Duration(std::chrono::milliseconds(1000))));
    if (got.kind == sys::Acquired::kFailure) {
      source_.reset();
      pause(got.failure);
      return false;
    }
    const base::TimePoint taken = clock_.now();
    const PointerState before = pointer_;
    read_pointer();
    BgraImage& pic = source_->picture();
    if (pic.width == 0 || pic.height == 0) return false;
    const bool new_image = got.kind == sys::Acquired::kNewImage;
    const bool draw = !listener && pointer_.visible && !pointer_.embedded;
    bool produce;
    if (!draw) produce = new_image || refresh_wanted_ || pointer_drawn_;
    else
      produce = new_image || refresh_wanted_ || !pointer_drawn_ ||
                (pointer_ != before) || (pointer_image_ != drawn_image_);
    if (!produce) return false;

    BgraView view = pic.view();
    if (draw) {
      drawn_ = pic;  // the source's own picture stays clean
      draw_builtin_arrow(drawn_, pointer_.x, pointer_.y);
      view = drawn_.view();
      pointer_drawn_ = true;
      drawn_image_ = pointer_image_;
    } else {
      pointer_drawn_ = false;
    }
    refresh_wanted_ = false;

    const std::uint32_t w = ctl_.width(), h = ctl_.height();
    const auto conv_start = clock_.now();
    Result<void> r;
    if (!tiles || (view.width == w && view.height == h)) {
      r = bgra_to_nv12(view, w, h, nv12_);
      if (r && tiles) plan(*tiles, view);
    } else {
      const std::size_t need = std::size_t{w} * h * 4;
      if (scratch_.size() < need) scratch_.resize(need, 0);
      r = bgra_to_nv12(view, w, h, nv12_, std::span(scratch_).first(need));
      if (r) plan(*tiles, BgraView{std::span(scratch_).first(need), std::uint64_t{w} * 4, w, h});
    }
    if (!r) {
      log()->error("Converting the {}x{} picture failed: {}", view.width, view.height,
                   r.error().display());
      return false;
    }
    ctl_.add_conversion_time(clock_.now() - conv_start);
    cells_->last_image_ms.store(cells_->ms_since_epoch());
    has_image_ = true;
    last_picture_at_ = a_.target.window ? pass_start : taken;
    refine_.changed_at = clock_.now();
    refine_.small_frames = 0;

    if (!a_.target.window && (pic.width != a_.source_width || pic.height != a_.source_height)) {
      if (!cells_->size_changed.exchange(true))
        log()->info("{} is {}x{} now (was {}x{}); the stream starts again at the new size", text_,
                    pic.width, pic.height, a_.source_width, a_.source_height);
    }
    return true;
  }

  static void plan(const std::pair<std::shared_ptr<StillTilesPlanner>, std::uint64_t>& tiles,
                   const BgraView& view) {
    if (view.width < 1 || view.width > 65535 || view.height < 1 || view.height > 65535) return;
    if (!covers(view.bytes.size(), view.stride, view.width, view.height)) return;
    tiles.first->plan_still_tiles(tiles.second, view);
  }

  void read_pointer() {
    const sys::CursorReading r = source_->read_cursor();
    PointerState s;
    if (r.image) pointer_image_ = r.image;
    if (!r.read_ok || !r.inside) {
      s.x = pointer_.x;
      s.y = pointer_.y;
    } else if (r.showing) {
      s = {r.image != nullptr, false, false, r.x, r.y};
    } else if (!a_.env.mouse_present()) {
      s = {true, false, true, r.x, r.y};
    }
    pointer_ = s;
    if (!published_ || s.visible != published_->visible || s.embedded != published_->embedded ||
        s.arrow != published_->arrow) {
      published_ = s;
      std::string state = s.embedded ? "in the picture"
                          : s.arrow  ? "shown as the arrow (X hides it without a mouse)"
                          : s.visible ? "shown"
                                      : "hidden";
      std::string reading = r.read_ok ? fmt::format("{}, {}", r.showing ? "showing" : "hidden",
                                                    r.inside ? "on this screen" : "elsewhere")
                                      : "the pointer could not be read";
      auto line = throttle_new_line(
          throttle_, fmt::format("Pointer {}: {}, {}", state, reading,
                                 a_.env.mouse_present() ? "a mouse" : "no mouse"),
          clock_.now());
      if (line) base::logger("tq_platform::x11::cursor")->info("{}", *line);
    } else if (auto line = throttle_log_line(throttle_, clock_.now())) {
      base::logger("tq_platform::x11::cursor")->info("{}", *line);
    }
  }

  void evaluate_pointer(const PointerListener& listener) {
    const BgraImage& pic = source_->picture();
    PointerUpdate u;
    u.visible = pointer_.visible;
    u.embedded = pointer_.embedded;
    u.image = pointer_.arrow ? arrow_image_ : pointer_image_;
    if (pointer_.visible)
      u.position = std::pair{
          std::clamp(pointer_.x / std::max(double(pic.width), 1.0), 0.0, 1.0),
          std::clamp(pointer_.y / std::max(double(pic.height), 1.0), 0.0, 1.0)};
    if (last_sent_) {
      const auto& l = *last_sent_;
      const bool same_image = (l.image == nullptr) == (u.image == nullptr) &&
                              (!u.image || l.image->id == u.image->id);
      if (l.visible == u.visible && l.embedded == u.embedded && same_image && l.position == u.position)
        return;
    }
    // Called without the cell's lock: a listener that calls back into the handle (for
    // example to install another listener) cannot deadlock the capture thread.
    listener(u);
    last_sent_ = std::move(u);
  }

  void check_placement() {
    auto rect = source_->placement();
    if (!rect) return;
    DesktopRect d{double(rect->left), double(rect->top), double(rect->right - rect->left),
                  double(rect->bottom - rect->top)};
    std::optional<DesktopRect> old = published_area_ ? published_area_ : a_.initial_area;
    if (old && *old == d) return;
    if (old)
      log()->info("{} is at ({}, {}), {}x{} on the desktop now (was ({}, {}), {}x{}); the viewer's "
                  "input goes there",
                  text_, d.x, d.y, d.width, d.height, old->x, old->y, old->width, old->height);
    published_area_ = d;
    std::lock_guard lock(cells_->desktop_area_mutex);
    cells_->desktop_area = d;
  }

  CaptureThreadArgs a_;
  std::shared_ptr<CaptureCells> cells_;
  base::Clock& clock_;
  std::string text_;
  RefineClock refine_;
  EncoderControl ctl_;
  std::unique_ptr<sys::CaptureSource> source_;
  PauseState pause_;
  std::vector<std::uint8_t> nv12_, scratch_;
  BgraImage drawn_;
  std::optional<base::TimePoint> last_picture_at_;
  bool has_image_ = false, refresh_wanted_ = false, pointer_drawn_ = false;
  PointerState pointer_;
  std::optional<PointerState> published_;
  SharedPointerImage pointer_image_, drawn_image_;
  const SharedPointerImage arrow_image_;
  std::optional<PointerUpdate> last_sent_;
  std::optional<DesktopRect> published_area_;
  LogThrottle throttle_;
  std::string stored_name_;
};

}  // namespace

void run_capture_loop(CaptureThreadArgs args) {
  CaptureLoop loop(std::move(args));
  loop.run();
}

}  // namespace tq::platform
