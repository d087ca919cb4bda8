// The input channel: the viewer's rights, the press and pointer records, the capture burst,
// and injection through the input thread into a recording sink.
#include "tq-core/session/input_channel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tq-core/session/tests/control_fixture.hpp"
#include "tq-platform/fake/recording_input_sink.hpp"

namespace tq::core::session {
namespace {

namespace input = proto::input;
using namespace std::chrono_literals;
using platform::sys::MouseRecord;
using proto::InputEvent;
using proto::KeyModifiers;
using proto::MouseButton;
using proto::SessionPermissions;

// Names the three rights these tests vary. The third and fifth flags stay false throughout.
SessionPermissions rights(bool km, bool clipboard, bool system_keys) {
  return {km, clipboard, false, system_keys, false};
}

// The key's text is the same "x" for every code, so a verdict can rest on the code and the
// modifiers alone.
InputEvent key(std::string code, KeyModifiers m = {}) { return input::KeyDown{"x", code, m}; }
// Of the four flags the second is ctrl, the third alt and the fourth meta.
KeyModifiers ctrl() { return {false, true, false, false}; }
KeyModifiers alt() { return {false, false, true, false}; }
KeyModifiers meta() { return {false, false, false, true}; }
KeyModifiers ctrl_alt() { return {false, true, true, false}; }

struct RightsCase {
  const char* name;
  SessionPermissions rights;
  InputEvent event;
  bool accepted;
};

class InputRights : public ::testing::TestWithParam<RightsCase> {};

TEST_P(InputRights, LetThroughOnlyWhatTheViewerMay) {
  // A new gate for each case, so no held button carries over from another.
  InputGate gate;
  EXPECT_EQ(gate.check(GetParam().event, GetParam().rights).accept, GetParam().accepted);
}

// The two differ in the system-key right alone, so a case that passes with kSystem and fails with
// kMouse is decided by that right.
const SessionPermissions kMouse = rights(true, false, false);
const SessionPermissions kSystem = rights(true, false, true);

// Whether a key counts as a system key depends on its modifiers too: Escape passes alone but not
// with ctrl, and any key with meta is refused. A paste needs the clipboard right and the keyboard
// and mouse right together; the no_mouse cases show that the other rights do not make up for the
// missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputRights,
    ::testing::Values(
        RightsCase{"letter", kMouse, key("KeyA"), true},
        RightsCase{"meta_left", kMouse, key("MetaLeft"), false},
        RightsCase{"os_right", kMouse, key("OSRight"), false},
        RightsCase{"context_menu", kMouse, key("ContextMenu"), false},
        RightsCase{"escape", kMouse, key("Escape"), true},
        RightsCase{"ctrl_escape", kMouse, key("Escape", ctrl()), false},
        RightsCase{"any_key_with_meta", kMouse, key("KeyL", meta()), false},
        RightsCase{"alt_tab", kMouse, key("Tab", alt()), true},
        RightsCase{"key_up_meta", kMouse, input::KeyUp{"Meta", "MetaLeft", {}}, false},
        // The host's own system keys: a console switch and the secure attention sequence.
        RightsCase{"ctrl_alt_f1", kMouse, key("F1", ctrl_alt()), false},
        RightsCase{"ctrl_alt_delete", kMouse, key("Delete", ctrl_alt()), false},
        RightsCase{"special_key", kMouse, input::SpecialKey{"ctrl+alt+del"}, false},
        RightsCase{"paste", kMouse, input::ClipboardPaste{"hi"}, false},
        RightsCase{"paste_with_clipboard", rights(true, true, false), input::ClipboardPaste{"hi"},
                   true},
        RightsCase{"system_meta_left", kSystem, key("MetaLeft"), true},
        RightsCase{"system_ctrl_escape", kSystem, key("Escape", ctrl()), true},
        RightsCase{"system_ctrl_alt_f1", kSystem, key("F1", ctrl_alt()), true},
        RightsCase{"system_special_key", kSystem, input::SpecialKey{"ctrl+alt+del"}, true},
        RightsCase{"no_mouse_move", rights(false, true, true), InputEvent{input::MouseMove{}},
                   false},
        RightsCase{"no_mouse_paste", rights(false, true, true), input::ClipboardPaste{"hi"}, false},
        RightsCase{"no_mouse_special", rights(false, true, true), input::SpecialKey{"win"}, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(InputGate, BoostsADragButNotAPlainMove) {
  // One gate takes all the steps, so their order matters: whether a move is boosted depends on the
  // buttons held by the steps before it. Presses, releases and the wheel are boosted in any case.
  InputGate gate;
  struct Step {
    InputEvent event;
    bool boost, press;
  };
  const Step steps[] = {
      {input::MouseMove{0.1, 0.1, 1}, false, false},
      {input::MouseDown{MouseButton::left(), 0.1, 0.1, 1}, true, true},
      {input::MouseMove{0.2, 0.2, 1}, true, false},
      {input::MouseUp{MouseButton::left(), 0.2, 0.2, 1}, true, true},
      {input::MouseMove{0.3, 0.3, 1}, false, false},
      {input::MouseWheel{0, 100}, true, true},
      // Buttons whose numbers differ by 24 share a bit: the second one's release clears it.
      {input::MouseDown{MouseButton::other_button(3), 0.3, 0.3, 1}, true, true},
      {input::MouseUp{MouseButton::other_button(27), 0.3, 0.3, 1}, true, true},
      {input::MouseMove{0.4, 0.4, 1}, false, false},
      // A release of a button that is not held changes nothing.
      {input::MouseUp{MouseButton::right(), 0.4, 0.4, 1}, true, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto v = gate.check(steps[i].event, kMouse);
    EXPECT_TRUE(v.accept) << i;
    EXPECT_EQ(v.boost, steps[i].boost) << i;
    EXPECT_EQ(v.press, steps[i].press) << i;
  }
  // The last step released a button that was not held. Clearing its bit leaves 0, whereas flipping
  // it would have left one set.
  EXPECT_EQ(gate.pressed_buttons(), 0u);
}

TEST(ViewerPresses, CountForOneSecondAndOnlyMoveForward) {
  // The last press is kept for the whole process and not per session, so it is cleared before and
  // after to keep tests from affecting each other.
  forget_viewer_presses();
  const base::TimePoint t0{std::chrono::seconds(100)};
  EXPECT_FALSE(pressed_recently(t0));
  record_viewer_press(t0);
  EXPECT_TRUE(pressed_recently(t0));
  EXPECT_TRUE(pressed_recently(t0 + 999ms));
  // The end of the window is excluded: 999 ms after the press still counts, 1000 ms does not.
  EXPECT_FALSE(pressed_recently(t0 + 1s));
  EXPECT_TRUE(pressed_recently(t0 - 5s));  // a stored instant in the future
  record_viewer_press(t0 - 10s);           // an earlier press never wins
  // Had the earlier press replaced the stored one, this instant would be 10.5 s after it and the
  // answer false.
  EXPECT_TRUE(pressed_recently(t0 + 500ms));
  forget_viewer_presses();
}

// The input thread's sink, shared with the test so that it outlives the thread.
class SharedSink final : public platform::sys::InputSink {
 public:
  explicit SharedSink(std::shared_ptr<platform::fake::RecordingInputSink> s) : s_(std::move(s)) {}
  platform::sys::VirtualScreen virtual_screen() override { return s_->virtual_screen(); }
  std::uint16_t scan_code(std::uint16_t vk) override { return s_->scan_code(vk); }
  std::size_t send(std::span<const platform::sys::InputRecord> b) override { return s_->send(b); }
  Result<void> secure_attention() override { return s_->secure_attention(); }
  Result<void> lock_workstation() override { return s_->lock_workstation(); }

 private:
  std::shared_ptr<platform::fake::RecordingInputSink> s_;
};

// Mouse records with a flag, over every batch the sink received.
int mouse_records_with(const platform::fake::RecordingInputSink& sink, std::uint32_t flag) {
  // The flag is tested as a mask, so a record that carries other flags as well is counted too.
  int n = 0;
  for (const auto& batch : sink.batches())
    for (const auto& r : batch)
      if (const auto* m = std::get_if<MouseRecord>(&r); m && (m->flags & flag)) ++n;
  return n;
}

struct InputTaskTest : testing::ControlFixture, ::testing::Test {
  std::shared_ptr<platform::fake::RecordingInputSink> sink =
      std::make_shared<platform::fake::RecordingInputSink>();
  async::Wake release;
  std::thread loop;

  // Clears the press record that is shared by the whole process; the destructor does so again for
  // the tests that follow.
  InputTaskTest() : ControlFixture(testing::SessionKind{"prompt", "desktop"}) {
    forget_viewer_presses();
    shared->control_hooks.open_input_sink =
        [this]() -> Result<std::unique_ptr<platform::sys::InputSink>> {
      return std::unique_ptr<platform::sys::InputSink>(std::make_unique<SharedSink>(sink));
    };
    // Without a desktop area a click is neither injected nor recorded as a press, as a later test
    // shows.
    shared->desktop_area.write(platform::DesktopRect{0, 0, 1920, 1080});
    shared->permissions.write(kMouse);
  }
  ~InputTaskTest() override {
    if (loop.joinable()) loop.join();
    forget_viewer_presses();
  }
  void push(const InputEvent& e) { channel->push(proto::input_event_to_json(e)); }
  // Runs the task on a thread of its own until `done` holds, then lets its channel end.
  void run_until(const std::function<bool()>& done, const std::function<void()>& meanwhile = {}) {
    // With a hold the channel stays open after its last message, so `done` and `meanwhile` are
    // checked while the task is still running.
    channel->hold = &release;
    loop = std::thread([this] { run(handle_input_channel(shared, channel)); });
    EXPECT_TRUE(core::testing::eventually(done));
    if (meanwhile) meanwhile();
    // Must come after `meanwhile` and before the join, which would otherwise wait for a task whose
    // channel does not end.
    release.notify();
    loop.join();
  }
};

TEST_F(InputTaskTest, InjectsWhatTheRightsAllowAndRecordsPressesAndThePointer) {
  push(input::MouseMove{0.5, 0.25, 1});
  push(input::MouseDown{MouseButton::left(), 0.5, 0.25, 1});
  // Refused, since kMouse lacks the system-key right; this is the message missing from the three
  // batches below.
  push(key("MetaLeft"));
  push(input::MouseUp{MouseButton::left(), 0.5, 0.25, 1});
  // The trailing 7 after the object makes the text invalid JSON. The pointer below is still at
  // 0.5, 0.25 and not at 1, 1, so the message was dropped whole.
  channel->push("{\"type\":\"MouseMove\",\"payload\":{\"x\":1,\"y\":1,\"display_id\":1}} 7");
  // The release is the last record expected, so once it has arrived the move and the press before
  // it have been injected too.
  run_until([&] { return mouse_records_with(*sink, platform::sys::mouse_flag::kLeftUp) == 1; });
  EXPECT_EQ(mouse_records_with(*sink, platform::sys::mouse_flag::kLeftDown), 1);
  EXPECT_EQ(sink->batches().size(), 3u);  // the move, the press, the release; no key
  const auto pointer = shared->viewer_pointer.get();
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->x, 0.5);
  EXPECT_EQ(pointer->y, 0.25);
  // The manual clock has not moved, so the press was recorded at this very instant.
  EXPECT_TRUE(pressed_recently(clock.now()));
}

TEST_F(InputTaskTest, AWithdrawnRightReleasesWhatTheViewerHolds) {
  push(input::MouseDown{MouseButton::left(), 0.5, 0.5, 1});
  // The press has to reach the sink first; until then there is no held button to release.
  run_until([&] { return mouse_records_with(*sink, platform::sys::mouse_flag::kLeftDown) == 1; },
            [&] {
              // As the session body changes the rights.
              shared->permissions.write(rights(false, true, true));
              shared->permissions_changed.notify();
              // Checked while the channel is still open, so the release is the result of the
              // withdrawn right and not of the task's end.
              EXPECT_TRUE(core::testing::eventually([&] {
                return mouse_records_with(*sink, platform::sys::mouse_flag::kLeftUp) == 1;
              }));
            });
}

// ::testing::Test leaves TestBody() pure virtual. The empty one lets a plain TEST create the
// fixture as a local object, a new one for each round of its loop.
struct LocalInput : InputTaskTest {
  void TestBody() override {}
};

TEST(InputTask, NothingCountsBeforeTheProofOrWithoutADesktopArea) {
  for (bool proven : {false, true}) {
    LocalInput f;
    f.shared->code_proven.store(proven);
    // Each round lacks one condition: the first has a desktop area but no proof, the second has
    // the proof but no area.
    if (proven) f.shared->desktop_area.write(std::nullopt);
    f.push(input::MouseDown{MouseButton::left(), 0.5, 0.5, 1});
    f.push(input::KeyDown{"a", "KeyA", {}});
    // Runs on this thread without a hold, so the channel ends after the two messages and the call
    // returns.
    f.run(handle_input_channel(f.shared, f.channel));
    EXPECT_TRUE(f.sink->batches().empty()) << proven;
    EXPECT_FALSE(pressed_recently(f.clock.now())) << proven;
    // The pointer's position is recorded once the code is proven, even without a desktop area; a
    // press needs both.
    EXPECT_EQ(f.shared->viewer_pointer.get().has_value(), proven);
  }
}

TEST_F(InputTaskTest, WithoutAnInjectorMessagesAreStillReadAndGated) {
  // An empty function, so there is no way to open a sink.
  shared->control_hooks.open_input_sink = {};
  push(input::KeyDown{"a", "KeyA", {}});
  run(handle_input_channel(shared, channel));
  EXPECT_EQ(count_logs("Input injection unavailable on this platform; input channel will be "
                       "ignored"),
            1);
  // The key press is recorded although nothing could inject it, because the gate works
  // independently of the injector.
  EXPECT_TRUE(pressed_recently(clock.now()));
  // Nothing is left in the queue: the task kept reading instead of leaving the viewer's messages
  // to pile up.
  EXPECT_TRUE(channel->events.empty());
}

}  // namespace
}  // namespace tq::core::session
