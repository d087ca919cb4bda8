/*
 * Drives DisplayModeService through fake displays, fake monitors and a manual clock, and checks
 * the outcomes, the fake's state and the log lines. Time moves only when a test advances the
 * clock, so the 3 s gap between changes and the hours of retries pass at once. The restore thread
 * is a real one, so tests line up with it through await_waiters and eventually. Steps are made to
 * fail by setting result codes on a fake display, and the later tests use this to follow a failed
 * put-back through retry, takeover and giving up.
 */
#include "tq-platform/display_mode/display_mode.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <thread>

#include "tq-base/log.hpp"
#include "tq-platform/fake/fake_display_modes.hpp"
#include "tq-platform/fake/fake_monitors.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;
using sys::DisplayModeInfo;

// Waits (in real time) for another thread to reach a state; never for a timer.
template <class F>
void eventually(F done) {
  // Gives up after 20000 sleeps of 100 us, at least 2 s. The assertion then leaves only this
  // helper, so the calling test runs on after a failure.
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(done());
}

class DisplayModeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Some of the lines the tests count are logged at info level, so a stricter filter would hide
    // them.
    base::set_log_filter("info");
    for (const char* target : {"tq_platform::resolution", "tq_platform::windows::display_mode"})
      base::logger(target)->sinks().push_back(log_);
    // Tests name displays by their place in this list: 1 is DP-1 and 2 is HDMI-1. The values 11
    // and 12 are not used for that.
    monitors_->monitors = {{11, sys::MonitorDetails{{0, 0, 1920, 1080}, "DP-1", true}, 96},
                           {12, sys::MonitorDetails{{1920, 0, 3840, 1080}, "HDMI-1", false}, 96}};
    std::vector<DisplayModeInfo> modes;
    for (auto [w, h] : {std::pair{1024u, 576u}, {1280u, 720u}, {1600u, 900u}, {1920u, 1080u}})
      modes.push_back({w, h, 60});
    // A faster twin of 1600x900. The tests expect 60 Hz, the own frequency, to be chosen over it.
    modes.push_back({1600, 900, 75});
    // The next three modes must not be offered: the list logged in
    // AlreadySuitableAndPutBackOutcomes shows the four plain sizes and neither 1366x768 nor
    // 1440x810.
    modes.push_back({1600, 900, 60, 16});           // another colour depth
    modes.push_back({1366, 768, 60, 32, 0, true});  // interlaced
    modes.push_back({1440, 810, 60, 32, 1});        // rotated
    backend_->add("DP-1", {1920, 1080, 60}, modes);
    backend_->add("HDMI-1", {1920, 1080, 60}, modes);
  }
  void TearDown() override {
    for (const char* target : {"tq_platform::resolution", "tq_platform::windows::display_mode"}) {
      auto& sinks = base::logger(target)->sinks();
      // The loggers outlive the fixture, so a sink left behind would go on collecting lines from
      // later tests.
      sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
    }
    // A restore thread still running holds the service; let it finish before the clock goes.
    backend_->with("DP-1", [](auto& d) { d.put_back_result = 0; });
    backend_->with("HDMI-1", [](auto& d) { d.put_back_result = 0; });
    // A minute per turn covers both the 5 s and the 60 s delay, and with the put-backs succeeding
    // again the thread ends at its next try.
    while (service_->restore_running()) {
      clock_->advance(60s);
      std::this_thread::sleep_for(100us);
    }
  }

  // A service made here shares the backend, monitors and clock of the fixture, so a test can
  // replace service_ and keep the displays as they are.
  std::shared_ptr<DisplayModeService> make(ThreadStarter starter = start_named_thread) {
    return DisplayModeService::create({backend_, monitors_, clock_, std::move(starter)});
  }
  std::vector<std::string> logs() { return log_->last_formatted(); }
  int count_logs(std::string_view part) {
    int n = 0;
    // Counts lines that hold the text, not how often it occurs in them.
    for (const auto& l : log_->last_formatted()) n += l.find(part) != std::string::npos;
    return n;
  }
  // The display must have a current mode; after a test resets it, this would dereference an empty
  // optional.
  DisplayModeInfo current(const std::string& d) { return *backend_->get(d).current; }

  // Holds the last 2000 lines and drops older ones, so counts are right only while a test logs
  // fewer than that.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
  std::shared_ptr<fake::FakeMonitorSource> monitors_ = std::make_shared<fake::FakeMonitorSource>();
  std::shared_ptr<fake::FakeDisplayModes> backend_ = std::make_shared<fake::FakeDisplayModes>();
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  // Declared last because make uses the members above, which are initialized in order of
  // declaration. It runs before SetUp, so this service is created while the backend has no
  // displays yet.
  std::shared_ptr<DisplayModeService> service_ = make();
};

