/*
 * Checks the rules that turn a session's shared state into capture settings, budgets, mouse key
 * calls and messages, and the step that brings a running capture to the wanted settings. Each test
 * builds a fresh MediaFixture, writes the shared record directly and then calls one of the session
 * functions on it. Where a capture matters, run_with has to come first, because the fixture's
 * capture is not part of the session until then. Results are read from return values, from the
 * scripted capture's call log and from the list of changes the fixture was asked for.
 */
#include <gtest/gtest.h>

#include "tq-core/session/tests/scripted_capture.hpp"

namespace tq::core::session {
namespace {

using namespace std::chrono_literals;
using platform::CaptureSettings;
using proto::QualityPreset;
using testing::MediaFixture;

bool same(const CaptureSettings& a, const CaptureSettings& b) {
  return a.max_long_side == b.max_long_side && a.scale_percent == b.scale_percent &&
         a.fps == b.fps && a.bitrate_kbps == b.bitrate_kbps;
}

// Custom values are limited at both ends: 2 fps and 100 kbps become 5 and 300, 120 fps and 50000
// kbps become 60 and 20000, and 24 fps with 3000 kbps passes unchanged. Size and scale are those
// of the balanced preset in all three.
TEST(MediaState, PresetsGiveTheirSettingsWithCustomClamped) {
  struct Case {
    QualityPreset preset;
    CaptureSettings want;
  } cases[] = {
      {QualityPreset::speed(), {1280, 100, 60, 2500}},
      {QualityPreset::balanced(), {1920, 100, 60, 4500}},
      {QualityPreset::quality(), {2560, 100, 30, 8000}},
      {QualityPreset::custom(2, 100), {1920, 100, 5, 300}},
      {QualityPreset::custom(120, 50000), {1920, 100, 60, 20000}},
      {QualityPreset::custom(24, 3000), {1920, 100, 24, 3000}},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(same(settings_for_preset(c.preset), c.want)) << c.preset.target_fps;
}

TEST(MediaState, WantedSettingsFollowTheControllerOnlyWhileAdaptive) {
  MediaFixture f;
  {
    // The lock is given up at the end of this block, before wanted_settings needs the controller.
    auto rc = f.shared->rate_controller.lock();
    rc->rung = 3;  // (15, 75)
    rc->target_kbps = 0.2;
    rc->chosen_fps = 15;
  }
  // Rung 3 supplies the 75 percent scale, the controller supplies 15 fps, and the target of 0.2
  // kbps is raised to 1.
  EXPECT_TRUE(same(wanted_settings(*f.shared), {1920, 75, 15, 1}));  // never a bitrate of 0
  f.shared->rate_controller.lock()->target_kbps = 90000;             // limited to the ceiling
  EXPECT_TRUE(same(wanted_settings(*f.shared), {1920, 75, 15, 4500}));
  f.shared->adaptive.store(false);
  // With adaptation off the controller's values are ignored altogether and the balanced preset
  // comes back whole.
  EXPECT_TRUE(same(wanted_settings(*f.shared), {1920, 100, 60, 4500}));
}

// The answer is true when nothing had to change and false when the controller was touched. An
// empty third argument leaves adaptation as it is; a value switches it.
TEST(MediaState, QualityChangeRetunesOrReplacesTheController) {
  MediaFixture f;
  // This round trip is the trace that must survive the switches below, up to the last check.
  f.shared->rate_controller.lock()->set_stats_rtt(f.clock.now(), 3);
  EXPECT_TRUE(apply_quality_change(*f.shared, QualityPreset::balanced(), std::nullopt));
  EXPECT_TRUE(apply_quality_change(*f.shared, QualityPreset::balanced(), true));

  EXPECT_FALSE(apply_quality_change(*f.shared, QualityPreset::quality(), std::nullopt));
  {
    auto rc = f.shared->rate_controller.lock();
    EXPECT_EQ(rc->max_kbps, 8000);
    EXPECT_EQ(rc->fps, 30u);
    EXPECT_EQ(rc->reason, proto::RateReason::kPreset);
    // These values are moved away from a fresh controller's, so that 8000 and rung 0 further down
    // can come only from a replacement.
    rc->target_kbps = 2000;
    rc->rung = 2;
  }
  // Off and on again: two new controllers, the path's round trip kept.
  EXPECT_FALSE(apply_quality_change(*f.shared, QualityPreset::quality(), false));
  EXPECT_FALSE(f.shared->adaptive.load());
  EXPECT_TRUE(same(wanted_settings(*f.shared), preset_settings(*f.shared)));
  EXPECT_FALSE(apply_quality_change(*f.shared, QualityPreset::quality(), true));
  auto rc = f.shared->rate_controller.lock();
  EXPECT_EQ(rc->target_kbps, 8000);
  EXPECT_EQ(rc->rung, 0u);
  EXPECT_EQ(rc->reason, proto::RateReason::kPreset);
  EXPECT_EQ(rc->base_rtt(), 3u);
}

// Two kinds of path show up. On a near one 4000 kbps gives 8 Mbit/s, and 25000 kbps gives 40
// Mbit/s instead of the doubled 50. On a far one 4000 kbps gives 1 Mbit/s and 1500 kbps gives
// nothing. The measured round trip stands in when the controller has no base value; with neither,
// or on a relayed path even at 3 ms, the path counts as far.
TEST(MediaState, TileBudgetDependsOnThePath) {
  struct Case {
    std::uint32_t kbps;
    std::optional<std::uint32_t> base_rtt, measured;
    bool relayed;
    std::uint64_t bps;
  } cases[] = {
      {4000, 3, std::nullopt, false, 8'000'000},
      {25000, 3, std::nullopt, false, 40'000'000},
      {4000, 40, std::nullopt, false, 1'000'000},
      {1500, 40, std::nullopt, false, 0},
      {4000, std::nullopt, 10, false, 8'000'000},
      {4000, std::nullopt, std::nullopt, false, 1'000'000},
      {4000, 3, std::nullopt, true, 1'000'000},
  };
  for (const auto& c : cases) {
    MediaFixture f;
    {
      auto rc = f.shared->rate_controller.lock();
      if (c.base_rtt) rc->set_stats_rtt(f.clock.now(), *c.base_rtt);
      rc->relayed = c.relayed;
      rc->constrained = false;
    }
    // No capture is put in place: the running settings and the controller are enough for the
    // budget.
    f.shared->running_settings.set(CaptureSettings{1920, 100, 60, c.kbps});
    EXPECT_EQ(lossless_budget_bps(*f.shared, c.measured), c.bps) << c.kbps;
  }
}

// Four calls leave only two entries, since the hooks are called on a change of the right and not
// on each call. Stopping the session ends the right although the permission itself still stands.
TEST(MediaState, MouseKeysFollowTheViewersRightToControl) {
  MediaFixture f;
  sync_mouse_keys(*f.shared);  // not proven yet
  f.shared->code_proven.store(true);
  f.shared->permissions.write({.keyboard_mouse = true});
  sync_mouse_keys(*f.shared);
  sync_mouse_keys(*f.shared);  // no change, no call
  f.shared->stop_requested.store(true);
  sync_mouse_keys(*f.shared);
  EXPECT_EQ(f.mouse_keys, (std::vector<std::string>{"started viewer-7", "stopped viewer-7"}));
}

TEST(BitrateInPlace, SameSettingsForceAKeyframeAndAnswerTheSize) {
  MediaFixture f;
  f.run_with({1920, 100, 60, 4500});
  // The running settings already equal the wanted ones, so no encoder call is logged; the true
  // argument is what asks for the keyframe. The size comes from the capture's source, which fits
  // the 1920 limit as it is.
  auto out = f.run(change_bitrate_in_place(f.shared, true));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (FrameSize{1920, 1080}));
  EXPECT_EQ(f.capture->keyframes, 1);
  EXPECT_TRUE(f.capture->calls.empty());
}

// The wanted settings are 1920, 100, 60, 4500 throughout. A difference in bitrate alone is tried
// on the running encoder, and a refusal leads to a restart. The size is compared after fitting the
// source: 1280 x 720 lies under both 2560 and 1920, so those limits give the same stream. A
// different frame rate or size restarts without trying the encoder.
TEST(BitrateInPlace, ChangesTheBitrateOrRestartsTheStream) {
  struct Case {
    const char* name;
    CaptureSettings running;
    std::optional<FrameSize> source;
    bool refuse;
    std::vector<std::string> calls;
    std::size_t restarts;
  } cases[] = {
      {"in place", {1920, 100, 60, 3000}, FrameSize{1920, 1080}, false, {"set_bitrate 4500000"}, 0},
      {"same size on a small source",
       {2560, 100, 60, 3000},
       FrameSize{1280, 720},
       false,
       {"set_bitrate 4500000"},
       0},
      {"refused", {1920, 100, 60, 3000}, FrameSize{1920, 1080}, true, {"set_bitrate 4500000"}, 1},
      {"frame rate differs", {1920, 100, 30, 3000}, FrameSize{1920, 1080}, false, {}, 1},
      {"size differs", {1280, 100, 60, 3000}, FrameSize{1920, 1080}, false, {}, 1},
  };
  for (const auto& c : cases) {
    MediaFixture f;
    // Without adaptation the wanted settings are the preset's, so the controller cannot disturb
    // the cases.
    f.shared->adaptive.store(false);
    f.capture->source = c.source;
    if (c.refuse) f.capture->bitrate_answers = {false};
    f.shared->bitrate_in_place_refused.store(true);
    f.run_with(c.running);
    // A restart puts a new capture into the fixture, so the first one is kept to read its call log
    // afterwards.
    auto first = f.capture;
    auto out = f.run(change_bitrate_in_place(f.shared, false));
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(first->calls, c.calls) << c.name;
    EXPECT_EQ(f.changes.size(), c.restarts) << c.name;
    EXPECT_EQ(f.shared->running_settings.get()->bitrate_kbps, 4500u) << c.name;
    // The fixture's own change clears this flag on a restart, so only the in-place cases show that
    // change_bitrate_in_place clears it itself.
    if (c.restarts == 0) {
      EXPECT_FALSE(f.shared->bitrate_in_place_refused.load()) << c.name;
    }
  }
}

// The fixture owns a capture, but without run_with the session has none. The failed start is
// handed to the caller with its text, after a single attempt.
TEST(BitrateInPlace, WithoutACaptureStartsOne) {
  MediaFixture f;
  f.change_answers = {Result<FrameSize>(tq::fail("no such display"))};
  auto out = f.run(change_bitrate_in_place(f.shared, false));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "no such display");
  EXPECT_EQ(f.changes.size(), 1u);
}

// Keeps each text before answering with an error, so a test can see what was sent and also that
// the failure does not reach the caller of send_control_message.
class RecordingChannel final : public TextChannel {
 public:
  std::vector<std::string> texts;
  boost::asio::awaitable<Result<void>> send_text(std::string text) override {
    texts.push_back(std::move(text));
    co_return tq::fail("closed");  // dropped by the sender
  }
};

TEST(MediaState, ControlMessagesGoToTheRegisteredChannel) {
  MediaFixture f;
  proto::control::SourceChanged msg{0, 17, 1280, 720};
  f.run(send_control_message(f.shared, msg));  // nothing registered: nothing happens
  auto channel = std::make_shared<RecordingChannel>();
  f.shared->control_channel.set(channel);
  f.run(send_control_message(f.shared, msg));
  ASSERT_EQ(channel->texts.size(), 1u);
  EXPECT_EQ(channel->texts[0],
            R"({"type":"SourceChanged","payload":{"active_display":0,"active_window":17,)"
            R"("stream_width":1280,"stream_height":720}})");
}

// With no capture there is no expected size, the encoder size is 0 x 0, and the desktop area comes
// from the shared record. A running capture's own area takes precedence over that record.
TEST(MediaState, AccessorsAnswerForNoCaptureAndForARunningOne) {
  MediaFixture f;
  EXPECT_FALSE(expected_stream_size(*f.shared));
  EXPECT_EQ(encoder_frame_size(*f.shared), (FrameSize{0, 0}));
  f.shared->desktop_area.write(platform::DesktopRect{0, 0, 800, 600});
  EXPECT_EQ(current_desktop_area(*f.shared)->width, 800);

  f.capture->source = FrameSize{3840, 2160};
  f.capture->size = {1280, 720};
  f.capture->area = platform::DesktopRect{1920, 0, 3840, 2160};
  f.run_with({1920, 100, 60, 4500});
  // 3840 x 2160 is halved to meet the 1920 limit. Once the source size is unknown, the encoder's
  // 1280 x 720 is the answer instead.
  EXPECT_EQ(expected_stream_size(*f.shared), (FrameSize{1920, 1080}));
  f.capture->source.reset();
  EXPECT_EQ(expected_stream_size(*f.shared), (FrameSize{1280, 720}));
  EXPECT_EQ(encoder_frame_size(*f.shared), (FrameSize{1280, 720}));
  EXPECT_EQ(current_desktop_area(*f.shared)->x, 1920);

  // ScriptedCapture answers false even when it stores a listener, so the stored listener, not the
  // result, tells the two cases apart.
  EXPECT_FALSE(install_pointer_listener(*f.shared, *f.capture));
  EXPECT_FALSE(f.capture->listener);  // not forwarding the cursor
  f.shared->cursor_forwarding.store(true);
  install_pointer_listener(*f.shared, *f.capture);
  ASSERT_TRUE(f.capture->listener);
  // Calling the listener by hand plays the part of the capture; the update has to arrive in the
  // shared pointer_updates value.
  f.capture->listener(platform::PointerUpdate{std::pair{0.5, 0.25}, nullptr, true, false});
  EXPECT_EQ(f.shared->pointer_updates.get()->position->second, 0.25);
}

}  // namespace
}  // namespace tq::core::session
