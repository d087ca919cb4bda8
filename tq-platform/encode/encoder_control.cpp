/*
 * Runs one H.264 encoder for a capture loop and replaces it when it cannot do what is asked.
 * encode_step() encodes a picture, then looks in turn for failure, frames cut short and missing
 * keyframes before deliver() hands the outputs to the sink and updates the statistics. Most
 * remedies go through rebuild(), which swaps the encoder and asks for a keyframe, while the stream
 * clock runs on. start() must have succeeded before the other steps, since they use encoder_
 * without a check. Buffer sizes that proved necessary are remembered per resolution for the whole
 * process.
 */
#include "tq-platform/encode/encoder_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tq-base/log.hpp"
#include "tq-platform/encode/codec_settings.hpp"
#include "tq-platform/encode/encoder_rules.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

auto log() { return base::logger("tq_platform::capture"); }

// Guards the list below, which is shared by all EncoderControl objects; both functions that touch
// it take this lock.
std::mutex g_buffer_sizes_mutex;
struct BufferSize {
  std::uint32_t width, height, bytes;
};
// Built on first use and kept until the process ends, so a later EncoderControl starts with what
// an earlier one learned.
std::vector<BufferSize>& buffer_sizes() {
  static std::vector<BufferSize> sizes;
  return sizes;
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// 0 means nothing is known, which as a buffer request adds nothing to the computed size.
std::uint32_t remembered_buffer_size(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(g_buffer_sizes_mutex);
  for (const auto& e : buffer_sizes())
    if (e.width == width && e.height == height) return e.bytes;
  return 0;
}

void raise_remembered_buffer_size(std::uint32_t width, std::uint32_t height, std::uint32_t bytes) {
  std::lock_guard lock(g_buffer_sizes_mutex);
  for (auto& e : buffer_sizes())
    if (e.width == width && e.height == height) {
      // Only ever grows: after 80000 bytes, a report of 60000 leaves 80000 in place.
      e.bytes = std::max(e.bytes, bytes);
      return;
    }
  buffer_sizes().push_back({width, height, bytes});
}

EncoderControl::EncoderControl(Loop loop, CaptureEnvironment& env, FrameSink& sink,
                               std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                               std::uint32_t bitrate_kbps)
    : loop_(loop),
      env_(env),
      sink_(sink),
      refine_(loop.refine),
      start_width_(width),
      start_height_(height),
      width_(width),
      height_(height),
      fps_(fps),
      bps_(kbps_to_bps(bitrate_kbps)),
      interval_(frame_interval(fps)) {
  stream_clock_ = keyframe_clock_ = last_output_ = now();
}

Result<void> EncoderControl::start() {
  // The remembered size is looked up only here. Later rebuilds use buffer_bytes_, which
  // encode_step() may have raised since.
  buffer_bytes_ = remembered_buffer_size(width_, height_);
  EncoderRequest req{
      {width_, height_, fps_, bps_ / 1000, buffer_bytes_}, hardware_allowed_, env_.software_only};
  auto enc = create_h264_encoder(*env_.transforms, req, loop_.clock);
  if (!enc) return Unexpected(enc.error());
  encoder_ = std::move(*enc);
  // Set again after creation, so the time spent creating the encoder counts neither toward
  // timestamps nor toward the 3 seconds allowed without output.
  stream_clock_ = keyframe_clock_ = last_output_ = now();
  return {};
}

// The new encoder is created before the old one goes, so a failure leaves the old one running. The
// new size and rates are not stored here: callers update their members and loop_.status after
// success, which keeps them matched to the encoder in use.
Result<void> EncoderControl::rebuild(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     std::uint32_t bps, bool hardware_allowed) {
  EncoderRequest req{
      {width, height, fps, bps / 1000, buffer_bytes_}, hardware_allowed, env_.software_only};
  auto enc = create_h264_encoder(*env_.transforms, req, loop_.clock);
  if (!enc) return Unexpected(enc.error());
  encoder_ = std::move(*enc);  // the old one is released here
  // The next step must force a keyframe, because frames of the new encoder cannot build on
  // pictures of the old one.
  loop_.keyframe_wanted = true;
  return {};
}

Result<void> EncoderControl::apply_change(const EncoderChange& change) {
  const std::string name = encoder_->name();
  if (const auto* b = std::get_if<EncoderChange::Bitrate>(&change.value)) {
    std::optional<std::string> refused;
    // An encoder known to keep its rate is not asked; its refusal is written here and takes the
    // same path as one from the encoder itself.
    if (encoder_->hardware() && encoder_->bitrate_fixed_while_streaming()) {
      refused = fmt::format("{} keeps the {} kbit/s it was created with while it streams", name,
                            encoder_->config().bitrate_kbps);
    } else if (auto r = encoder_->set_bitrate_in_place(b->bits_per_second); !r) {
      refused = r.error().display();
    }
    if (!refused) {
      log()->debug("Encoder bitrate set to {} kbps", b->bits_per_second / 1000);
      bps_ = b->bits_per_second;
      loop_.status.bitrate_bps = bps_;
      return {};
    }
    // Without permission to rebuild, the refusal goes back to the caller and bps_ stays at the
    // rate in use.
    if (!b->allow_rebuild) return fail(*refused);
    log()->warn("{}; rebuilding the encoder at {} kbps", *refused, b->bits_per_second / 1000);
    auto r = rebuild(width_, height_, fps_, b->bits_per_second, hardware_allowed_);
    if (!r) {
      log()->error("Rebuilding the encoder failed: {} (keeping the old rate)", r.error().display());
      return fail(
          fmt::format("{}; rebuilding the encoder failed: {}", *refused, r.error().display()));
    }
    bps_ = b->bits_per_second;
    loop_.status.bitrate_bps = bps_;
    return {};
  }
  if (const auto* f = std::get_if<EncoderChange::FrameRate>(&change.value)) {
    // An unchanged frame rate returns early, since a rebuild would cost a keyframe for nothing.
    if (f->fps == fps_) return {};
    auto r = rebuild(width_, height_, f->fps, bps_, hardware_allowed_);
    if (!r)
      return fail(
          fmt::format("rebuilding the encoder for {} fps failed: {}", f->fps, r.error().display()));
    log()->info("Encoder rebuilt for {} fps (was {})", f->fps, fps_);
    fps_ = f->fps;
    loop_.status.fps = fps_;
    interval_ = frame_interval(fps_);
    return {};
  }
  // Changing both values together needs one rebuild instead of two. The log line comes before the
  // assignments because it prints the old values.
  const auto& rt = std::get<EncoderChange::Rate>(change.value);
  if (rt.fps == fps_ && rt.bits_per_second == bps_) return {};
  auto r = rebuild(width_, height_, rt.fps, rt.bits_per_second, hardware_allowed_);
  if (!r)
    return fail(fmt::format("rebuilding the encoder for {} fps at {} kbit/s failed: {}", rt.fps,
                            rt.bits_per_second / 1000, r.error().display()));
  log()->info("Encoder rebuilt for {} fps at {} kbit/s (was {} fps at {} kbit/s)", rt.fps,
              rt.bits_per_second / 1000, fps_, bps_ / 1000);
  fps_ = rt.fps;
  bps_ = rt.bits_per_second;
  loop_.status.fps = fps_;
  loop_.status.bitrate_bps = bps_;
  interval_ = frame_interval(fps_);
  return {};
}

void EncoderControl::refresh_small_frame_size() {
  // A twentieth of the one-frame budget, but at least 256 bytes: 8,000,000 bit/s at 60 fps gives
  // 16666 / 20 = 833. The result is stored, so it follows a change of bps_ or fps_ only when this
  // is called again.
  small_threshold_ = std::max<std::uint32_t>(256, (bps_ / 8 / std::max(fps_, 1u)) / 20);
}

std::uint32_t EncoderControl::one_frame_budget() const {
  return std::max<std::uint32_t>(1, (bps_ / 8) / std::max(fps_, 1u));
}

// A picture without a time is a repeat of the last one. It gets the longer keyframe interval, is
// stamped with the start of this step and feeds the count of small frames in deliver().
void EncoderControl::encode_step(std::span<const std::uint8_t> nv12,
                                 std::optional<base::TimePoint> picture_time) {
  const bool new_picture = picture_time.has_value();
  bool force = loop_.keyframe_wanted;
  // Cleared before encoding and set again below if no IDR comes out, so an unanswered request
  // carries over to the next step.
  loop_.keyframe_wanted = false;
  const auto start = now();
  // Measured from the last delivered keyframe, not from the last request, so a requested keyframe
  // also postpones the periodic one.
  if (!force) force = (start - keyframe_clock_) >= (new_picture ? 30s : 60s);
  refine_.encoded_at = start;
  const auto ts = std::chrono::duration_cast<std::chrono::nanoseconds>(start - stream_clock_);
  const auto dur = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_);
  auto result = encoder_->encode(nv12, ts, dur, force);
  if (result && encoder_->hardware()) {
    // encode() may run out of time with a frame still in flight; this second wait lets its output
    // join the same step.
    auto more = encoder_->poll();
    if (!more)
      result = Unexpected(more.error());
    else
      for (auto& o : *more) result->push_back(std::move(o));
  }
  pipe_encode_ += now() - start;
  ++pipe_steps_;
  // A copy, because rebuild() destroys the encoder that owns the string and the messages after it
  // still print the name.
  const std::string name = encoder_->name();

  const bool empty = !result || result->empty();
  bool restart_due = false;
  if (empty) {
    if (steps_without_output_ != UINT32_MAX) ++steps_without_output_;
    // Both limits must be met. At 60 steps a second, 20 steps pass in a third of a second and the
    // 3 seconds decide; at one step a second, the 20 steps decide.
    restart_due = steps_without_output_ >= 20 && now() - last_output_ >= 3s;
    // Silence alone is no error to the encoder, so it is turned into one here to reach
    // encoder_failed().
    if (result && restart_due)
      result =
          fail(fmt::format("{} gave no picture for {:.1f} s", name, seconds(now() - last_output_)));
  } else {
    steps_without_output_ = 0;
    last_output_ = now();
  }
  if (!result) {
    encoder_failed(result.error().display(), restart_due);
    return;
  }
  auto outputs = std::move(*result);

  // Outputs that ran into the size limit: a bigger buffer.
  std::uint64_t needed = 0;
  for (const auto& o : outputs)
    if (o.at_size_limit) needed = std::max<std::uint64_t>(needed, o.data.size());
  if (needed > 0) {
    const auto& ec = encoder_->config();
    const std::uint64_t enc_bytes_per_s = std::uint64_t{ec.bitrate_kbps} * 1000 / 8;
    // Built from the encoder's own configuration, so that `current` matches the buffer size
    // rate_control_buffer() gives for a hardware encoder.
    const std::uint64_t budget = std::max<std::uint64_t>(1, enc_bytes_per_s / std::max(ec.fps, 1u));
    std::uint64_t current = budget;
    if (encoder_->hardware()) {
      current = std::max(current, std::min<std::uint64_t>(
                                      std::max<std::uint64_t>(enc_bytes_per_s, 1), buffer_bytes_));
      if (encoder_->buffer_floor()) {
        std::uint64_t mbs = std::uint64_t{(ec.width + 15) / 16} * ((ec.height + 15) / 16);
        current = std::max(current, std::max(8 * mbs, 4 * budget));
      }
    }
    const std::uint64_t loop_bytes = std::max<std::uint64_t>(bps_ / 8, 1);
    // Doubles the larger of the present buffer and the cut frame, up to one second of the stream.
    // With a 16666-byte buffer at 8,000,000 bit/s, a frame cut at 40000 bytes asks for 80000; the
    // cap is 1,000,000.
    const std::uint32_t fresh = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({loop_bytes, 2 * std::max(current, needed), UINT32_MAX}));
    // False once the buffer already holds a second of the stream. Then no rebuild follows, the
    // error is logged once and the outputs are delivered as they are.
    if (current < fresh) {
      loop_.keyframe_wanted = true;
      buffer_bytes_ = fresh;
      if (auto r = rebuild(width_, height_, fps_, bps_, hardware_allowed_)) {
        log()->warn(
            "{} cut a {}-byte frame short (at {} kbit/s, {} fps, with a {}-byte buffer); "
            "rebuilt with a {}-byte buffer",
            name, needed, bps_ / 1000, fps_, current, fresh);
        last_output_ = now();
        // Remembered only after the rebuild worked, so a size no encoder could start with is not
        // passed on.
        raise_remembered_buffer_size(width_, height_, fresh);
        steps_without_output_ = 0;
      } else {
        log()->error("Rebuilding the encoder with a {}-byte buffer failed: {}", fresh,
                     r.error().display());
      }
      ++completed_;
      // The outputs of this step are dropped, the cut frame among them; the keyframe requested
      // above restarts the picture.
      return;
    }
    if (!second_logged_) {
      second_logged_ = true;
      log()->error(
          "{} cut a {}-byte frame short with a buffer of a second of the stream ({} kbit/s)", name,
          needed, bps_ / 1000);
    }
  }

  // Keyframe checks. Only an IDR picture counts as a delivered keyframe: a random access
  // point without one cannot start a viewer's decoder.
  bool any_idr = false, idr_with_sets = false, clean_without_idr = false;
  // Has to run before deliver(), which moves the data out of the outputs.
  for (const auto& o : outputs) {
    if (o.idr) {
      any_idr = true;
      idr_with_sets |= has_parameter_sets(o.data);
    } else if (o.clean_point) {
      clean_without_idr = true;
    }
  }
  if (any_idr && !idr_with_sets && !idr_warned_) {
    idr_warned_ = true;
    log()->warn(
        "{} put out an IDR without an SPS and a PPS, and none before it: a viewer cannot decode it",
        name);
  }
  if (force && !any_idr && clean_without_idr && !clean_warned_) {
    clean_warned_ = true;
    log()->warn(
        "{} answered a keyframe request with a picture it flags as a random access point "
        "(MFSampleExtension_CleanPoint) that holds no IDR (NAL type 5): a viewer cannot "
        "start from it",
        name);
  }
  const bool delivered_keyframe = any_idr;

  deliver(std::move(outputs), new_picture, picture_time.value_or(start));
  statistics_line(now());

  if (delivered_keyframe) {
    ignored_requests_ = 0;
    keyframe_clock_ = now();
    refine_.changed_at = now();
    refine_.small_frames = 0;
  } else if (force) {
    // The count before this step decides, so the first unanswered request is only repeated and the
    // second in a row rebuilds the encoder. Rebuilds for this reason are at least 2 seconds apart.
    const std::uint32_t before = ignored_requests_;
    ++ignored_requests_;
    loop_.keyframe_wanted = true;
    if (before >= 1 && (!last_keyframe_rebuild_ || now() - *last_keyframe_rebuild_ >= 2s)) {
      last_keyframe_rebuild_ = now();
      if (auto r = rebuild(width_, height_, fps_, bps_, hardware_allowed_)) {
        log()->warn("The encoder ignored {} keyframe requests; rebuilt it", ignored_requests_);
        ignored_requests_ = 0;
      } else {
        log()->error("Rebuilding the encoder for a keyframe failed: {}", r.error().display());
      }
    }
  }
  ++completed_;
}