// Against the own 1920x1080, kSmall calls for 1600x900, kRetina is the own mode shown at 2x, and
// kLarge holds the own mode whole, so no mode suits it better.
const ViewerArea kSmall{1600, 900, 1};
const ViewerArea kRetina{3840, 2160, 2};
const ViewerArea kLarge{2560, 1440, 1};

TEST_F(DisplayModeTest, SwitchesAndPutsBack) {
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, kSmall),
            DisplayAdaptOutcome(adapt::Switched{1600, 900, 60, 1}));
  EXPECT_EQ(current("DP-1").width, 1600u);
  EXPECT_EQ(count_logs("Display 1 switched to 1600x900 at 60 Hz for a 1600x900 viewer area "
                       "(shown at 1x)"),
            1);
  EXPECT_EQ(service_->put_back_display_mode("v1").value(), true);
  EXPECT_EQ(current("DP-1").width, 1920u);
  EXPECT_EQ(count_logs("Display mode put back after v1"), 1);
  // The put-back counts as a change: another viewer waits out the gap.
  clock_->advance(1s);
  // The gap is 3 s and 1 s of it has passed, which leaves 2 s.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v2", 1, kSmall),
            DisplayAdaptOutcome(adapt::TooSoon{2s}));
}

TEST_F(DisplayModeTest, AlreadySuitableAndPutBackOutcomes) {
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, kRetina),
            DisplayAdaptOutcome(adapt::AlreadySuitable{2}));
  // The flag is false because the display was not changed, so there was nothing to undo.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, kLarge),
            DisplayAdaptOutcome(adapt::PutBack{false}));
  EXPECT_EQ(count_logs("No mode of DP-1 suits a 2560x1440 viewer area at 1 better than its own "
                       "1920x1080 scaled to fit; it lists 1920x1080, 1600x900, 1280x720, 1024x576"),
            1);
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, kSmall),
            DisplayAdaptOutcome(adapt::Switched{1600, 900, 60, 1}));
  // Nothing suits now, and the display was changed: put back at once, gap or not.
  clock_->advance(1s);
  // Only 1 s after the switch, yet not refused: the gap does not hold up a return to the own mode.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, kLarge),
            DisplayAdaptOutcome(adapt::PutBack{true}));
  EXPECT_EQ(current("DP-1").width, 1920u);
  EXPECT_EQ(count_logs("Display 1: put back to its own mode: nothing suits the viewer better"), 1);
  // Nothing of v1's is changed any more.
  EXPECT_EQ(service_->put_back_display_mode("v1").value(), false);
}

TEST_F(DisplayModeTest, OneViewerAtATime) {
  // v1 changes nothing here but still takes the claim, which is what keeps v2 out below.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, kLarge),
            DisplayAdaptOutcome(adapt::PutBack{false}));
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v2", 1, kSmall),
            DisplayAdaptOutcome(adapt::AnotherViewer{}));
  // v2 holds no claim, so ending it leaves v1's in place.
  EXPECT_EQ(service_->put_back_display_mode("v2").value(), false);
  // Released without a change: no put-back, and v2 may adapt now.
  EXPECT_EQ(service_->put_back_display_mode("v1").value(), false);
  EXPECT_EQ(backend_->get("DP-1").put_backs, 0);
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v2", 1, kSmall),
            DisplayAdaptOutcome(adapt::Switched{1600, 900, 60, 1}));
}

TEST_F(DisplayModeTest, MinimumGapHoldsOnlyForChanges) {
  ASSERT_TRUE(std::holds_alternative<adapt::Switched>(
      service_->switch_display_mode_for_viewer("v1", 1, kSmall)));
  clock_->advance(1200ms);
  const auto outcome = service_->switch_display_mode_for_viewer("v1", 1, {1280, 720, 1});
  // 3000 ms less the 1200 ms that have passed.
  EXPECT_EQ(outcome, DisplayAdaptOutcome(adapt::TooSoon{1800ms}));
  EXPECT_EQ(refusal_text(outcome), "the display changed moments ago; next change in 1800 ms");
  // The refused request left 1600x900 in place, and asking for the mode already set is no change,
  // so the gap does not apply.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, kSmall),
            DisplayAdaptOutcome(adapt::AlreadySuitable{1}));
  // Brings the time since the switch to 1200 + 1800 = 3000 ms; a change is allowed at exactly that
  // point.
  clock_->advance(1800ms);
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, {1280, 720, 1}),
            DisplayAdaptOutcome(adapt::Switched{1280, 720, 60, 1}));
  // Back to the own size: the own mode is put back, with its own frequency.
  clock_->advance(3s);
  // Reported as a switch, though the backend is asked to put the stored mode back, as the counter
  // below shows.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, {3840, 2160, 2}),
            DisplayAdaptOutcome(adapt::Switched{1920, 1080, 60, 2}));
  EXPECT_EQ(backend_->get("DP-1").put_backs, 1);
  // The display is already at its own mode, so the claim has no change left to undo.
  EXPECT_EQ(service_->put_back_display_mode("v1").value(), false);
}

