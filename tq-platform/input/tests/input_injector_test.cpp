/*
 * Tests an injector that accepts input requests on one thread and sends them to a sink on another.
 * The injector gets a sink that forwards to a recording sink shared with the test, which reads the
 * recorded batches to see what was sent. Where the queue matters, a promise holds the sending
 * thread inside its first send, so later requests stay queued until the test opens the gate.
 * Because sending is asynchronous, a test polls for a batch count or waits on the finished future
 * before it compares records. The last test checks a plain predicate on events, without an
 * injector.
 */
#include "tq-platform/input/input_injector.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tq-platform/fake/recording_input_sink.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;
namespace in = proto::input;

// Forwards to a recording sink the test keeps; can hold the thread inside its first send.
class GatedSink : public sys::InputSink {
 public:
  // A null gate leaves the future invalid, and send then never waits. A promise hands out its
  // future once, so each gate can serve one sink.
  GatedSink(std::shared_ptr<fake::RecordingInputSink> rec, std::shared_ptr<std::promise<void>> gate)
      : rec_(std::move(rec)),
        gate_(gate ? gate->get_future().share() : std::shared_future<void>{}) {}
  sys::VirtualScreen virtual_screen() override { return rec_->virtual_screen(); }
  std::uint16_t scan_code(std::uint16_t vk) override { return rec_->scan_code(vk); }
  std::size_t send(std::span<const sys::InputRecord> batch) override {
    // Records before waiting, so the test can see the batch while the thread is still held here.
    // Once the promise is set, the wait returns at once for later sends too.
    const std::size_t n = rec_->send(batch);
    if (gate_.valid()) gate_.wait();
    return n;
  }
  Result<void> secure_attention() override { return rec_->secure_attention(); }
  Result<void> lock_workstation() override { return rec_->lock_workstation(); }

 private:
  std::shared_ptr<fake::RecordingInputSink> rec_;
  std::shared_future<void> gate_;
};

const DesktopRect kArea{0, 0, 1920, 1080};

// With ctrl set, the key goes out as one virtual-key record and stays held until released. Without
// it a letter would be typed as text and leave nothing to release.
InjectRequest key_down(const char* code, bool ctrl = true) {
  return {in::KeyDown{"x", code, {false, ctrl, false, false}}, kArea};
}

template <class F>
void eventually(F done) {
  // Polls for at least two seconds (20000 sleeps of 100 µs). A failed ASSERT leaves just this
  // helper, and the calling test runs on.
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(done());
}

TEST(InputInjector, InjectsInOrderAndReleasesWhatIsHeldAtTheEnd) {
  auto rec = std::make_shared<fake::RecordingInputSink>();
  auto injector = InputInjector::start(std::make_unique<GatedSink>(rec, nullptr));
  ASSERT_TRUE(injector);
  injector->inject({in::MouseMove{0.5, 0, 0}, kArea});
  injector->inject({in::MouseDown{proto::MouseButton::left(), 0.5, 0, 0}, kArea});
  injector->inject(key_down("KeyX"));
  eventually([&] { return rec->batches().size() == 3; });
  // The future is taken first because the injector is then moved into a local and destroyed, which
  // ends the session.
  auto finished = injector->finished();
  { auto gone = std::move(*injector); }
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  const auto b = rec->batches();
  ASSERT_EQ(b.size(), 4u);
  // Half of 1920 is pixel 960, and 960 * 65535 / 1919 = 32784.6, rounded to 32785.
  EXPECT_EQ(b[0], (std::vector<sys::InputRecord>{sys::MouseRecord{32785, 0, 0, 0xC001}}));
  EXPECT_EQ(b[3], (std::vector<sys::InputRecord>{sys::KeyRecord{0x58, 0x158, 2},
                                                 sys::MouseRecord{0, 0, 0, 0x0004}}));
}

TEST(InputInjector, QueuedInputIsDroppedOnceTheSessionEnded) {
  auto rec = std::make_shared<fake::RecordingInputSink>();
  auto gate = std::make_shared<std::promise<void>>();
  auto injector = InputInjector::start(std::make_unique<GatedSink>(rec, gate));
  ASSERT_TRUE(injector);
  injector->inject(key_down("KeyA"));  // the thread holds inside this one
  // Once the first batch is recorded the thread is inside send, so KeyB and the paste below can
  // only be queued.
  eventually([&] { return rec->batches().size() == 1; });
  injector->inject(key_down("KeyB"));
  injector->inject({in::ClipboardPaste{"never typed"}, kArea});
  auto finished = injector->finished();
  { auto gone = std::move(*injector); }
  // The gate opens after the injector is destroyed; opened earlier, the thread could send KeyB
  // while the session still ran. Destruction therefore must not wait for the thread, or this line
  // would never be reached.
  gate->set_value();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  // KeyA down, then only its release.
  EXPECT_EQ(rec->batches(),
            (std::vector<std::vector<sys::InputRecord>>{{sys::KeyRecord{0x41, 0x141, 0}},
                                                        {sys::KeyRecord{0x41, 0x141, 2}}}));
}

