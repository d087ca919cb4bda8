// The control messages of a proven viewer, the start-up after the proof and the greeting.
#include "tq-core/session/control_dispatch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tq-core/session/display_lists.hpp"
#include "tq-core/session/tests/control_fixture.hpp"

namespace tq::core::session {
namespace {

namespace control = proto::control;
using testing::ControlFixture;
using testing::SessionKind;
using Types = std::vector<std::string>;

// A proven desktop session ("prompt") that the host lets adapt its display.
struct Proven : ControlFixture {
  // With "prompt" the fixture sets code_proven, so these tests can send requests without an
  // exchange. A test that passes "pin" must set the flag itself.
  explicit Proven(SessionKind kind = {"prompt", "desktop"}) : ControlFixture(kind) {
    shared->hooks.display.can_adapt_display = [] { return true; };
  }
};

// Each bad message is dropped without an answer, and the next message is served as usual.
class BadControlMessage : public ::testing::TestWithParam<const char*> {};

// RefreshWindows serves as a probe. Its WindowList as the sole message sent shows both that the
// bad text got no answer and that the loop kept reading. No open event is queued, so no greeting
// mixes in.
TEST_P(BadControlMessage, GetsNoAnswerAndTheSessionGoesOn) {
  Proven f;
  // A plain string takes the raw-text overload of push; the serializer could not produce most of
  // these texts.
  f.channel->push(GetParam());
  f.channel->push(control::RefreshWindows{});
  f.run_control();
  EXPECT_EQ(f.channel->types(), Types{"WindowList"});
  EXPECT_EQ(f.shared->source.get(), platform::CaptureSource::display(1));
  EXPECT_FALSE(f.shared->viewer_area.get().has_value());
  EXPECT_TRUE(f.capture_starts.empty());
  EXPECT_FALSE(f.shared->stop_requested.load());
}

// The texts fail at different stages: parsing, payload types, direction, and the host's own
// checks. A valid message followed by a second JSON value is refused as a whole; had its first
// part been served, two WindowLists would come back instead of one. The last two areas miss the
// limits narrowly, with 199 under 200 and 8.5 over 8.
INSTANTIATE_TEST_SUITE_P(
    Texts, BadControlMessage,
    ::testing::Values(
        "not json", "{\"type\":\"Reboot\"}", "{\"type\":\"RefreshWindows\"} {}",
        R"({"type":"SelectDisplay","payload":{"display_id":"two"}})",
        R"({"type":"SelectDisplay","payload":{"display_id":-1}})",
        R"({"type":"ViewerResolution","payload":{"width":1600,"height":900,"dpr":"x","adapt":true}})",
        // Messages only the host sends.
        R"({"type":"AuthResult","payload":{"ok":true,"reason":null}})",
        R"({"type":"SourceChanged","payload":{"active_display":2,"active_window":null,"stream_width":1,"stream_height":1}})",
        R"({"type":"ClipboardText","payload":{"text":"x"}})",
        // Not on the host's lists, or an implausible area.
        R"({"type":"SelectDisplay","payload":{"display_id":9}})",
        R"({"type":"SelectWindow","payload":{"window_id":77}})",
        R"({"type":"ViewerResolution","payload":{"width":199,"height":900,"dpr":1.0,"adapt":true}})",
        R"({"type":"ViewerResolution","payload":{"width":1600,"height":900,"dpr":8.5,"adapt":true}})"));

TEST(ControlDispatch, AChoiceOffTheListsIsRefusedWithAWarning) {
  Proven f;
  // The fixture lists displays 1 and 2, so 9 parses well and fails at the list check.
  f.channel->push(control::SelectDisplay{9});
  f.run_control();
  EXPECT_EQ(f.count_logs("Viewer viewer-7 asked for Display(9), which the host does not list"), 1);
}

// The limits are inclusive: 200 to 16384 for each side and 0.5 to 8 for the pixel ratio. The first
// two rows sit exactly on them and later rows just outside. NaN compares false with everything, so
// a check that merely looks for values out of range would let it through.
TEST(ControlDispatch, PlausibleAreasAreThoseAHostCanFit) {
  struct Case {
    std::uint32_t w, h;
    double dpr;
    bool plausible;
  };
  const Case cases[] = {{200, 200, 0.5, true},
                        {16'384, 16'384, 8.0, true},
                        {199, 900, 1.0, false},
                        {1600, 16'385, 1.0, false},
                        {1600, 900, 0.49, false},
                        {1600, 900, 8.01, false},
                        {1600, 900, std::nan(""), false},
                        {1600, 900, std::numeric_limits<double>::infinity(), false}};
  for (const auto& c : cases)
    EXPECT_EQ(plausible_area(c.w, c.h, c.dpr), c.plausible) << c.w << "x" << c.h << "@" << c.dpr;
}

TEST(ControlDispatch, TheViewersAreaWakesTheAdaptationOnlyWhenItChanges) {
  Proven f;
  // Taken before the first message, so that the change made by that message counts as new.
  auto watcher = f.shared->viewer_area.watch();
  f.channel->push(control::ViewerResolution{1600, 900, 2.0, true});
  f.run_control();
  ASSERT_TRUE(watcher.has_changed());
  // Marks the first area as seen; without this the later check for no change would still report
  // it.
  const auto area = watcher.borrow_and_update();
  ASSERT_TRUE(area);
  EXPECT_EQ(area->area.width, 1600u);
  EXPECT_EQ(area->area.dpr, 2.0);
  EXPECT_TRUE(area->adapt);

  // The control task is run again on the same fixture. The area lives in the shared record, so it
  // carries over from the first run and this equal one must not wake the watcher.
  f.channel->push(control::ViewerResolution{1600, 900, 2.0, true});
  f.channel->push(control::ViewerResolution{100, 100, 2.0, true});  // implausible: kept
  f.run_control();
  EXPECT_FALSE(watcher.has_changed());

  // Turning adaptation off clears the area whatever the numbers.
  f.channel->push(control::ViewerResolution{1, 1, 99.0, false});
  f.run_control();
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_FALSE(f.shared->viewer_area.get().has_value());
}

TEST(ControlDispatch, SelectingADisplayOrWindowSwitchesTheCaptureAndTellsTheViewer) {
  Proven f;
  auto watcher = f.shared->viewer_area.watch();
  f.channel->push(control::SelectDisplay{2});
  f.channel->push(control::SelectWindow{4194305});
  f.run_control();
  // Both choices are on the fixture's lists, and each starts a capture of its own, in the order
  // asked.
  EXPECT_EQ(f.capture_starts,
            (std::vector<platform::CaptureSource>{platform::CaptureSource::display(2),
                                                  platform::CaptureSource::window(4194305)}));
  // A window is announced with display 0 and its id, a display with no window. The size is the
  // capture's 1280 by 720, not the 2560 by 1440 of display 2.
  EXPECT_EQ(f.channel->all<control::SourceChanged>(),
            (std::vector<control::SourceChanged>{{2, std::nullopt, 1280, 720},
                                                 {0, 4194305u, 1280, 720}}));
  EXPECT_EQ(f.shared->source.get(), platform::CaptureSource::window(4194305));
  // No ViewerResolution was sent; the switch itself wakes the adaptation, as the new source may
  // need another fit.
  EXPECT_TRUE(watcher.has_changed());
}

TEST(ControlDispatch, AFailedSwitchKeepsTheChoiceAndSaysNothing) {
  Proven f;
  // Used up by the next capture start, so the switch to display 2 fails once.
  f.capture_failures.push_back("Display 2 is gone");
  f.channel->push(control::SelectDisplay{2});
  f.run_control();
  EXPECT_TRUE(f.channel->sent_texts().empty());
  EXPECT_EQ(f.count_logs("Switching to Display(2) failed: Display 2 is gone"), 1);
  // The source is recorded even though its capture did not start, and no SourceChanged goes out
  // for a picture that never came.
  EXPECT_EQ(f.shared->source.get(), platform::CaptureSource::display(2));
}

// Display 2 is on the list, so the lock alone is what refuses it. A locked source also leaves
// RefreshWindows unanswered, as the viewer has nothing to choose from; that request logs no
// warning of this kind.
TEST(ControlDispatch, ASourceTheHostLockedCannotChange) {
  Proven f;
  f.shared->source.set(platform::CaptureSource::window(4194305));
  f.shared->source_locked.store(true);
  f.channel->push(control::SelectDisplay{2});
  f.channel->push(control::RefreshWindows{});
  f.run_control();
  EXPECT_TRUE(f.channel->sent_texts().empty());
  EXPECT_TRUE(f.capture_starts.empty());
  EXPECT_EQ(f.count_logs("Viewer viewer-7 asked to change the shared source; the host locked it"),
            1);
}

// The "files" kind makes the fixture clear is_desktop. The area sent is plausible and both
// capabilities are on, so these messages would take effect in a desktop session.
TEST(ControlDispatch, DesktopOnlyRequestsDoNothingInAFilesSession) {
  Proven f(SessionKind{"prompt", "files"});
  auto watcher = f.shared->viewer_area.watch();
  f.channel->push(control::QualityChange{proto::QualityPreset::speed(), false});
  f.channel->push(control::ViewerResolution{1600, 900, 1.0, true});
  f.channel->push(control::ViewerCapabilities{true, true});
  f.run_control();
  EXPECT_TRUE(f.channel->sent_texts().empty());
  EXPECT_FALSE(watcher.has_changed());
  EXPECT_FALSE(f.shared->cursor_forwarding.load());
  EXPECT_FALSE(f.shared->lossless_requested.load());
  EXPECT_EQ(f.shared->quality_preset.get(), proto::QualityPreset::balanced());
}

TEST(ControlDispatch, CapabilitiesStartEachFeatureOnce) {
  Proven f;
  f.channel->push(control::ViewerCapabilities{true, true});
  f.channel->push(control::ViewerCapabilities{true, true});
  // The pointer task it starts runs until its cell closes.
  std::thread loop([&] { f.run_control(); });
  // Waits for the log line and for an empty queue. Closing the cell earlier could end the test
  // before the second message was read, and a count of one would then prove nothing.
  ASSERT_TRUE(core::testing::eventually(
      [&] { return f.count_logs("shows the pointer itself") > 0 && f.channel->events.empty(); }));
  // Ends the pointer task, which lets the join below return.
  f.shared->pointer_updates.close();
  loop.join();
  EXPECT_EQ(f.count_logs("Viewer viewer-7 shows the pointer itself"), 1);
  EXPECT_TRUE(f.shared->lossless_requested.load());
  EXPECT_TRUE(f.shared->lossless_notify.pending());
}

TEST(ControlDispatch, CallSignalsReachTheShellAndStopSessionEnds) {
  Proven f;
  f.channel->push(control::CallSignal{proto::JsonValue(std::string("offer"))});
  f.channel->push(control::StopSession{});
  // Must stay unread: an answer would show up in the texts sent.
  f.channel->push(control::RefreshWindows{});
  f.run_control();
  EXPECT_EQ(f.events->count("call_signal viewer-7"), 1u);
  EXPECT_TRUE(f.shared->viewer_stopped.load());
  EXPECT_TRUE(f.shared->stop_requested.load());
  EXPECT_TRUE(f.channel->sent_texts().empty());
}

TEST(ControlDispatch, AQualityChangeAnswersWithTheStream) {
  Proven f;
  // Sets up a balanced stream first, so that the message has something to change.
  f.run_with(settings_for_preset(proto::QualityPreset::balanced()));
  f.channel->push(control::QualityChange{proto::QualityPreset::quality(), std::nullopt});
  f.run_control();
  EXPECT_EQ(f.shared->quality_preset.get(), proto::QualityPreset::quality());
  const auto changed = f.channel->all<control::SourceChanged>();
  ASSERT_EQ(changed.size(), 1u);
  // The answer is a SourceChanged although the source stays display 1; the message also carries
  // the stream's size.
  EXPECT_EQ(changed[0].active_display, 1u);
}

// The greeting, by the kind of session.
struct GreetingCase {
  const char* name;
  // Kinds other than "desktop" make the fixture lock the source, which empties both lists in the
  // greeting.
  std::string session_kind;
  std::optional<platform::CaptureSource> fixed;  // a window the host fixed
  bool windows_fail = false;
};

class Greeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(Greeting, CarriesTheListsTheViewerMayChooseFrom) {
  const GreetingCase& c = GetParam();
  Proven f(SessionKind{"pin", c.session_kind});
  // start_after_proof is called directly, without an exchange, so the flag that a successful proof
  // would set is set by hand.
  f.shared->code_proven.store(true);
  if (c.fixed) {
    f.shared->source.set(*c.fixed);
    f.shared->source_locked.store(true);
  }
  // A failing window list must not hold back the greeting: it goes out with no windows but with
  // all displays.
  f.windows_fail = c.windows_fail;
  f.run(start_after_proof(f.context()));

  const auto hello = f.channel->all<control::Hello>();
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].platform, "linux");
  EXPECT_EQ(hello[0].hostname, "test-host");
  const bool locked = f.shared->source_locked.load();
  // Locked covers two situations: a window fixed by the host, and a session without a picture. In
  // both the viewer has no source to choose.
  EXPECT_EQ(hello[0].displays, locked ? std::vector<proto::MonitorInfo>{} : f.monitors);
  EXPECT_EQ(hello[0].windows,
            locked || c.windows_fail ? std::vector<proto::WindowInfo>{} : f.windows);
  // Window 77 is not on the fixture's list. A source fixed by the host need not be listed, whereas
  // a viewer asking for 77 is ignored.
  if (c.fixed) {
    EXPECT_EQ(hello[0].active_display, 0u);
    EXPECT_EQ(hello[0].active_window, c.fixed->id);
  } else {
    EXPECT_EQ(hello[0].active_display, 1u);
    EXPECT_EQ(hello[0].active_window, std::nullopt);
  }
  const bool desktop = c.session_kind == "desktop";
  // A tunnel or files session starts no capture, so the stream width in its greeting is 0 while
  // the active display is still given as 1.
  EXPECT_EQ(f.capture_starts.size(), desktop ? 1u : 0u);
  EXPECT_EQ(hello[0].stream_width, desktop ? 1280u : 0u);
  const auto status = f.channel->all<control::ResolutionStatus>();
  if (desktop) {
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], (control::ResolutionStatus{true, false, std::nullopt, std::nullopt}));
    // The greeting must come first; the status follows it.
    EXPECT_EQ(f.channel->types().front(), "Hello");
  } else {
    EXPECT_TRUE(status.empty());
  }
  EXPECT_EQ(f.count_logs("Control channel ready for viewer-7 (Ann)"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Greeting,
    ::testing::Values(GreetingCase{"desktop", "desktop", std::nullopt},
                      GreetingCase{"fixed_window", "desktop", platform::CaptureSource::window(77)},
                      GreetingCase{"tunnel", "tunnel", std::nullopt},
                      GreetingCase{"files", "files", std::nullopt},
                      GreetingCase{"windows_unlisted", "desktop", std::nullopt, true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Greeting, RepeatsTheCachedResolutionStatus) {
  Proven f;
  // Differs from the default state in its second and fourth fields, so the greeting must have read
  // the cached value rather than built a fresh one.
  f.shared->resolution_status.set(ResolutionState{true, true, std::nullopt, 2u});
  f.run(greet_viewer(f.context()));
  EXPECT_EQ(f.channel->all<control::ResolutionStatus>(),
            (std::vector<control::ResolutionStatus>{{true, true, std::nullopt, 2u}}));
}

TEST(Greeting, LetsTheHostsCallSignalsGo) {
  Proven f(SessionKind{"pin", "desktop"});
  // Stands in for the exchange that a "pin" session would otherwise have to complete.
  f.shared->code_proven.store(true);
  f.run(start_after_proof(f.context()));
  EXPECT_TRUE(f.shared->greeted.load());
  // Nobody waits for this wake here, so it stays pending; a task that starts waiting after the
  // greeting still finds it.
  EXPECT_TRUE(f.shared->greeting_sent.pending());
  EXPECT_EQ(f.channel->types(), (Types{"Hello", "ResolutionStatus"}));
}

}  // namespace
}  // namespace tq::core::session