TEST_F(DisplayModeTest, KeptDisplaysReleaseTheClaim) {
  ASSERT_TRUE(std::holds_alternative<adapt::Switched>(
      service_->switch_display_mode_for_viewer("v1", 1, kSmall)));
  // A display that cannot be adapted ends the viewer's claim on the earlier one, even inside the
  // gap.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 7, kSmall),
            DisplayAdaptOutcome(adapt::Kept{"Display 7 not found"}));
  EXPECT_EQ(current("DP-1").width, 1920u);  // released, so put back
  backend_->with("HDMI-1", [](auto& d) { d.current->orientation = 1; });
  EXPECT_EQ(
      service_->switch_display_mode_for_viewer("v1", 2, kSmall),
      DisplayAdaptOutcome(adapt::Kept{"the display is rotated; its resolution is left as it is"}));
  backend_->with("HDMI-1", [](auto& d) { d.current.reset(); });
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 2, kSmall),
            DisplayAdaptOutcome(adapt::Kept{"cannot read the mode of HDMI-1"}));
  // v1 was never ended, so v2 gets this answer only if no claim is left. kLarge needs no change,
  // which keeps the gap out of the check.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v2", 1, kLarge),
            DisplayAdaptOutcome(adapt::PutBack{false}));
}

TEST_F(DisplayModeTest, SwitchingToAnotherDisplayPutsTheFirstBack) {
  ASSERT_TRUE(std::holds_alternative<adapt::Switched>(
      service_->switch_display_mode_for_viewer("v1", 1, kSmall)));
  clock_->advance(3s);
  // Leaving DP-1 puts it back at this very moment, so the full 3 s start again although the first
  // switch is 3 s old.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 2, kSmall),
            DisplayAdaptOutcome(adapt::TooSoon{3s}));  // the release just now was a change
  EXPECT_EQ(current("DP-1").width, 1920u);
  clock_->advance(3s);
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 2, kSmall),
            DisplayAdaptOutcome(adapt::Switched{1600, 900, 60, 1}));
}

TEST_F(DisplayModeTest, StoredModeUnreadableUsesTheCurrent) {
  // With no stored mode to read, the own mode has to come from the current one, which is set to
  // 1600x900 to tell the two apart.
  backend_->with("DP-1", [](auto& d) {
    d.stored.reset();
    d.current = DisplayModeInfo{1600, 900, 60, 32};
  });
  // Own = current 1600x900; the area holds it whole, so nothing suits better.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, kSmall),
            DisplayAdaptOutcome(adapt::AlreadySuitable{1}));
  // 1700x1000 still holds 1600x900 whole, and the larger 1920x1080 does not fit, so nothing is
  // better than the own mode.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, {1700, 1000, 1}),
            DisplayAdaptOutcome(adapt::PutBack{false}));
}

TEST_F(DisplayModeTest, RefusedAndFailedChangesAreReported) {
  backend_->with("DP-1", [](auto& d) { d.test_result = -2; });
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, kSmall),
            DisplayAdaptOutcome(
                adapt::Failed{"1600x900 at 60 Hz was refused: the mode is not supported (-2)"}));
  // The mode is tested before it is set, so a refusal leaves the display untouched.
  EXPECT_EQ(backend_->get("DP-1").changes, 0);
  // Now the test passes and the change itself fails, which gives the other error text.
  backend_->with("DP-1", [](auto& d) {
    d.test_result = 0;
    d.change_result = -1;
  });
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v1", 1, kSmall),
            DisplayAdaptOutcome(
                adapt::Failed{"switching to 1600x900 failed: the graphics driver failed (-1)"}));
  // A failed change is no change: no gap, nothing to put back.
  backend_->with("DP-1", [](auto& d) { d.change_result = 0; });
  EXPECT_TRUE(std::holds_alternative<adapt::Switched>(
      service_->switch_display_mode_for_viewer("v1", 1, kSmall)));
}