TEST(InputInjector, WithdrawnRightDropsQueuedInputAndReleases) {
  auto rec = std::make_shared<fake::RecordingInputSink>();
  auto gate = std::make_shared<std::promise<void>>();
  auto injector = InputInjector::start(std::make_unique<GatedSink>(rec, gate));
  ASSERT_TRUE(injector);
  injector->inject(key_down("ShiftLeft"));
  eventually([&] { return rec->batches().size() == 1; });
  injector->inject(key_down("KeyB"));
  // Called while KeyB is still queued behind the held send: KeyB must vanish, and the Shift
  // already sent must be released.
  injector->release_held();
  gate->set_value();
  // Waiting for the release batch keeps KeyC clear of the drop, since it is queued only after the
  // release has gone out.
  eventually([&] { return rec->batches().size() == 2; });
  injector->inject(key_down("KeyC"));  // the session goes on: later input is injected
  eventually([&] { return rec->batches().size() == 3; });
  const auto b = rec->batches();
  EXPECT_EQ(b[1], (std::vector<sys::InputRecord>{sys::KeyRecord{0xA0, 0x1A0, 2}}));
  EXPECT_EQ(b[2], (std::vector<sys::InputRecord>{sys::KeyRecord{0x43, 0x143, 0}}));
}

TEST(InputInjector, QueueIsBounded) {
  auto rec = std::make_shared<fake::RecordingInputSink>();
  auto gate = std::make_shared<std::promise<void>>();
  auto injector = InputInjector::start(std::make_unique<GatedSink>(rec, gate));
  ASSERT_TRUE(injector);
  injector->inject({in::MouseMove{0, 0, 0}, kArea});
  // The first move has left the queue and is held in the sink, so the whole queue capacity is free
  // for the loop. That is why the expected total is 1 + kMaxQueuedInput, with 100 requests lost.
  eventually([&] { return rec->batches().size() == 1; });
  for (std::size_t i = 0; i < kMaxQueuedInput + 100; ++i)
    injector->inject({in::MouseMove{0, 0, 0}, kArea});
  gate->set_value();
  eventually([&] { return rec->batches().size() == 1 + kMaxQueuedInput; });
  std::this_thread::sleep_for(20ms);  // nothing more is coming; give a stray one the chance
  EXPECT_EQ(rec->batches().size(), 1 + kMaxQueuedInput);
}

// Records the nice value of the thread that injects.
class NiceRecordingSink : public GatedSink {
 public:
  NiceRecordingSink(std::shared_ptr<fake::RecordingInputSink> rec,
                    std::shared_ptr<std::atomic<int>> nice)
      : GatedSink(std::move(rec), nullptr), nice_(std::move(nice)) {}
  std::size_t send(std::span<const sys::InputRecord> batch) override {
    // On Linux the nice value belongs to a thread, and send runs on the injector's thread, so
    // gettid() names the right one. The value is stored before the batch is recorded, so a test
    // that has seen the batch reads a value already set.
    nice_->store(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    return GatedSink::send(batch);
  }

 private:
  std::shared_ptr<std::atomic<int>> nice_;
};

TEST(InputInjector, TheInputThreadRunsAtRaisedPriority) {
  int probe = 1;
  // The probe uses a thread of its own because a new thread inherits its creator's nice value.
  // Raising the test thread would pass -5 on to the injector's thread and prove nothing.
  std::thread([&] {
    probe = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -5);
  }).join();
  if (probe != 0) GTEST_SKIP() << "this process may not raise a thread's priority";
  auto rec = std::make_shared<fake::RecordingInputSink>();
  auto nice = std::make_shared<std::atomic<int>>(0);
  auto injector = InputInjector::start(std::make_unique<NiceRecordingSink>(rec, nice));
  ASSERT_TRUE(injector);
  injector->inject({in::MouseMove{0, 0, 0}, kArea});
  eventually([&] { return rec->batches().size() == 1; });
  EXPECT_EQ(nice->load(), -5);
}

TEST(NeedsSystemKeys, CoversSpecialKeysAndLockCombinations) {
  // The second and third modifier flags are needed together for Delete, Backspace and the F-keys;
  // either alone is not enough. The fourth flag makes KeyL count, but only on its down, not on its
  // up.
  const std::pair<proto::InputEvent, bool> cases[] = {
      {in::SpecialKey{"escape"}, true},
      {in::KeyDown{"l", "KeyL", {false, false, false, true}}, true},
      {in::KeyDown{"Delete", "Delete", {false, true, true, false}}, true},
      // Console switches and the X server's kill key.
      {in::KeyDown{"F1", "F1", {false, true, true, false}}, true},
      {in::KeyDown{"F7", "F7", {false, true, true, false}}, true},
      {in::KeyDown{"F12", "F12", {false, true, true, false}}, true},
      {in::KeyDown{"Backspace", "Backspace", {false, true, true, false}}, true},
      {in::KeyDown{"F1", "F1", {false, true, false, false}}, false},
      {in::KeyDown{"F1", "F1", {false, false, true, false}}, false},
      {in::KeyDown{"Tab", "Tab", {false, true, true, false}}, false},
      {in::KeyDown{"Backspace", "Backspace", {false, true, false, false}}, false},
      {in::KeyDown{"l", "KeyL", {false, true, false, false}}, false},
      {in::KeyDown{"Delete", "Delete", {false, true, false, false}}, false},
      {in::KeyUp{"l", "KeyL", {false, false, false, true}}, false},
      {in::ClipboardPaste{"x"}, false},
      {in::MouseMove{0, 0, 0}, false},
  };
  for (const auto& [event, want] : cases) EXPECT_EQ(needs_system_keys(event), want);
}

}  // namespace
}  // namespace tq::platform
