// Display adaptation: outcomes on in-memory display modes, the refusals, the status cache and
// the wait after a change that came too soon.
#include "tq-core/session/display_adaptation.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tq-core/session/session_end.hpp"
#include "tq-core/session/tests/control_fixture.hpp"
#include "tq-platform/fake/fake_display_modes.hpp"
#include "tq-platform/fake/fake_monitors.hpp"

namespace tq::core::session {
namespace {

namespace control = proto::control;
using namespace std::chrono_literals;
using core::testing::eventually;
using core::testing::stays_false;
using Status = control::ResolutionStatus;

// The task under test runs on `loop` while the test thread feeds it through `viewer_area` and
// watches the channel. `done` is atomic because stop() polls it from the test thread.
struct AdaptTest : testing::ControlFixture, ::testing::Test {
  std::shared_ptr<platform::fake::FakeDisplayModes> modes =
      std::make_shared<platform::fake::FakeDisplayModes>();
  std::shared_ptr<platform::fake::FakeMonitorSource> monitors_source =
      std::make_shared<platform::fake::FakeMonitorSource>();
  // The display service keeps time on a clock of its own. Advancing the session's `clock`, as
  // stop() and the tests do, leaves this one where it is.
  std::shared_ptr<base::ManualClock> display_clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<platform::DisplayModeService> service;
  std::thread loop;
  std::atomic<bool> done{false};

  AdaptTest() : ControlFixture(testing::SessionKind{"prompt", "desktop"}) {
    // The name DP-1 has to be the same here and in modes->add() below, since current() looks the
    // modes up by it.
    monitors_source->monitors = {
        {11, platform::sys::MonitorDetails{{0, 0, 1920, 1080}, "DP-1", true}, 96}};
    modes->add("DP-1", {1920, 1080, 60}, {{1280, 720, 60}, {1600, 900, 60}, {1920, 1080, 60}});
    service = platform::DisplayModeService::create({modes, monitors_source, display_clock});
    shared->hooks.display = platform::display_mode_control(service);
    // The first flag is the right to keyboard and mouse. Without it the task refuses with "The
    // host allows viewing only".
    shared->permissions.write(proto::SessionPermissions{true, false, false, false, false});
  }
  // A failed ASSERT leaves a test early, so the thread is joined here too: destroying a
  // std::thread that is still joinable ends the process.
  ~AdaptTest() override { stop(); }

