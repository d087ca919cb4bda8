/*
 * Turns the picture of a display or window into an encoded stream, one pass at a time on the
 * capture thread. A pass takes the posted commands, acquires a picture, converts it from BGRA to
 * NV12 into nv12_, tells the listener about the pointer and has ctl_ encode the buffer when there
 * is a reason to. start comes before the first pass, and finish takes effect once, whichever way
 * it is reached. Losing the source only pauses the stream: passes go on and a later one opens it
 * again. status_ gathers the results, and other threads see them after publish.
 */
#include "tq-platform/capture/capture_loop.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <algorithm>

#include "tq-base/log.hpp"
#include "tq-platform/sys/scheduling.hpp"

namespace tq::platform {
namespace {

auto log() { return base::logger("tq_platform::capture"); }
auto cursor_log() { return base::logger("tq_platform::cursor"); }

// Caps the wait asked of one acquire, because a stop and the heartbeat are handled only between
// acquisitions.
constexpr base::Duration kLongestAcquisitionWait = std::chrono::milliseconds(1000);
// Pictures converted in part are converted whole again at least this often.
constexpr base::Duration kWholeConversionEvery = std::chrono::seconds(1);

}  // namespace

CaptureStatus first_capture_status(const CaptureLoopArgs& a) {
  CaptureStatus s;
  s.width = a.width;
  s.height = a.height;
  s.fps = a.fps;
  s.bitrate_bps = kbps_to_bps(a.bitrate_kbps);
  s.desktop_area = a.initial_area;
  return s;
}

// Members are initialised in the header's order, so a_ and shared_ come first and the rest read
// from them, not from the moved-from parameters. Nothing is opened until start.
CaptureLoop::CaptureLoop(CaptureLoopArgs args, std::shared_ptr<CaptureShared> shared)
    : a_(std::move(args)),
      shared_(std::move(shared)),
      clock_(*shared_->clock),
      text_(debug_form(a_.source)),
      status_(first_capture_status(a_)),
      ctl_({clock_, shared_->epoch, status_, keyframe_wanted_, refine_}, a_.env, a_.sink, a_.width,
           a_.height, a_.fps, a_.bitrate_kbps),
      arrow_image_(std::make_shared<const PointerImage>(named_pointer_image("default"))) {}

// A loop destroyed without a stop still closes the mailbox and reports itself stopped; started_
// tells finish whether there is a streaming scope to leave.
CaptureLoop::~CaptureLoop() {
  if (!ended_) finish(started_);
}

// A window that cannot be opened ends the loop, while a display only starts paused and is retried
// by pass. An encoder that cannot start ends the loop in both cases.
Result<void> CaptureLoop::start(base::TimePoint now) {
  auto opened = a_.env.backend->open(a_.target);
  if (opened) {
    source_ = std::move(*opened);
  } else if (a_.target.window) {
    finish(false);
    return Unexpected(opened.error());
  } else {
    pause(opened.error().display(), now);
  }
  if (auto r = ctl_.start(); !r) {
    finish(false);
    return r;
  }
  store_encoder_name();
  // Set only once the encoder runs; earlier exits call finish(false), which skips leaving a scope
  // that was never entered.
  started_ = true;
  base::logger("tq_platform::mouse_keys")
      ->info("Pointer as the stream of {} starts: {}", text_,
             a_.env.mouse_present() ? "a mouse" : "no mouse");
  enter_streaming_scope();
  nv12_.assign(nv12_size(ctl_.width(), ctl_.height()), 0);
  nv12_of_source_.reset();
  publish();
  return {};
}

// The order matters at the end: the mailbox closes and the stopped status is published before the
// stop is answered, so whoever gets the answer already reads a stopped stream.
void CaptureLoop::finish(bool streamed) {
  if (ended_) return;
  ended_ = true;
  if (streamed) {
    log()->info("Capture thread for {} stopped after {} frames", text_, ctl_.completed_steps());
    last_sent_.reset();
    leave_streaming_scope();
    ctl_.release();
  }
  source_.reset();
  shared_->mailbox.close();
  listener_ = nullptr;
  tiles_.reset();
  status_.stopped = true;
  publish();
  stop_answer_.send({});
}

// note_capture_pause decides whether this pause deserves a log line; the reason goes into the
// status either way and shows at the next publish.
void CaptureLoop::pause(const std::string& reason, base::TimePoint now) {
  if (auto line = note_capture_pause(pause_, text_, reason, now)) log()->warn("{}", *line);
  status_.pause_reason = reason;
}

void CaptureLoop::store_encoder_name() {
  if (!ctl_.encoder() || ctl_.encoder()->name() == stored_name_) return;
  stored_name_ = ctl_.encoder()->name();
  status_.encoder_name = stored_name_;
}

// Encoder changes are not among these commands: the mailbox holds them back until pass asks for
// one with take_change.
void CaptureLoop::take_commands() {
  for (auto& c : shared_->mailbox.take_commands()) {
    if (std::holds_alternative<CaptureCommand::Keyframe>(c.kind)) {
      keyframe_wanted_ = true;
    } else if (auto* l = std::get_if<CaptureCommand::Listener>(&c.kind)) {
      listener_ = std::move(l->listener);
      // Makes pass forget last_sent_, so the new listener hears the current pointer even if it has
      // not moved.
      new_listener_ = true;
    } else if (auto* t = std::get_if<CaptureCommand::StillTiles>(&c.kind)) {
      tiles_ = TilesPair{std::move(t->planner), t->generation};
      // The planner starts from a picture: on a still screen no change would ever bring one.
      refresh_wanted_ = true;
    }
    // A stop is answered once the loop has ended.
    if (std::holds_alternative<CaptureCommand::Stop>(c.kind))
      stop_answer_ = std::move(c.answer);
    else
      c.answer.send({});
  }
}

bool CaptureLoop::pass(base::TimePoint now) {
  if (ended_) return false;
  take_commands();
  if (shared_->mailbox.stop_posted()) {
    finish(true);
    return false;
  }
  const base::TimePoint start = now;
  pass_start_ = start;
  status_.heartbeat_ms = ms_since(shared_->epoch, start);
  status_.has_image = has_image_;
  publish();  // the heartbeat counts from the start of a pass that may take long

  // Reopening comes before the acquisition, so a source that is back can deliver a picture in this
  // same pass.
  if (!source_ && retry_due(pause_, start)) reopen(start);
  if (new_listener_) last_sent_.reset();
  new_listener_ = false;

  refine_.full_pace_until = full_pace_deadline(shared_->pace);
  base::Duration wait = ctl_.interval();
  // With a picture in hand, a still screen must not hold up a due refinement. At an interval of 33
  // ms with the refinement due in 10 ms, the wait is 10 ms; if it is overdue, the wait is zero.
  if (has_image_) {
    auto until = next_refine_at(refine_, start, ctl_.interval());
    wait = std::min(wait, until > start ? until - start : base::Duration::zero());
  }
  bool converted = false;
  if (source_) converted = take_picture(std::min(wait, kLongestAcquisitionWait), start);
  // source_ is tested again here because take_picture drops it when the acquisition fails.
  if (source_ && !a_.target.window) check_placement();
  if (listener_ && source_) evaluate_pointer();

  // Read a second time because the acquisition may have blocked for a while, and a boost can
  // arrive in the meantime.
  refine_.full_pace_until = full_pace_deadline(shared_->pace);
  const base::TimePoint t = clock_.now();
  // A freshly converted picture is always encoded. The held one is encoded again only for a wanted
  // keyframe or a due refinement, and not while the source is lost.
  const bool encode =
      converted || (source_ && has_image_ &&
                    (keyframe_wanted_ || next_refine_at(refine_, t, ctl_.interval()) <= t));
  if (auto change = shared_->mailbox.take_change()) {
    change->answer.send(ctl_.apply_change(std::get<CaptureCommand::Change>(change->kind).change));
  }
  ctl_.refresh_small_frame_size();
  if (encode)
    ctl_.encode_step(nv12_, converted ? last_picture_at_ : std::optional<base::TimePoint>());
  // A true report discards the held picture: the buffer is made anew at the current size of ctl_,
  // and has_image_ keeps its zeros from being encoded. For a display, refresh_wanted_ brings a new
  // conversion even if nothing on the screen changes.
  if (ctl_.pipeline_report(source_ && !a_.target.window)) {
    nv12_.assign(nv12_size(ctl_.width(), ctl_.height()), 0);
    nv12_of_source_.reset();
    has_image_ = false;
    if (source_ && !a_.target.window) refresh_wanted_ = true;
  }
  store_encoder_name();
  publish();
  return true;
}

base::TimePoint CaptureLoop::next_pass_at(base::TimePoint now) const {
  return next_pass_target(shared_->pace, now, pass_start_, ctl_.interval(), last_picture_at_);
}

// A failed attempt renews the pause and leaves the rest alone. After a success, nv12_ no longer
// matches the source's picture, and the listener is told the pointer state afresh.
void CaptureLoop::reopen(base::TimePoint now) {
  auto opened = a_.env.backend->open(a_.target);
  if (!opened) {
    pause(opened.error().display(), now);
    return;
  }
  source_ = std::move(*opened);
  nv12_of_source_.reset();
  if (auto line = recover_from_pause(pause_, text_, clock_.now())) log()->info("{}", *line);
  status_.pause_reason.reset();
  status_.last_progress_ms = ms_since(shared_->epoch, clock_.now());
  ctl_.note_recovery();
  last_sent_.reset();
}

// Takes a picture when there is one to produce; converts it and feeds the planner.
bool CaptureLoop::take_picture(base::Duration wait, base::TimePoint pass_start) {
  auto got = source_->acquire(wait);
  // What nv12_ held is the conversion of the picture before, if of any.
  const auto synced = nv12_of_source_;
  // Only kNothing leaves the source's picture as it was. In the other cases the buffer stops
  // matching until a conversion succeeds, while synced keeps the earlier answer for the in_part
  // test below.
  if (got.kind != sys::Acquired::kNothing) nv12_of_source_.reset();
  if (got.kind == sys::Acquired::kFailure) {
    // Without a source the rest of the pass neither captures nor encodes; a later pass reopens it
    // once the retry is due.
    source_.reset();
    pause(got.failure, clock_.now());
    return false;
  }
  const base::TimePoint taken = clock_.now();
  // Copied first, because read_pointer overwrites pointer_ and the comparison below needs the old
  // state.
  const PointerState before = pointer_;
  read_pointer();
  const BgraView pic = source_->picture();
  if (pic.width == 0 || pic.height == 0) return false;
  const bool new_image = got.kind == sys::Acquired::kNewImage;
  // With a listener the pointer travels separately, and an embedded one is already in the picture;
  // drawing it in either case would show it twice.
  const bool draw = !listener_ && pointer_.visible && !pointer_.embedded;
  bool produce;
  if (!draw) {
    // pointer_drawn_ counts here because the last picture still has the arrow in it; one more
    // conversion removes it.
    produce = new_image || refresh_wanted_ || pointer_drawn_;
  } else {
    // While the arrow is drawn, a move or a new pointer image needs a new picture even though the
    // screen is still.
    produce = new_image || refresh_wanted_ || !pointer_drawn_ || pointer_ != before ||
              pointer_image_ != drawn_image_;
  }
  if (!produce) return false;

  BgraView view = pic;
  if (draw) {
    // The arrow goes into a copy: the source's own picture stays clean.
    drawn_.bytes.assign(pic.bytes.begin(), pic.bytes.end());
    drawn_.stride = pic.stride;
    drawn_.width = pic.width;
    drawn_.height = pic.height;
    draw_builtin_arrow(drawn_, pointer_.x, pointer_.y);
    view = drawn_.view();
    pointer_drawn_ = true;
    drawn_image_ = pointer_image_;
  } else {
    pointer_drawn_ = false;
  }
  const std::uint32_t w = ctl_.width(), h = ctl_.height();
  const bool clean_whole = !draw && pic.width == w && pic.height == h;
  // Changed rows describe the difference from the picture before, so converting only them is right
  // just when nv12_ holds exactly that picture, unscaled and without an arrow. For example, a
  // 1920x1080 picture in a 1920x1080 stream, last converted whole 400 ms ago, needs only its
  // changed rows; from 1000 ms on it is converted whole.
  const bool in_part = new_image && clean_whole && !refresh_wanted_ && got.changed_rows &&
                       synced == std::pair{w, h} &&
                       taken - whole_conversion_at_ < kWholeConversionEvery;
  refresh_wanted_ = false;
  if (!convert(view, a_.target.window ? pass_start : taken,
               in_part ? &*got.changed_rows : nullptr)) {
    // A failed conversion may have written part of the buffer, so it must not serve as the base
    // for a partial one.
    nv12_of_source_.reset();
    return false;
  }
  if (clean_whole)
    nv12_of_source_ = std::pair{w, h};
  else
    nv12_of_source_.reset();
  // Partial conversions leave this time alone; otherwise a steady run of them would put off the
  // whole one forever.
  if (!in_part) whole_conversion_at_ = taken;

  // The picture is still scaled to the stream's size; the flag reports the mismatch. It stays set
  // once raised, so the log line appears once.
  if (!a_.target.window && (pic.width != a_.source_width || pic.height != a_.source_height)) {
    if (!status_.size_changed) {
      status_.size_changed = true;
      log()->info("{} is {}x{} now (was {}x{}); the stream starts again at the new size", text_,
                  pic.width, pic.height, a_.source_width, a_.source_height);
    }
  }
  return true;
}

// Fills nv12_ at the stream's size and hands the still-tiles planner the BGRA pixels of the same
// picture, at that same size. rows is given only when the picture needs no scaling, so the scaling
// branch can ignore it.
bool CaptureLoop::convert(const BgraView& view, base::TimePoint taken,
                          const std::vector<RowSpan>* rows) {
  const std::uint32_t w = ctl_.width(), h = ctl_.height();
  auto plan = [&](const BgraView& v) {
    if (!tiles_) return;
    if (v.width < 1 || v.width > 65535 || v.height < 1 || v.height > 65535) return;
    if (!covers(v.bytes.size(), v.stride, v.width, v.height)) return;
    tiles_->first->plan_still_tiles(tiles_->second, v);
  };
  const auto conv_start = clock_.now();
  Result<void> r;
  if (!tiles_ || (view.width == w && view.height == h)) {
    r = rows ? bgra_rows_to_nv12(view, w, h, nv12_, *rows) : bgra_to_nv12(view, w, h, nv12_);
    if (r) plan(view);
  } else {
    const std::size_t need = std::size_t{w} * h * 4;
    // The scratch buffer only grows; first(need) cuts it to the current size. A 1920x1080 stream
    // needs 1920 * 1080 * 4 = 8294400 bytes.
    if (scratch_.size() < need) scratch_.resize(need, 0);
    r = bgra_to_nv12(view, w, h, nv12_, std::span(scratch_).first(need));
    if (r) plan(BgraView{std::span(scratch_).first(need), std::uint64_t{w} * 4, w, h});
  }
  if (!r) {
    log()->error("Converting the {}x{} picture failed: {}", view.width, view.height,
                 r.error().display());
    return false;
  }
  ctl_.add_conversion_time(clock_.now() - conv_start);
  status_.last_image_ms = ms_since(shared_->epoch, clock_.now());
  has_image_ = true;
  last_picture_at_ = taken;
  // New content restarts the refinement clock, so the refinements that follow count from this
  // picture.
  refine_.changed_at = clock_.now();
  refine_.small_frames = 0;
  return true;
}

void CaptureLoop::read_pointer() {
  const sys::CursorReading r = source_->read_cursor();
  PointerState s;
  if (r.image) pointer_image_ = r.image;
  // An unreadable or absent pointer becomes hidden but keeps its last coordinates.
  if (!r.read_ok || !r.inside) {
    s.x = pointer_.x;
    s.y = pointer_.y;
  } else if (r.showing) {
    // A pointer that shows but comes without an image in this reading counts as hidden.
    s = {r.image != nullptr, false, false, r.x, r.y};
  } else if (!a_.env.mouse_present()) {
    s = {true, false, true, r.x, r.y};
  }
  pointer_ = s;
  const auto now = clock_.now();
  // Position is left out of the comparison, so plain movement does not produce a new state line;
  // the throttle is then only asked whether it has a line to log.
  if (!published_pointer_ || s.visible != published_pointer_->visible ||
      s.embedded != published_pointer_->embedded || s.arrow != published_pointer_->arrow) {
    published_pointer_ = s;
    const std::string state = s.embedded  ? "in the picture"
                              : s.arrow   ? "shown as the arrow (X hides it without a mouse)"
                              : s.visible ? "shown"
                                          : "hidden";
    const std::string reading = r.read_ok ? fmt::format("{}, {}", r.showing ? "showing" : "hidden",
                                                        r.inside ? "on this screen" : "elsewhere")
                                          : "the pointer could not be read";
    auto line = throttle_new_line(throttle_,
                                  fmt::format("Pointer {}: {}, {}", state, reading,
                                              a_.env.mouse_present() ? "a mouse" : "no mouse"),
                                  now);
    if (line) cursor_log()->info("{}", *line);
  } else if (auto line = throttle_log_line(throttle_, now)) {
    cursor_log()->info("{}", *line);
  }
}

// Tells the listener only about differences from last_sent_. Positions are fractions of the
// picture, so x = 960 in a width of 1920 gives 0.5; the lower bound of 1.0 avoids dividing by
// zero, and the clamp keeps the result within 0 to 1. A hidden pointer has no position.
void CaptureLoop::evaluate_pointer() {
  const BgraView pic = source_->picture();
  PointerUpdate u;
  u.visible = pointer_.visible;
  u.embedded = pointer_.embedded;
  u.image = pointer_.arrow ? arrow_image_ : pointer_image_;
  if (pointer_.visible)
    u.position = std::pair{std::clamp(pointer_.x / std::max(double(pic.width), 1.0), 0.0, 1.0),
                           std::clamp(pointer_.y / std::max(double(pic.height), 1.0), 0.0, 1.0)};
  if (last_sent_) {
    const auto& l = *last_sent_;
    // Images are compared by id, not by address, and two missing images count as equal.
    const bool same_image =
        (l.image == nullptr) == (u.image == nullptr) && (!u.image || l.image->id == u.image->id);
    if (l.visible == u.visible && l.embedded == u.embedded && same_image &&
        l.position == u.position)
      return;
  }
  // The listener belongs to the loop: one that calls back into the handle (to install
  // another listener, say) only posts to the mailbox and cannot block the loop.
  listener_(u);
  last_sent_ = std::move(u);
}

void CaptureLoop::check_placement() {
  auto rect = source_->placement();
  if (!rect) return;
  const DesktopRect d{double(rect->left), double(rect->top), double(rect->right - rect->left),
                      double(rect->bottom - rect->top)};
  // Until a move has been published, the rectangle from the start is the one to compare with, so
  // an unmoved display logs nothing.
  const std::optional<DesktopRect> old = published_area_ ? published_area_ : a_.initial_area;
  if (old && *old == d) return;
  if (old)
    log()->info(
        "{} is at ({}, {}), {}x{} on the desktop now (was ({}, {}), {}x{}); the viewer's input "
        "goes there",
        text_, d.x, d.y, d.width, d.height, old->x, old->y, old->width, old->height);
  published_area_ = d;
  status_.desktop_area = d;
}

void run_capture_thread(CaptureLoop& loop, CaptureShared& shared,
                        AnswerSender<Result<void>> startup_answer) {
  base::Clock& clock = *shared.clock;
  // Before the encoder exists: the encoder's own worker threads inherit the priority and the
  // timer slack of the thread that makes them.
  raise_thread_priority("capture");
  // Passes start within a fraction of a millisecond of their target.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  auto started = loop.start(clock.now());
  // Saved now because the result is moved into the answer on the next line.
  const bool ok = started.has_value();
  startup_answer.send(std::move(started));
  if (!ok) return;
  base::TimePoint start = clock.now();
  while (loop.pass(start)) {
    base::TimePoint target;
    for (;;) {
      if (shared.mailbox.stop_posted()) break;
      const base::TimePoint now = clock.now();
      // Worked out again after each wake-up, since a boost may have brought the target closer.
      target = loop.next_pass_at(now);
      if (now >= target) break;
      shared.pace.wake.wait_until(clock, target);
    }
    // Passes keep to their targets: a wake-up a little late, or a pass that ran a little long,
    // does not push every later pass back with it. A pass a whole interval late starts anew.
    const base::TimePoint now = clock.now();
    // With an interval of 33 ms and a target at 100 ms, waking at 102 starts the pass at 100,
    // while waking at 140 starts it at 140. The max keeps the start from going back before the
    // previous one.
    start = now - target < loop.interval() ? std::max(target, start) : now;
  }
}

}  // namespace tq::platform
