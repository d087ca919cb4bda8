/*
 * Checks how encoder settings are chosen, applied, read back and worded, first against a fake
 * codec interface and then through x264 and the synthetic transform. The fake logs each set call
 * and answers reads from what it accepted, so a test can compare both the order of the calls and
 * the resulting report. Refusals gather in the settings object and end up in the report. Buffer
 * sizes follow from bitrate / 8 / fps, rounded down, and the Intel cases hold them in bits.
 */
#include "tq-platform/encode/codec_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tq-platform/capture/capture.hpp"
#include "tq-platform/encode/encoder_select.hpp"
#include "tq-platform/x264/synthetic_async.hpp"
#include "tq-platform/x264/x264_encoder.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;
using P = sys::CodecProperty;

// A codec interface that keeps what it is given and refuses what the test says.
struct FakeCodec : sys::CodecApi {
  // Attempts in call order, refused ones included; values holds only what was accepted.
  std::vector<std::pair<P, sys::CodecValue>> sets;
  std::map<P, sys::CodecValue> values;
  // A refused property still claims to be supported and fails when set; an unsupported one fails
  // both ways.
  std::set<P> refused, unsupported;
  // Empty makes the query itself fail, which differs from an encoder that answers no.
  std::optional<bool> modifiable = true;
  std::optional<std::uint32_t> buffer_back;  // what the buffer reads back as, when it differs

  Result<void> set_value(P p, sys::CodecValue v) override {
    sets.emplace_back(p, v);
    if (refused.count(p) || unsupported.count(p))
      return fail("The parameter is incorrect. (0x80070057)");
    values[p] = v;
    return {};
  }
  Result<void> is_supported(P p) override {
    if (unsupported.count(p)) return fail("no");
    return {};
  }
  Result<sys::CodecValue> get_value(P p) override {
    // The override wins over a stored value, so a set can succeed and still read back as something
    // else.
    if (p == P::kBufferSize && buffer_back) return sys::CodecValue{*buffer_back};
    auto it = values.find(p);
    if (it == values.end()) return fail("unset");
    return it->second;
  }
  Result<bool> is_modifiable(P) override {
    if (!modifiable) return fail("E_NOTIMPL");
    return *modifiable;
  }
};

// Gives a literal the 32-bit unsigned type; a bare 900 would be an int.
sys::CodecValue u32(std::uint32_t v) { return v; }

// The vector is compared whole, so a changed order, an extra call or a missing one fails the case.
struct CreationCase {
  const char* what;
  CreationSettings settings;
  std::vector<std::pair<P, sys::CodecValue>> sets;
};