void EncoderControl::deliver(std::vector<sys::EncoderOutput> outputs, bool new_picture,
                             base::TimePoint capture_time) {
  for (auto& o : outputs) {
    // Filler only pads the stream to its rate, so the size tests use the payload without it. It is
    // computed before o.data is moved into the frame.
    const std::uint64_t payload = o.data.size() - filler_bytes(o.data);
    // Counts small repeats in a row: a larger one starts again at 0, while new pictures and IDR
    // frames leave the count alone here.
    if (!new_picture && !o.idr) {
      if (payload <= small_threshold_) {
        if (refine_.small_frames != UINT32_MAX) ++refine_.small_frames;
      } else {
        refine_.small_frames = 0;
      }
    }
    if (!stats_start_) stats_start_ = now();
    ++st_frames_;
    if (new_picture) ++st_new_;
    if (o.idr) ++st_keys_;
    st_bytes_ += o.data.size();
    st_payload_ += payload;
    // Stored with the largest frame, because the bitrate or frame rate may change before the
    // period is reported.
    const std::uint32_t budget = one_frame_budget();
    if (payload > st_largest_) {
      st_largest_ = payload;
      st_largest_key_ = o.idr;
      st_largest_budget_ = budget;
    }
    if (static_cast<double>(payload) >= 0.9 * budget) ++st_at90_;
    EncodedFrame frame{std::move(o.data), width_, height_, o.idr, capture_time, interval_};
    sink_(std::move(frame));
    loop_.status.last_progress_ms = ms_since(loop_.epoch, now());
  }
}