TEST_F(DisplayModeTest, FailedPutBackIsRetriedInTheBackground) {
  ASSERT_TRUE(std::holds_alternative<adapt::Switched>(
      service_->switch_display_mode_for_viewer("v1", 1, kSmall)));
  backend_->with("DP-1", [](auto& d) { d.put_back_result = -1; });
  const auto r = service_->put_back_display_mode("v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "putting the display's own mode back failed: the graphics driver failed (-1); "
            "tried again in the background until it is back");
  // The viewer's claim is gone, but the display stays on this list until a put-back succeeds or a
  // switch takes it over.
  EXPECT_EQ(service_->pending(), std::vector<std::string>{"DP-1"});
  EXPECT_TRUE(service_->restore_running());
  // Another viewer's failing put-back while the thread runs starts no second thread, and its
  // answer still says it is retried.
  clock_->await_waiters(1);
  // The thread must already be asleep on the clock, or its 5 s would be counted from a later time.
  // The 3 s also let the gap pass, so that v2 may switch.
  clock_->advance(3s);
  ASSERT_TRUE(std::holds_alternative<adapt::Switched>(
      service_->switch_display_mode_for_viewer("v2", 2, kSmall)));
  backend_->with("HDMI-1", [](auto& d) { d.put_back_result = -1; });
  const auto r2 = service_->put_back_display_mode("v2");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().display().ends_with("; tried again in the background until it is back"));
  EXPECT_EQ(service_->pending(), (std::vector<std::string>{"DP-1", "HDMI-1"}));
  // The first try comes 5 s after the thread started.
  const int before = backend_->get("DP-1").put_backs;
  // 3000 + 1999 ms is 1 ms short of the first try. The count before it was taken after v2's
  // put-back, which had tried DP-1 once more.
  clock_->advance(1999ms);
  EXPECT_EQ(backend_->get("DP-1").put_backs, before);
  // Both displays are repaired before the last millisecond, because the thread may try as soon as
  // the clock reaches 5 s.
  backend_->with("DP-1", [](auto& d) { d.put_back_result = 0; });
  backend_->with("HDMI-1", [](auto& d) { d.put_back_result = 0; });
  clock_->advance(1ms);
  eventually([&] { return !service_->restore_running(); });
  // One try put both displays back; the thread makes no further round once the list is empty.
  EXPECT_EQ(backend_->get("DP-1").put_backs, before + 1);
  EXPECT_TRUE(service_->pending().empty());
  EXPECT_EQ(current("DP-1").width, 1920u);
  EXPECT_EQ(count_logs("Display DP-1 put back to its own mode"), 1);
}

TEST_F(DisplayModeTest, RetryScheduleWarnsSparinglyAndGivesUp) {
  ASSERT_TRUE(std::holds_alternative<adapt::Switched>(
      service_->switch_display_mode_for_viewer("v1", 1, kSmall)));
  backend_->with("DP-1", [](auto& d) { d.put_back_result = -1; });
  ASSERT_FALSE(service_->put_back_display_mode("v1"));
  const auto start = clock_->now();
  // One pass per try: wait until the thread sleeps, move the clock by exactly its delay, then wait
  // for the one put-back that follows. Advancing before it sleeps would lose time and break the
  // total checked below.
  for (int k = 1; k <= 264; ++k) {
    clock_->await_waiters(1);
    const int before = backend_->get("DP-1").put_backs;
    clock_->advance(k <= 24 ? 5s : 60s);
    eventually([&] { return backend_->get("DP-1").put_backs == before + 1; });
  }
  eventually([&] { return !service_->restore_running(); });
  // 120 s of fast tries and 14400 s of slow ones, 14520 s together.
  EXPECT_EQ(clock_->now() - start, 24 * 5s + 240 * 60s);
  EXPECT_EQ(count_logs("Putting back [\"DP-1\"] failed again (putting the display's own mode back "
                       "failed: the graphics driver failed (-1)); trying again"),
            9);  // tries 1, 30, 60, ... 240
  EXPECT_EQ(count_logs("Gave up putting back [\"DP-1\"] for now; the next display change for a "
                       "viewer tries again"),
            1);
  // Giving up ends the thread but forgets nothing.
  EXPECT_EQ(service_->pending(), std::vector<std::string>{"DP-1"});
  // The next operation tries first, then starts a new thread.
  backend_->with("DP-1", [](auto& d) { d.put_back_result = 0; });
  // v9 never held a claim, so the answer is false, but the call tries the pending display first.
  // That succeeds, so no new thread is needed.
  EXPECT_EQ(service_->put_back_display_mode("v9").value(), false);
  EXPECT_TRUE(service_->pending().empty());
  EXPECT_FALSE(service_->restore_running());
}