// One frame at 8,000,000 bit/s and 30 fps is 8,000,000 / 8 / 30 = 33,333 bytes. The Intel case
// expects four such frames in bits: 33,333 * 4 * 8 = 1,066,656. One second of the bitrate is
// 1,000,000 bytes, which caps the request of 5,000,000.
TEST(CodecSettings, CreationSettingsInTheirOrder) {
  // The settings list the hardware and Intel flags, width, height, fps, bitrate in bit/s and the
  // requested buffer in bytes. The GOP is thirty seconds of frames: 900 at 30 fps, and 30 when fps
  // 0 counts as 1. That last case also gives a buffer of 2,000,000 / 8 / 1 = 250,000 bytes.
  // Software gets no B-picture setting, and its quality vs speed is 0 instead of 70.
  const CreationCase cases[] = {
      {"hardware at 1080p30, 8000 kbit/s",
       {true, false, 1920, 1080, 30, 8'000'000, 0},
       {{P::kLowLatencyMode, true},
        {P::kRateControlMode, u32(0)},
        {P::kMeanBitRate, u32(8'000'000)},
        {P::kBufferSize, u32(33'333)},
        {P::kGopSize, u32(900)},
        {P::kDefaultBPictureCount, u32(0)},
        {P::kQualityVsSpeed, u32(70)}}},
      {"Intel: the macroblock and four-frame floor, in bits, and the scenario",
       {true, true, 1920, 1080, 30, 8'000'000, 0},
       {{P::kLowLatencyMode, true},
        {P::kRateControlMode, u32(0)},
        {P::kMeanBitRate, u32(8'000'000)},
        {P::kBufferSize, u32(1'066'656)},
        {P::kGopSize, u32(900)},
        {P::kDefaultBPictureCount, u32(0)},
        {P::kQualityVsSpeed, u32(70)},
        {P::kScenarioInfo, u32(1)}}},
      {"a buffer request within a second of the bitrate",
       {true, false, 1920, 1080, 30, 8'000'000, 200'000},
       {{P::kLowLatencyMode, true},
        {P::kRateControlMode, u32(0)},
        {P::kMeanBitRate, u32(8'000'000)},
        {P::kBufferSize, u32(200'000)},
        {P::kGopSize, u32(900)},
        {P::kDefaultBPictureCount, u32(0)},
        {P::kQualityVsSpeed, u32(70)}}},
      {"a request beyond a second is held to a second",
       {true, false, 1920, 1080, 30, 8'000'000, 5'000'000},
       {{P::kLowLatencyMode, true},
        {P::kRateControlMode, u32(0)},
        {P::kMeanBitRate, u32(8'000'000)},
        {P::kBufferSize, u32(1'000'000)},
        {P::kGopSize, u32(900)},
        {P::kDefaultBPictureCount, u32(0)},
        {P::kQualityVsSpeed, u32(70)}}},
      {"software ignores the request; fps 0 counts as 1",
       {false, false, 1280, 720, 0, 2'000'000, 500'000},
       {{P::kLowLatencyMode, true},
        {P::kRateControlMode, u32(0)},
        {P::kMeanBitRate, u32(2'000'000)},
        {P::kBufferSize, u32(250'000)},
        {P::kGopSize, u32(30)},
        {P::kQualityVsSpeed, u32(0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCodec codec;
    // The settings keep a plain pointer to the codec, so the codec is declared first and outlives
    // them.
    CodecSettings s{&codec, {}};
    apply_creation_settings(s, c.settings);
    EXPECT_EQ(codec.sets, c.sets);
    EXPECT_TRUE(s.refusals.empty());
  }
}

// Without an interface every setting is still tried and leaves one refusal, and the report shows a
// question mark for each value it cannot read.
TEST(CodecSettings, RefusalsAndTheReportWithoutACodecInterface) {
  CodecSettings none;
  apply_creation_settings(none, {false, false, 1280, 720, 30, 2'000'000, 0});
  // Six and not seven, because software has no B-picture setting. The buffer is 2,000,000 / 8 / 30
  // = 8333 bytes.
  const std::vector<std::string> six{"low latency on (the encoder exposes no ICodecAPI)",
                                     "rate control 0 (the encoder exposes no ICodecAPI)",
                                     "mean bitrate 2000000 (the encoder exposes no ICodecAPI)",
                                     "buffer size 8333 (the encoder exposes no ICodecAPI)",
                                     "GOP 900 (the encoder exposes no ICodecAPI)",
                                     "quality vs speed 0 (the encoder exposes no ICodecAPI)"};
  EXPECT_EQ(none.refusals, six);
  // Callers may add refusals of their own; the report joins them after the others with a comma.
  none.refusals.push_back("the colours on the input type (refused)");
  std::string refused;
  for (const auto& r : none.refusals) refused += (refused.empty() ? "" : ", ") + r;
  EXPECT_EQ(describe_encoder_settings(none, "soft", std::nullopt, false),
            "H.264 encoder soft: rate control ?, mean bitrate ?, buffer ?, GOP ?, low latency ?, "
            "quality vs speed ?, scenario ?, profile encoder default; refused: " +
                refused);
  // A profile handed in by the caller is shown even when there is no interface to read one from.
  EXPECT_NE(describe_encoder_settings(none, "soft", 66, false).find("profile Baseline;"),
            std::string::npos);

  // With an interface: unsupported and refused values read differently.
  FakeCodec codec;
  // The support query stops this one, so its reason is the fixed text; the refused property passes
  // the query and carries the error of the failed set.
  codec.unsupported = {P::kScenarioInfo};
  codec.refused = {P::kQualityVsSpeed};
  CodecSettings s{&codec, {}};
  apply_creation_settings(s, {true, true, 64, 64, 30, 1'000'000, 0});
  EXPECT_EQ(s.refusals, (std::vector<std::string>{
                            "quality vs speed 70 (The parameter is incorrect. (0x80070057))",
                            "scenario display remoting 1 (not supported)"}));
}

TEST(CodecSettings, ReportReadsBackWhatTheEncoderTook) {
  FakeCodec codec;
  CodecSettings s{&codec, {}};
  apply_creation_settings(s, {true, true, 1920, 1080, 30, 8'000'000, 0});
  // Creation does not set the profile, so the test plants one for the report to read back when the
  // caller passes none.
  codec.values[P::kProfile] = u32(100);
  // The last argument says the buffer is held in bits: 1,066,656 / 8 gives the 133,332 bytes in
  // the text.
  EXPECT_EQ(describe_encoder_settings(s, "Intel Quick Sync", std::nullopt, true),
            "H.264 encoder Intel Quick Sync: rate control CBR, mean bitrate 8000 kbit/s, buffer "
            "133332 bytes, GOP 900 frames, low latency on, quality vs speed 70, scenario display "
            "remoting, profile High; refused: none");

  struct Shown {
    std::uint32_t value;
    const char* rate_control;
    const char* scenario;
  };
  // Each number is stored under both properties, so one row checks two name tables. The row with 9
  // shows the fallback for a number without a name.
  const Shown shown[] = {{0, "CBR", "unknown"},
                         {1, "peak-constrained VBR", "display remoting"},
                         {2, "unconstrained VBR", "video conference"},
                         {3, "quality", "archive"},
                         {4, "low-delay VBR", "live streaming"},
                         {5, "global VBR", "camera record"},
                         {6, "global low-delay VBR", "display remoting with feature map"},
                         {9, "mode 9", "9"}};
  for (const auto& c : shown) {
    codec.values[P::kRateControlMode] = u32(c.value);
    codec.values[P::kScenarioInfo] = u32(c.value);
    const auto text = describe_encoder_settings(s, "e", 66, false);
    EXPECT_NE(text.find(std::string("rate control ") + c.rate_control + ","), std::string::npos)
        << text;
    // The closing comma matters: without it, "display remoting" would also match "display remoting
    // with feature map".
    EXPECT_NE(text.find(std::string("scenario ") + c.scenario + ","), std::string::npos) << text;
  }
  // The codec still holds profile 100 from above, so these rows also show that the argument takes
  // precedence over the value read back. 88 has no name and is printed as a number.
  const std::pair<std::uint32_t, const char*> profiles[] = {{66, "Baseline"},
                                                            {77, "Main"},
                                                            {100, "High"},
                                                            {256, "Constrained Baseline"},
                                                            {257, "Constrained High (UVC)"},
                                                            {88, "88"}};
  for (const auto& [value, name] : profiles)
    EXPECT_NE(
        describe_encoder_settings(s, "e", value, false).find(std::string("profile ") + name + ";"),
        std::string::npos);
  codec.values[P::kLowLatencyMode] = false;
  EXPECT_NE(describe_encoder_settings(s, "e", 66, false).find("low latency off,"),
            std::string::npos);
}

// The log state carries over from one report to the next, so the order of the calls and the clock
// steps between them decide the levels.
TEST(CodecSettings, BufferUpdateLinesAndTheirLevels) {
  FakeCodec codec;
  base::ManualClock clock;
  EncoderLogState log;
  // 4000 kbit/s at 30 fps: one frame is 16666 bytes.
  auto update = update_buffer_size_in_place(codec, 4'000'000, 30, 1280, 720, false, 0);
  EXPECT_EQ(update.asked, 16'666u);
  EXPECT_EQ(update.read_back, 16'666u);
  // The first report, with a changed bitrate, is at info level.
  auto line = report_buffer_update("enc", 2'000'000, 4'000'000, 30, update, log, clock.now());
  EXPECT_EQ(line.level, spdlog::level::info);
  EXPECT_EQ(
      line.text,
      "enc: bitrate 2000 -> 4000 kbit/s at 30 fps; rate-control buffer 16666 bytes asked "
      "(1.0 frames), it reads back 16666 bytes; it says the size can change while it streams");
  // Nine seconds after the info line an unchanged bitrate drops to debug; the tenth second brings
  // info back.
  clock.advance(9s);
  line = report_buffer_update("enc", 4'000'000, 4'000'000, 30, update, log, clock.now());
  EXPECT_EQ(line.level, spdlog::level::debug);
  clock.advance(1s);
  EXPECT_EQ(report_buffer_update("enc", 4'000'000, 4'000'000, 30, update, log, clock.now()).level,
            spdlog::level::info);

  // A value that reads back different warns once, then follows the info/debug rhythm.
  codec.buffer_back = 8'000;
  codec.modifiable = std::nullopt;
  // The request of 100,000 bytes is below one second of the bitrate (500,000), so it is asked for
  // as it stands: 100,000 / 16,666 is 6.0 frames.
  update = update_buffer_size_in_place(codec, 4'000'000, 30, 1280, 720, false, 100'000);
  EXPECT_EQ(update.asked, 100'000u);
  line = report_buffer_update("enc", 4'000'000, 4'000'000, 30, update, log, clock.now());
  EXPECT_EQ(line.level, spdlog::level::warn);
  EXPECT_EQ(line.text,
            "enc: bitrate 4000 -> 4000 kbit/s at 30 fps; rate-control buffer 100000 bytes asked "
            "(6.0 frames), it reads back 8000 bytes; it does not say whether the size can change "
            "while it streams");
  // The mismatch persists, but this log state has already warned, and no time has passed since.
  EXPECT_EQ(report_buffer_update("enc", 4'000'000, 4'000'000, 30, update, log, clock.now()).level,
            spdlog::level::debug);

  // A refused value on a fresh encoder, which cannot say what it holds.
  EncoderLogState fresh;
  codec.refused = {P::kBufferSize};
  codec.buffer_back.reset();
  // The earlier update stored 100,000 here; left in place, it would be read back instead of
  // nothing.
  codec.values.erase(P::kBufferSize);
  codec.modifiable = false;
  update = update_buffer_size_in_place(codec, 4'000'000, 30, 1280, 720, false, 0);
  // Uses the fresh state because log has spent its warning, and this line has to be a warning
  // again.
  line = report_buffer_update("enc", 4'000'000, 4'000'000, 30, update, fresh, clock.now());
  EXPECT_EQ(line.level, spdlog::level::warn);
  EXPECT_EQ(line.text,
            "enc: bitrate 4000 -> 4000 kbit/s at 30 fps; rate-control buffer 16666 bytes asked "
            "(1.0 frames), refused (The parameter is incorrect. (0x80070057)); it reads back "
            "nothing; it says the size cannot change while it streams");
}

// Walks through the ways a bitrate change can fail, then one that succeeds. The new bitrate is
// given in bit/s, while the refusal text speaks of kbit/s.
TEST(CodecSettings, BitrateInPlaceRefusals) {
  FakeCodec codec;
  EncoderLogState log;
  const std::string name = "enc";
  base::ManualClock clock;
  InPlaceEncoder fixed{&codec, name, true, true, 8'000'000, 30, 1920, 1080, 0};
  auto r = change_bitrate_in_place(fixed, 4'000'000, log, clock.now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "enc keeps the 8000 kbit/s it was created with while it streams");
  // The refusal comes before any call to the codec, so the running encoder is left untouched.
  EXPECT_TRUE(codec.sets.empty());
  InPlaceEncoder without{nullptr, name, false, false, 8'000'000, 30, 1920, 1080, 0};
  EXPECT_EQ(change_bitrate_in_place(without, 4'000'000, log, clock.now()).error().display(),
            "the encoder exposes no ICodecAPI");
  codec.refused = {P::kMeanBitRate};
  InPlaceEncoder plain{&codec, name, false, false, 8'000'000, 30, 1920, 1080, 0};
  EXPECT_EQ(change_bitrate_in_place(plain, 4'000'000, log, clock.now()).error().display(),
            "CODECAPI_AVEncCommonMeanBitRate 4000000: The parameter is incorrect. (0x80070057)");
  codec.refused.clear();
  // The fake also logged the refused attempt, which would otherwise stand in front of the expected
  // calls.
  codec.sets.clear();
  EXPECT_TRUE(change_bitrate_in_place(plain, 4'000'000, log, clock.now()));
  // The bitrate goes first and the buffer follows, resized to one frame of the new rate: 4,000,000
  // / 8 / 30 = 16,666 bytes.
  EXPECT_EQ(codec.sets, (std::vector<std::pair<P, sys::CodecValue>>{
                            {P::kMeanBitRate, u32(4'000'000)}, {P::kBufferSize, u32(16'666)}}));
}

TEST(CodecSettings, StatisticsLine) {
  EncoderStatistics st;
  // Rounded to whole seconds in the text, so 10.6 reads as 11.
  st.seconds = 10.6;
  // Against the budget of 33,333 bytes this is 150%.
  st.largest_bytes = 50'000;
  st.largest_keyframe = true;
  st.frames = 318;
  st.new_pictures = 200;
  st.keyframes = 1;
  st.budget_bytes = 33'333;
  st.at_90_percent = 4;
  st.kbps_sent = 7950;
  st.filler_percent = 2;
  EXPECT_EQ(format_encoder_statistics(st, "enc", 8'000'000, 30, 33'333u),
            "enc over 11 s at 8000 kbit/s and 30 fps: 318 frames, new pictures 200, keyframes 1; "
            "largest 50000 bytes without filler (150% of its one-frame budget of 33333 bytes, a "
            "keyframe); 4 frames at 90% of their budget or more; 7950 kbit/s sent, 2% of it "
            "filler; buffer read back 33333 bytes");
  // A zero budget must not be divided by; the share is given as 0%.
  st.budget_bytes = 0;
  st.largest_keyframe = false;
  const auto text = format_encoder_statistics(st, "enc", 8'000'000, 30, std::nullopt);
  EXPECT_NE(text.find("(0% of its one-frame budget of 0 bytes, not a keyframe)"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("buffer read back ? (it does not say)")) << text;
}

// The same rules over x264 itself and the synthetic asynchronous transform around it.
TEST(CodecSettingsX264, SoftwareReportAndBitrateInPlace) {
  // The configuration takes kbit/s: 2500 gives a buffer of 2,500,000 / 8 / 30 = 10,416 bytes.
  auto enc = x264::create_x264_encoder({1280, 720, 30, 2500, 0});
  ASSERT_TRUE(enc) << enc.error().display();
  EXPECT_EQ((*enc)->settings_report(),
            std::string("H.264 encoder ") + kSoftwareEncoderName +
                ": rate control CBR, mean bitrate 2500 kbit/s, buffer 10416 bytes, GOP 900 frames, "
                "low latency on, quality vs speed 0, scenario ?, profile Baseline; refused: none");
  // Here the unit is bit/s, and config() shows the result in kbit/s again. The buffer grows with
  // the rate to 5,000,000 / 8 / 30 = 20,833 bytes.
  ASSERT_TRUE((*enc)->set_bitrate_in_place(5'000'000));
  EXPECT_EQ((*enc)->buffer_read_back(), 20'833u);
  EXPECT_EQ((*enc)->config().bitrate_kbps, 5000u);
  // Encodes after the change, to show that the encoder still delivers a keyframe at the new rate.
  std::vector<std::uint8_t> frame(1280 * 720 * 3 / 2, 100);
  auto out = (*enc)->encode(frame, 0ns, 33ms, true);
  ASSERT_TRUE(out && out->size() == 1);
  EXPECT_TRUE((*out)[0].idr);
}

struct SyntheticCase {
  const char* what;
  std::optional<std::string> vendor;
  bool codec_api;
  const char* report_tail;     // from "rate control" on
  const char* in_place_error;  // none: the bitrate changes in place
};

// Puts each case through creation, the settings report and a bitrate change in place. The Intel
// vendor string has lower case and spaces around it, so matching has to ignore both. Its buffer is
// four frames, 4 * 10,416 = 41,664 bytes, and it keeps the bitrate it was created with. Without an
// interface a hardware encoder lists seven refusals, B-frames among them.
TEST(CodecSettingsX264, SyntheticHardwareEncoders) {
  const SyntheticCase cases[] = {
      {"a vendor without rules", "VEN_10DE", true,
       "rate control CBR, mean bitrate 2500 kbit/s, buffer 10416 bytes, GOP 900 frames, low "
       "latency on, quality vs speed 70, scenario ?, profile Baseline; refused: none",
       nullptr},
      {"Intel: the buffer in bits with its floor; no scenarios here", " ven_8086 ", true,
       "rate control CBR, mean bitrate 2500 kbit/s, buffer 41664 bytes, GOP 900 frames, low "
       "latency on, quality vs speed 70, scenario ?, profile Baseline; refused: scenario display "
       "remoting 1 (not supported)",
       "keeps the 2500 kbit/s it was created with while it streams"},
      {"no codec interface", std::nullopt, false,
       "rate control ?, mean bitrate ?, buffer ?, GOP ?, low latency ?, quality vs speed ?, "
       "scenario ?, profile encoder default; refused: low latency on (the encoder exposes no "
       "ICodecAPI), rate control 0 (the encoder exposes no ICodecAPI), mean bitrate 2500000 (the "
       "encoder exposes no ICodecAPI), buffer size 10416 (the encoder exposes no ICodecAPI), GOP "
       "900 (the encoder exposes no ICodecAPI), B-frames 0 (the encoder exposes no ICodecAPI), "
       "quality vs speed 70 (the encoder exposes no ICodecAPI)",
       "the encoder exposes no ICodecAPI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::ManualClock clock;
    auto faults = std::make_shared<x264::SyntheticFaults>();
    // Set before the candidates are listed and the encoder is created, so both steps see the
    // vendor and the interface choice of this case.
    faults->vendor = c.vendor;
    faults->codec_api = c.codec_api;
    x264::SyntheticTransforms transforms(clock, faults);
    auto candidates = transforms.hardware_candidates();
    ASSERT_TRUE(candidates && candidates->size() == 1);
    auto enc = transforms.create_hardware(candidates->front(), {1280, 720, 30, 2500, 0});
    ASSERT_TRUE(enc) << enc.error().display();
    EXPECT_EQ((*enc)->settings_report(),
              "H.264 encoder " + candidates->front().name + ": " + c.report_tail);
    auto r = (*enc)->set_bitrate_in_place(5'000'000);
    if (!c.in_place_error) {
      EXPECT_TRUE(r);
      EXPECT_EQ((*enc)->buffer_read_back(), 20'833u);
    } else {
      ASSERT_FALSE(r);
      // Only part of the message is compared, because the text can begin with the name of the
      // encoder.
      EXPECT_NE(r.error().display().find(c.in_place_error), std::string::npos)
          << r.error().display();
    }
  }
}

}  // namespace
}  // namespace tq::platform