void EncoderControl::statistics_line(base::TimePoint t) {
  // A period starts with the first output after the last reset, so idle time before it does not
  // lower the rates. It ends at the first step 10 seconds or more later.
  if (!stats_start_ || t - *stats_start_ < 10s) return;
  // A period of repeats alone is dropped without a line, but its counters are still cleared below.
  if (st_new_ > 0) {
    const double secs = seconds(t - *stats_start_);
    // 12,500,000 bytes in 10 seconds is 10000 kbit/s. The clamp keeps the value within 32 bits, as
    // converting a larger double would be undefined.
    const double sent = std::clamp(std::round(static_cast<double>(st_bytes_) * 8.0 / 1000.0 / secs),
                                   0.0, 4294967295.0);
    EncoderStatistics st;
    st.seconds = secs;
    st.largest_bytes = st_largest_;
    st.largest_keyframe = st_largest_key_;
    st.frames = st_frames_;
    st.new_pictures = st_new_;
    st.keyframes = st_keys_;
    st.budget_bytes = st_largest_budget_;
    st.at_90_percent = st_at90_;
    st.kbps_sent = static_cast<std::uint32_t>(sent);
    // The share of bytes that were filler: 1,000,000 sent with 900,000 of payload is 10 percent.
    st.filler_percent =
        static_cast<std::uint32_t>(st_bytes_ ? (st_bytes_ - st_payload_) * 100 / st_bytes_ : 0);
    log()->info("{}", format_encoder_statistics(st, encoder_->name(), bps_, fps_,
                                                encoder_->buffer_read_back()));
  }
  stats_start_.reset();
  st_frames_ = st_new_ = st_keys_ = st_at90_ = st_largest_budget_ = 0;
  st_bytes_ = st_payload_ = st_largest_ = 0;
  st_largest_key_ = false;
}

