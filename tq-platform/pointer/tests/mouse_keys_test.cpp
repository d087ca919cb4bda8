/*
 * Runs MouseKeysArrangement against an in-memory Mouse Keys system to check that the setting goes
 * on for viewers of a machine without a mouse and is put back afterwards. The fake holds the
 * setting that the arrangement reads and writes, so a test changes `probe`, `setting` or
 * `write_failures` between calls to play the hardware, the user or a system that refuses. Tests
 * that measure time pass in a manual clock and advance it themselves. The rest cover the kept
 * file: which forms parse, and how it is used after a crash.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/subprocess.hpp"
#include "tq-platform/pointer/mouse_keys_rules.hpp"

namespace tq::platform {
namespace {

struct FakeMouseKeys : sys::MouseKeysSystem {
  // By default no mouse is counted and the list is readable but empty, so a started viewer turns
  // Mouse Keys on.
  sys::MouseProbe probe{0, true, 0};
  std::atomic<int> probes{0};
  // Flags of 2 count as off here, which makes this the state the tests expect to get back.
  sys::MouseKeysSetting setting{2, 0, 0, 0, 0, 0};
  // The number of coming writes to refuse; a refused write is still counted but leaves `setting`
  // as it was.
  int write_failures = 0;
  // Atomic because the watcher thread may write while a test polls the count.
  std::atomic<int> writes{0};
  sys::MouseProbe mouse_present() override {
    ++probes;
    return probe;
  }
  Result<sys::MouseKeysSetting> read_mouse_keys() override { return setting; }
  Result<void> write_mouse_keys(const sys::MouseKeysSetting& s) override {
    ++writes;
    if (write_failures > 0) {
      --write_failures;
      return fail("refused");
    }
    setting = s;
    return {};
  }
};

std::string read(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(MouseKeys, TurnedOnForViewersAndPutBackAfterTheLast) {
  test::TempDir home;
  auto sys = std::make_shared<FakeMouseKeys>();
  auto file = std::filesystem::path(home.path()) / ".quorvane" / "mouse-keys-to-put-back.txt";
  MouseKeysArrangement mk(sys, file);
  mk.viewer_started("V");
  EXPECT_EQ(sys->setting, kMouseKeysOn);
  EXPECT_TRUE(mk.turned_on());
  // The file keeps the setting from before the change, flags=2, not the one now in force; that is
  // what a later run needs to put back.
  EXPECT_EQ(
      read(file),
      "quorvane mouse keys v1 flags=2 max_speed=0 time_to_max_speed=0 ctrl_speed=0 reserved1=0 "
      "reserved2=0\n");
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  EXPECT_EQ(mk.origin(), "turned on by Quorvane, was off (flags 0x2)");
  mk.viewer_started("W");
  // W starts twice but stops once below, and that one stop ends it: viewers are told apart by
  // name, not counted.
  mk.viewer_started("W");
  mk.viewer_stopped("V");
  EXPECT_EQ(sys->setting, kMouseKeysOn);
  // The user turns it off meanwhile: the watcher turns it on again.
  sys->setting.flags = 0;
  EXPECT_TRUE(mk.tick());
  EXPECT_EQ(sys->setting, kMouseKeysOn);
  mk.viewer_stopped("W");
  EXPECT_EQ(sys->setting, (sys::MouseKeysSetting{2, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(mk.turned_on());
  // With the setting put back, a tick has nothing left to do and answers false.
  EXPECT_FALSE(mk.tick());
}

TEST(MouseKeys, CursorMouseCheckIsCachedForASecondAndSkippedWhileTurnedOn) {
  base::ManualClock clock;
  auto sys = std::make_shared<FakeMouseKeys>();
  sys->probe = {1, true, 1};
  MouseKeysArrangement mk(sys, std::nullopt, clock);
  EXPECT_TRUE(mk.mouse_present_for_cursor());
  sys->probe = {1, true, 0};  // the mouse is unplugged
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(mk.mouse_present_for_cursor());
  // The second answer came from the cache: the probe already said no mouse, but 999 ms is still
  // inside the second. One more millisecond makes it exactly 1000 and asks again.
  EXPECT_EQ(sys->probes.load(), 1);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(mk.mouse_present_for_cursor());
  EXPECT_EQ(sys->probes.load(), 2);

  // A viewer takes control of this mouseless machine: Mouse Keys goes on, and from then on
  // the cursor state counts it as having no mouse without asking.
  mk.viewer_started("V");
  ASSERT_TRUE(mk.turned_on());
  sys->probe = {1, true, 1};
  // Taken after the viewer started, since starting may probe by itself. The five seconds then
  // outlast the cache, so an unchanged count shows that the check was skipped and not answered
  // from the cache.
  const int before = sys->probes.load();
  clock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(mk.mouse_present_for_cursor());
  EXPECT_EQ(sys->probes.load(), before);
  mk.viewer_stopped("V");
}

TEST(MouseKeys, AMouseOrTheUsersOwnSettingChangesNothing) {
  auto sys = std::make_shared<FakeMouseKeys>();
  // With the list unreadable, the system's own count of one decides, and nothing is written.
  sys->probe = {1, false, 0};  // a mouse, the list unreadable
  MouseKeysArrangement mk(sys, std::nullopt);
  mk.viewer_started("V");
  EXPECT_EQ(sys->writes.load(), 0);
  sys->probe = {1, true, 0};  // the system says a mouse, but the list holds none
  // The probe is made again for this second viewer, so an earlier decision to leave the setting
  // alone does not stick.
  mk.viewer_started("W");
  EXPECT_EQ(sys->setting, kMouseKeysOn);  // turned on even without a file
}

TEST(MouseKeys, AFailedPutBackIsRetried) {
  auto sys = std::make_shared<FakeMouseKeys>();
  MouseKeysArrangement mk(sys, std::nullopt);
  mk.viewer_started("V");
  // Set after the viewer started, so the refusal hits the put-back and not the turning on.
  sys->write_failures = 1;
  mk.viewer_stopped("V");
  // Still counted as turned on after the refused write, which is what lets the next tick try
  // again.
  EXPECT_TRUE(mk.turned_on());
  EXPECT_TRUE(mk.tick());
  EXPECT_FALSE(mk.turned_on());
  EXPECT_EQ(sys->setting.flags, 2u);
}

TEST(MouseKeys, TheWatcherTurnsItOnAgainAndEndsAfterThePutBack) {
  base::ManualClock clock;
  auto sys = std::make_shared<FakeMouseKeys>();
  MouseKeysArrangement mk(sys, std::nullopt, clock);
  mk.viewer_started("V");
  EXPECT_TRUE(mk.watcher_running());
  // Wait until the watcher sleeps on the manual clock; advancing before that could pass unnoticed
  // and leave it asleep.
  clock.await_waiters(1);
  mk.put_back_after_crash();  // nothing left from before: no change
  // The user turns Mouse Keys off; within a second it is on again.
  sys->setting.flags = 0;
  clock.advance(std::chrono::seconds(1));
  // Advancing the clock wakes another thread, so poll in real time, for 1000 rounds of at least a
  // millisecond, before giving up.
  for (int i = 0; i < 1000 && sys->writes < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sys->writes.load(), 2);  // turned on, then on again
  clock.await_waiters(1);
  mk.viewer_stopped("V");
  clock.advance(std::chrono::seconds(1));
  for (int i = 0; i < 1000 && mk.watcher_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(mk.watcher_running());
  EXPECT_EQ(sys->setting.flags, 2u);
}

TEST(MouseKeys, FileForms) {
  // Fields are found by name and may come in any order, a plus sign is allowed, and the closing
  // newline is optional.
  const char* ok[] = {
      "quorvane mouse keys v1 reserved2=0 flags=2 max_speed=1 time_to_max_speed=3 ctrl_speed=4 "
      "reserved1=5",
      "quorvane mouse keys v1 flags=+2 max_speed=1 time_to_max_speed=3 ctrl_speed=4 reserved1=5 "
      "reserved2=0\n",
  };
  for (const char* t : ok) EXPECT_TRUE(parse_mouse_keys_file(t)) << t;
  // Refused in turn: a negative number, 4294967296 (one more than 32 bits hold), an empty value,
  // an unknown extra field and another version.
  const char* bad[] = {
      "quorvane mouse keys v1 flags=-2 max_speed=1 time_to_max_speed=3 ctrl_speed=4 reserved1=5 "
      "reserved2=0",
      "quorvane mouse keys v1 flags=4294967296 max_speed=1 time_to_max_speed=3 ctrl_speed=4 "
      "reserved1=5 reserved2=0",
      "quorvane mouse keys v1 flags= max_speed=1 time_to_max_speed=3 ctrl_speed=4 reserved1=5 "
      "reserved2=0",
      "quorvane mouse keys v1 flags=1 max_speed=1 time_to_max_speed=3 ctrl_speed=4 reserved1=5 "
      "reserved2=0 x=1",
      "quorvane mouse keys v2 flags=1 max_speed=1 time_to_max_speed=3 ctrl_speed=4 reserved1=5 "
      "reserved2=0",
  };
  for (const char* t : bad) EXPECT_FALSE(parse_mouse_keys_file(t)) << t;
  EXPECT_EQ(parse_mouse_keys_file(ok[0])->time_to_max_speed, 3u);
}

TEST(MouseKeys, CrashPutBack) {
  test::TempDir home;
  auto file = std::filesystem::path(home.path()) / "mk.txt";
  auto sys = std::make_shared<FakeMouseKeys>();
  // The state a crashed run leaves behind: the setting still on and the user's own values in the
  // file.
  sys->setting = kMouseKeysOn;
  ASSERT_TRUE(keep_mouse_keys_file(file, {0x7E, 80, 3000, 0, 0, 0}));
  MouseKeysArrangement mk(sys, file);
  mk.put_back_after_crash();
  EXPECT_EQ(sys->setting, (sys::MouseKeysSetting{0x7E, 80, 3000, 0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(file));
  // With the setting off already, the file is removed and nothing changes.
  ASSERT_TRUE(keep_mouse_keys_file(file, {0x7E, 80, 3000, 0, 0, 0}));
  // This fake starts with flags 2, so the setting no longer matches what a run would have left,
  // and the kept values must not overwrite it.
  auto sys2 = std::make_shared<FakeMouseKeys>();
  MouseKeysArrangement mk2(sys2, file);
  mk2.put_back_after_crash();
  EXPECT_EQ(sys2->writes.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace tq::platform