  void start() {
    // The watcher is taken before the thread exists, so a request set right after start() cannot
    // come ahead of it.
    auto watcher = shared->viewer_area.watch();
    loop = std::thread([this, watcher] {
      run(adapt_display_resolution(shared, watcher));
      done = true;
    });
  }
  void stop() {
    // Lets stop() be called twice, once by a test and again by the destructor.
    if (!loop.joinable()) return;
    shared->viewer_area.close();
    // One advance would not do: the task may begin a wait after it, with a deadline counted from
    // the later time. So the clock moves on until the task has returned.
    while (!done) {
      clock.advance(1s);  // a pending wait after a refusal as too soon
      std::this_thread::sleep_for(1ms);
    }
    loop.join();
  }
  void ask(std::uint32_t w, std::uint32_t h, double dpr = 1.0) {
    shared->viewer_area.set(ViewerResolutionRequest{platform::ViewerArea{w, h, dpr}, true});
  }
  std::size_t sent() { return channel->sent_texts().size(); }
  platform::sys::DisplayModeInfo current() { return *modes->get("DP-1").current; }
};

TEST_F(AdaptTest, ChangesTheModeRestartsThePictureAndPutsTheModeBack) {
  start();
  ask(1600, 900);
  // Two messages make one change: SourceChanged for the restarted picture, then the status.
  // Waiting for the second means the switch is over before the mode is read.
  ASSERT_TRUE(eventually([&] { return sent() == 2; }));
  EXPECT_EQ(current().width, 1600u);
  EXPECT_EQ(channel->types(), (std::vector<std::string>{"SourceChanged", "ResolutionStatus"}));
  // The second flag tells whether the display runs a mode that suits the viewer, the third field
  // holds a reason for a refusal, and the last is the scale.
  EXPECT_EQ(channel->all<Status>().back(), (Status{true, true, std::nullopt, 1u}));
  EXPECT_EQ(count_logs("Display 1 runs 1600x900 for viewer-7 now; restarting the stream"), 1);

  // The same outcome again sends nothing more.
  ask(1600, 900);
  EXPECT_TRUE(stays_false([&] { return sent() > 2; }));

  // Adaptation off: the display's own mode, the picture restarted, a status without scale.
  shared->viewer_area.set(std::nullopt);
  // The first pair of messages plus a second pair for the way back.
  ASSERT_TRUE(eventually([&] { return sent() == 4; }));
  EXPECT_EQ(current().width, 1920u);
  EXPECT_EQ(channel->all<Status>().back(), (Status{true, false, std::nullopt, std::nullopt}));
  // One start at 1600x900 and one at the display's own mode; the repeated request started none.
  EXPECT_EQ(capture_starts.size(), 2u);
  stop();
  // Nothing is left to put back at the session's end.
  EXPECT_FALSE(run(restore_display_mode(shared)));
}

TEST_F(AdaptTest, TheSessionsEndPutsTheModeBack) {
  start();
  ask(1280, 720);
  ASSERT_TRUE(eventually([&] { return sent() == 2; }));
  stop();
  // Ending the task does not put the mode back. That is left to restore_display_mode(), which
  // answers true when it had something to restore.
  EXPECT_EQ(current().width, 1280u);
  EXPECT_TRUE(run(restore_display_mode(shared)));
  EXPECT_EQ(current().width, 1920u);
}

struct RefusalCase {
  const char* name;
  platform::CaptureSource source;
  bool keyboard_mouse;
  std::optional<std::string> reason;
  std::uint32_t width = 1600;  // the viewer's area: 1600 x 900, or larger than every mode
};

class AdaptRefusal : public AdaptTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AdaptRefusal, SaysWhyTheDisplayStaysAsItIs) {
  const RefusalCase& c = GetParam();
  shared->source.set(c.source);
  shared->permissions.write(
      proto::SessionPermissions{c.keyboard_mouse, false, false, false, false});
  start();
  // Keeps the area at 16:9: 1600 gives 900, and 2560 gives 1440, which is larger than the biggest
  // mode, 1920x1080.
  ask(c.width, c.width * 9 / 16);
  // A single message, as a refusal restarts no picture and so sends no SourceChanged.
  ASSERT_TRUE(eventually([&] { return sent() == 1; }));
  EXPECT_EQ(channel->all<Status>().at(0), (Status{true, false, c.reason, std::nullopt}));
  EXPECT_EQ(current().width, 1920u);
}

// In window_view_only two grounds for refusal hold at once. The window's reason is expected, so
// the source outranks the missing right.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptRefusal,
    ::testing::Values(
        RefusalCase{"window", platform::CaptureSource::window(77), true,
                    "Only a whole display adapts, not a single window"},
        RefusalCase{"window_view_only", platform::CaptureSource::window(77), false,
                    "Only a whole display adapts, not a single window"},
        RefusalCase{"view_only", platform::CaptureSource::display(1), false,
                    "The host allows viewing only"},
        RefusalCase{"no_better_mode", platform::CaptureSource::display(1), true,
                    "No resolution of the remote screen suits this window better; it is scaled "
                    "to fit",
                    2560},
        RefusalCase{"unknown_display", platform::CaptureSource::display(5), true,
                    "Display 5 not found"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(AdaptTest, BeforeTheProofTheStatusIsOnlyCached) {
  shared->code_proven.store(false);
  shared->source.set(platform::CaptureSource::window(77));
  start();
  ask(1600, 900);
  // Waits on the cache and not on the channel, because no message is due before the code is
  // proven.
  ASSERT_TRUE(eventually([&] { return shared->resolution_status.get().has_value(); }));
  EXPECT_EQ(shared->resolution_status.get()->reason,
            "Only a whole display adapts, not a single window");
  EXPECT_TRUE(stays_false([&] { return sent() > 0; }));
}

// A scripted platform: each switch answers the next outcome.
struct ScriptedAdapt : AdaptTest {
  // Guards `outcomes` and `switches` once the task runs. The tests fill `outcomes` without it,
  // which works because they do so before start().
  std::mutex m;
  // Functions and not plain values, so that an outcome can also throw at the moment of the switch.
  std::deque<std::function<platform::DisplayAdaptOutcome()>> outcomes;
  int switches = 0;
  ScriptedAdapt() {
    shared->hooks.display.switch_display_mode_for_viewer = [this](const std::string&, std::uint32_t,
                                                                  const platform::ViewerArea&) {
      std::function<platform::DisplayAdaptOutcome()> next;
      {
        // Each expected switch needs one queued outcome, as front() requires a deque that is not
        // empty. The outcome itself runs after the lock is released.
        std::lock_guard l(m);
        ++switches;
        next = outcomes.front();
        outcomes.pop_front();
      }
      return next();
    };
    shared->hooks.display.put_back_display_mode = [](const std::string&) -> Result<bool> {
      return true;
    };
  }
  int switch_count() {
    std::lock_guard l(m);
    return switches;
  }
};

TEST_F(ScriptedAdapt, ARefusalAsTooSoonIsTriedAgainWhenItsTimeHasCome) {
  outcomes.push_back([] { return platform::adapt::TooSoon{1500ms}; });
  outcomes.push_back([] { return platform::adapt::AlreadySuitable{2}; });
  start();
  ask(1600, 900, 2.0);
  ASSERT_TRUE(eventually([&] { return switch_count() == 1; }));
  // Besides checking for silence, this gives the task time to begin its wait. If the clock moved
  // first, the deadline would lie 1500 ms after the new time and the single advance below would
  // not reach it.
  EXPECT_TRUE(stays_false([&] { return sent() > 0; }));
  clock.advance(1500ms);
  ASSERT_TRUE(eventually([&] { return sent() == 1; }));
  EXPECT_EQ(switch_count(), 2);
  // The scale 2 comes from AlreadySuitable{2}. The mode did not change, so the status is the one
  // message sent.
  EXPECT_EQ(channel->all<Status>().at(0), (Status{true, true, std::nullopt, 2u}));
}

TEST_F(ScriptedAdapt, APictureThatDoesNotStartAtTheNewModeGetsTheOldModeBack) {
  outcomes.push_back([] { return platform::adapt::Switched{1600, 900, 60, 1}; });
  // One failure is queued, so it meets the start at the new mode and the next start is free of it.
  capture_failures.push_back("the capture failed");
  start();
  ask(1600, 900);
  // Counts statuses and not all messages, since a restarted picture can add a SourceChanged.
  ASSERT_TRUE(eventually([&] { return channel->all<Status>().size() == 1; }));
  EXPECT_EQ(channel->all<Status>().at(0),
            (Status{true, false,
                    "The screen could not be captured at the new resolution, so it was put back",
                    std::nullopt}));
  EXPECT_EQ(capture_starts.size(), 2u);  // the failed one, and the one at the own mode
  EXPECT_EQ(count_logs("The stream for viewer-7 did not start after the display mode changed (the "
                       "capture failed); next try in 2 s"),
            1);
  // The delay set by the failed start still stands after the picture was started at the old mode.
  EXPECT_EQ(shared->restart_backoff.get().backoff, base::Duration(2s));
}

TEST_F(ScriptedAdapt, ASwitchThatThrowsIsAFailure) {
  // The return type must be spelled out: a body that just throws would be deduced as void and
  // would not fit the queue's function type.
  outcomes.push_back([]() -> platform::DisplayAdaptOutcome { throw std::runtime_error("boom"); });
  start();
  ask(1600, 900);
  ASSERT_TRUE(eventually([&] { return sent() == 1; }));
  // The exception's text is kept behind a fixed prefix, and the viewer's reason and the host's log
  // carry the same words. An exception that left the loop's thread would end the process instead.
  EXPECT_EQ(channel->all<Status>().at(0).reason, "switching the display panicked: boom");
  EXPECT_EQ(count_logs("Adapting display 1 for viewer-7 failed: switching the display panicked: "
                       "boom"),
            1);
}

}  // namespace
}  // namespace tq::core::session