void EncoderControl::encoder_failed(const std::string& text, bool restart_due) {
  if (encoder_->hardware()) {
    // Hardware gets another try unless it failed less than 60 seconds ago: failures 90 seconds
    // apart restart it each time, while two 45 seconds apart move to software. hardware_allowed_
    // then stays false for the later rebuilds that pass it on.
    if (last_hw_failure_ && now() - *last_hw_failure_ < 60s) {
      log()->warn("Hardware H.264 encoding failed again ({}); switching to the software encoder",
                  text);
      hardware_allowed_ = false;
    } else {
      log()->warn("Hardware H.264 encoding failed ({}); starting the graphics chip's encoder again",
                  text);
    }
    if (auto r = rebuild(width_, height_, fps_, bps_, hardware_allowed_); !r)
      log()->error("No encoder could start again: {}", r.error().display());
    // Reset even when the rebuild failed, so the next attempt for lack of output waits the full 3
    // seconds again.
    last_output_ = now();
    last_hw_failure_ = now();
    // A single software error is only logged; the encoder is restarted once 20 steps and 3 seconds
    // have passed without output.
    steps_without_output_ = 0;
  } else if (restart_due) {
    log()->warn("{}; starting the software encoder again", text);
    if (auto r = rebuild(width_, height_, fps_, bps_, false); !r)
      log()->error("The software encoder could not start again: {}", r.error().display());
    last_output_ = now();
    steps_without_output_ = 0;
  } else {
    log()->warn("H.264 encode failed: {}", text);
  }
}