TEST_F(DisplayModeTest, PendingDisplayTakenOverByASwitch) {
  ASSERT_TRUE(std::holds_alternative<adapt::Switched>(
      service_->switch_display_mode_for_viewer("v1", 1, kSmall)));
  backend_->with("DP-1", [](auto& d) { d.put_back_result = -1; });
  ASSERT_FALSE(service_->put_back_display_mode("v1"));
  // Passes the gap, which the failed put-back had started anew.
  clock_->advance(3s);
  // v2's switch finds DP-1 still changed (1600x900) and takes it over.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v2", 1, kSmall),
            DisplayAdaptOutcome(adapt::AlreadySuitable{1}));
  // Taken off the list although put_back_result still says failure: the display now belongs to
  // v2's claim, and a later retry must not undo it.
  EXPECT_TRUE(service_->pending().empty());
  clock_->await_waiters(1);
  // The thread may have gone to sleep before or after the 3 s advance; 5 s more wakes it in both
  // cases. It finds nothing pending and ends without touching the display.
  clock_->advance(5s);
  eventually([&] { return !service_->restore_running(); });
  // v2 now owns the change; its end puts the display back.
  backend_->with("DP-1", [](auto& d) { d.put_back_result = 0; });
  // True although v2 switched nothing itself: the takeover marked its claim as changed.
  EXPECT_EQ(service_->put_back_display_mode("v2").value(), true);
  EXPECT_EQ(current("DP-1").width, 1920u);
}

TEST_F(DisplayModeTest, ThreadThatCannotStartLeavesThePutBackPending) {
  // Returns an error without running the function, as when the system refuses a new thread.
  service_ = make([](const char*, std::function<void()>) -> Result<void> {
    return fail("Resource temporarily unavailable (os error 11)");
  });
  ASSERT_TRUE(std::holds_alternative<adapt::Switched>(
      service_->switch_display_mode_for_viewer("v1", 1, kSmall)));
  backend_->with("DP-1", [](auto& d) { d.put_back_result = -1; });
  const auto r = service_->put_back_display_mode("v1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().ends_with("; tried again in the background until it is back"));
  // The flag is set before the start and cleared again on failure, so a later call may try to
  // start a thread.
  EXPECT_FALSE(service_->restore_running());
  EXPECT_EQ(count_logs("Could not start putting the display back in the background: Resource "
                       "temporarily unavailable (os error 11)"),
            1);
  backend_->with("DP-1", [](auto& d) { d.put_back_result = 0; });
  // With no thread to do it, v2's request is what tries the pending display again. The flag is
  // false because v2 had changed nothing.
  EXPECT_EQ(service_->switch_display_mode_for_viewer("v2", 1, kLarge),
            DisplayAdaptOutcome(adapt::PutBack{false}));
  EXPECT_TRUE(service_->pending().empty());
  EXPECT_EQ(current("DP-1").width, 1920u);
}

TEST_F(DisplayModeTest, ControlTableReachesTheService) {
  // Goes through the table's functions only, to show that each one reaches the same service.
  const DisplayModeControl control = display_mode_control(service_);
  EXPECT_TRUE(control.can_adapt_display());
  EXPECT_EQ(control.switch_display_mode_for_viewer("v1", 1, kSmall),
            DisplayAdaptOutcome(adapt::Switched{1600, 900, 60, 1}));
  EXPECT_EQ(control.put_back_display_mode("v1").value(), true);
}

TEST_F(DisplayModeTest, DisplaysLeftChangedByACrashArePutBack) {
  // The current mode differs from the stored 1920x1080, as after a run that ended without putting
  // it back.
  backend_->with("HDMI-1", [](auto& d) { d.current = DisplayModeInfo{1280, 720, 60, 32}; });
  backend_->left = {"HDMI-1"};
  // The displays left changed are read when a service is created, so the fixture's own service,
  // made earlier, would not know of HDMI-1.
  service_ = make();
  EXPECT_EQ(service_->pending(), std::vector<std::string>{"HDMI-1"});
  service_->put_back_after_crash();
  EXPECT_EQ(current("HDMI-1").width, 1920u);
  EXPECT_TRUE(service_->pending().empty());
  // The first try succeeded, so no background thread was started.
  EXPECT_FALSE(service_->restore_running());
}

}  // namespace
}  // namespace tq::platform