// Averages the time per frame over windows of at least 3 seconds and lowers the resolution when
// software encoding is too slow. True means width_ and height_ changed. The first call only starts
// a window.
bool EncoderControl::pipeline_report(bool display_open) {
  const auto t = now();
  if (!pipe_report_at_) {
    pipe_report_at_ = t;
    return false;
  }
  if (t - *pipe_report_at_ < 3s) return false;
  pipe_report_at_ = t;
  bool changed = false;
  // With fewer than 4 steps, one slow frame would weigh too much, so the window is discarded.
  if (pipe_steps_ >= 4) {
    const double conv = seconds(pipe_convert_) * 1000 / pipe_steps_;
    const double enc = seconds(pipe_encode_) * 1000 / pipe_steps_;
    log()->debug("Capture pipeline at {}x{} ({}): {:.1f} ms converting, {:.1f} ms encoding a frame",
                 width_, height_, encoder_->hardware() ? "hardware" : "software", conv, enc);
    if (!encoder_->hardware() && conv + enc > 120.0) {
      const std::uint32_t w0 = start_width_, h0 = start_height_;
      std::optional<std::pair<std::uint32_t, std::uint32_t>> pick;
      // Dividing before doubling keeps both sides even, as NV12 needs. From a start of 1920 x 1080
      // the first choice is 1280 x 720 and the next 960 x 540. Both derive from the starting size,
      // so repeated steps do not add up rounding.
      std::uint32_t w = (w0 / 3) * 2, h = (h0 / 3) * 2;
      // The size must be smaller than the present one and at least 640 wide. A start of 1280 x 720
      // can go to 852 x 480 and then 640 x 360; a start 640 wide or less is never reduced.
      if (w < width_ && h < height_ && h0 >= 3 && w >= std::min(w0, 640u)) pick = std::pair{w, h};
      if (!pick) {
        w = (w0 / 4) * 2;
        h = (h0 / 4) * 2;
        if (w < width_ && h < height_ && h0 >= 4 && w >= std::min(w0, 640u)) pick = std::pair{w, h};
      }
      if (pick) {
        if (auto r = rebuild(pick->first, pick->second, fps_, bps_, false)) {
          // Logged before the members change, because it names the old size first.
          log()->warn("Encoding {}x{} took {:.0f} ms a frame; encoding at {}x{} from now on",
                      width_, height_, conv + enc, pick->first, pick->second);
          width_ = pick->first;
          height_ = pick->second;
          loop_.status.width = width_;
          loop_.status.height = height_;
          changed = true;
        } else {
          log()->error("Rebuilding the encoder at {}x{} failed: {}", pick->first, pick->second,
                       r.error().display());
        }
      }
    }
  }
  (void)display_open;
  // Cleared after every full window, so each average covers its own window and a new size is
  // judged on its own frames.
  pipe_steps_ = 0;
  pipe_convert_ = pipe_encode_ = {};
  return changed;
}

// Gives the encoder a fresh allowance of 20 steps and 3 seconds, so a pause before the recovery is
// not taken for a stalled encoder.
void EncoderControl::note_recovery() {
  last_output_ = now();
  steps_without_output_ = 0;
}

}  // namespace tq::platform
