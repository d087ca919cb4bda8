// Pointer forwarding: shape ids, the host-moved test, the state rules and the batch pacing.
#include "tq-core/session/pointer_forward.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tq-base/base64.hpp"
#include "tq-core/session/tests/control_fixture.hpp"

namespace tq::core::session {
namespace {

namespace control = proto::control;
using namespace std::chrono_literals;
using platform::PointerUpdate;

// Makes a new object on each call, so two shapes with the same key are equal only by their id, not
// by their address. Without `png` the shape has just its keyword.
platform::SharedPointerImage shape(std::uint64_t key, bool png = false) {
  auto s = std::make_shared<platform::PointerImage>();
  s->id = key;
  s->keyword = "default";
  if (png) s->png = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'};
  s->width = s->height = 24;
  s->hot_x = 3;
  s->hot_y = 4;
  s->scale = 2.0f;
  return s;
}

// Without an image the update leaves the shape alone, and without a position it gives no place to
// compare, which lets a test exercise one rule at a time.
PointerUpdate at(std::optional<std::pair<double, double>> pos,
                 platform::SharedPointerImage img = {}, bool visible = true) {
  return PointerUpdate{pos, std::move(img), visible, false};
}

// A start well after the clock's zero leaves room for the case that lies five seconds before it.
const base::TimePoint kT0{std::chrono::seconds(50)};

// Reduces a batch to its message names, so that order and number are compared in one step.
std::vector<std::string> names(const std::vector<proto::ControlMessage>& batch) {
  std::vector<std::string> out;
  for (const auto& m : batch) out.emplace_back(proto::control_variant_name(m));
  return out;
}

// The forwarder gives out its own ids from 1, whatever the key: keys 10 and 11 become 1 and 2. The
// first batch also carries a state, placed after the shape.
TEST(PointerShapes, EachShapeCrossesOnceAndReturnsByReference) {
  PointerForwarder f;
  auto a = f.on_update(at(std::nullopt, shape(10, true)), 1920, 1080, std::nullopt, kT0);
  ASSERT_EQ(names(a), (std::vector<std::string>{"CursorShape", "CursorState"}));
  const auto& first = std::get<control::CursorShape>(a[0]);
  EXPECT_EQ(first.id, 1u);
  ASSERT_TRUE(first.image);
  EXPECT_EQ(first.image->png, base::base64_encode(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(first.image->hot_y, 4u);
  EXPECT_EQ(first.image->scale, 2.0f);

  // The key alone decides: this shape has no PNG, yet it counts as the one already showing and
  // nothing is sent.
  EXPECT_TRUE(f.on_update(at(std::nullopt, shape(10)), 1920, 1080, std::nullopt, kT0).empty());
  auto b = f.on_update(at(std::nullopt, shape(11)), 1920, 1080, std::nullopt, kT0);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(std::get<control::CursorShape>(b[0]).id, 2u);
  EXPECT_FALSE(std::get<control::CursorShape>(b[0]).image);  // a named cursor
  auto back = f.on_update(at(std::nullopt, shape(10)), 1920, 1080, std::nullopt, kT0);
  ASSERT_EQ(back.size(), 1u);
  // Key 10 is still known under id 1, so a short reference replaces the whole image.
  EXPECT_EQ(std::get<control::CursorRef>(back[0]).id, 1u);
}

// The table holds 128 shapes. Keys 1 to 128 fill it with ids 1 to 128; one more empties it and is
// stored as 129. Key 1 must then cross in full again, under 130: numbering goes on, so an id never
// comes to mean a second shape.
TEST(PointerShapes, The129thShapeForgetsTheOthersButNotTheCount) {
  PointerForwarder f;
  for (std::uint64_t k = 1; k <= 128; ++k)
    f.on_update(at(std::nullopt, shape(k)), 1920, 1080, std::nullopt, kT0);
  auto next = f.on_update(at(std::nullopt, shape(1000)), 1920, 1080, std::nullopt, kT0);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(std::get<control::CursorShape>(next[0]).id, 129u);
  auto again = f.on_update(at(std::nullopt, shape(1)), 1920, 1080, std::nullopt, kT0);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<control::CursorShape>(again[0]).id, 130u);
}

// Both conditions must hold: more than 200 ms since the viewer's move, and a distance that 3
// pixels reach and 2 do not. The 300 pixel cases show that distance cannot make up for time.
// Without a viewer position the host is taken as the mover, even at distance 0.
TEST(PointerMovedByHost, NeedsTimeSinceTheViewerAndSomeDistance) {
  const ViewerPointer viewer{kT0, 0.5, 0.5};
  // 1/1024 is a power of two, so 0.5 plus 2 or 3 steps has no rounding error that could tip a case
  // over the limit.
  const double px = 1.0 / 1024;  // exact steps on a 1024 x 1024 area
  struct Case {
    const char* name;
    std::optional<ViewerPointer> viewer;
    base::Duration after;
    double dx_pixels;
    bool moved;
  };
  const Case cases[] = {
      {"no viewer pointer yet", std::nullopt, 0ms, 0, true},
      {"within 200 ms", viewer, 150ms, 300, false},
      {"exactly 200 ms", viewer, 200ms, 300, false},
      {"later, 3 px", viewer, 201ms, 3, true},
      {"later, 2 px", viewer, 201ms, 2, false},
      {"viewer instant in the future", viewer, -5s, 300, false},
  };
  for (const auto& c : cases) {
    // A viewer instant in the future gives a negative elapsed time, which counts as too recent and
    // not as a large value.
    EXPECT_EQ(moved_by_host({0.5 + c.dx_pixels * px, 0.5}, c.viewer, kT0 + c.after, 1024, 1024),
              c.moved)
        << c.name;
  }
}

TEST(PointerStates, FollowVisibilityAndTheHostsOwnMoves) {
  PointerForwarder f;
  const ViewerPointer viewer{kT0, 0.5, 0.5};
  // Updates in this test carry no image, so a state is the first message of a batch. An empty
  // batch or another message type throws here and fails the test.
  auto state = [](const std::vector<proto::ControlMessage>& b) {
    return std::get<control::CursorState>(b.at(0));
  };
  // The first state always goes; the viewer just moved there.
  auto first = f.on_update(at(std::pair{0.5, 0.5}), 1920, 1080, viewer, kT0 + 10ms);
  EXPECT_FALSE(state(first).moved_by_host);
  // The pointer stays where the viewer put it: nothing to say.
  EXPECT_TRUE(f.on_update(at(std::pair{0.5, 0.5}), 1920, 1080, viewer, kT0 + 300ms).empty());
  // The host moves it 3 px away, long after the viewer's last move.
  const double x = 0.5 + 3.0 / 1920;
  // 3/1920 is three pixels on this width, and 400 ms is past the 200 ms hold, so the move is
  // credited to the host.
  auto moved = f.on_update(at(std::pair{x, 0.5}), 1920, 1080, viewer, kT0 + 400ms);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(state(moved).moved_by_host);
  // The position crosses as the same fraction of the area, without rounding to pixels.
  EXPECT_EQ(state(moved).x, x);
  // Hidden, it may move as it likes: one state for hiding, none for the moves.
  EXPECT_EQ(f.on_update(at(std::pair{0.9, 0.9}, {}, false), 1920, 1080, viewer, kT0 + 500ms).size(),
            1u);
  EXPECT_TRUE(
      f.on_update(at(std::pair{0.1, 0.1}, {}, false), 1920, 1080, viewer, kT0 + 600ms).empty());
  // Shown again: a new state.
  EXPECT_EQ(f.on_update(at(std::pair{0.1, 0.1}), 1920, 1080, viewer, kT0 + 700ms).size(), 1u);
}

// Both session kinds get the same two calls. The log line is counted to show that the second start
// in a desktop session does nothing more.
TEST(PointerForwarding, StartsOnlyInADesktopSessionAndOnce) {
  for (const char* kind : {"files", "desktop"}) {
    testing::ControlFixture f(testing::SessionKind{"prompt", kind});
    // The listener is installed on the session's capture, so one has to be in place before the
    // start.
    f.shared->capture.set(f.capture);
    f.shared->stop_requested.store(true);  // the task it starts ends at its first look
    f.run(start_pointer_forwarding(f.shared));
    f.run(start_pointer_forwarding(f.shared));
    const bool desktop = std::string(kind) == "desktop";
    EXPECT_EQ(f.shared->cursor_forwarding.load(), desktop) << kind;
    EXPECT_EQ(static_cast<bool>(f.capture->listener), desktop) << kind;
    EXPECT_EQ(f.count_logs("Viewer viewer-7 shows the pointer itself; it is left out of its video"),
              desktop ? 1 : 0)
        << kind;
  }
}

// The loop runs on its own thread because f.run blocks until the task ends, while this thread
// moves the manual clock.
TEST(PointerForwarding, ChangesDuringTheGapAreMergedIntoTheLatest) {
  testing::ControlFixture f(testing::SessionKind{"prompt", "desktop"});
  // Set before the task starts, so the first state goes out without waiting for a later change.
  f.shared->pointer_updates.set(at(std::pair{0.1, 0.1}));
  std::atomic<bool> done{false};
  std::thread loop([&] {
    f.run(forward_pointer_to_viewer(f.shared, f.shared->pointer_updates.watch()));
    done = true;
  });
  ASSERT_TRUE(core::testing::eventually([&] { return f.channel->sent_texts().size() == 1; }));
  // The task now waits out its 33 ms on the manual clock.
  f.shared->pointer_updates.set(at(std::pair{0.2, 0.2}, {}, false));
  // Replaces the hidden state at 0.2 before the task has looked at it. A queue of updates would
  // send both and make three states in all.
  f.shared->pointer_updates.set(at(std::pair{0.3, 0.3}));
  // The clock stands still here, so a second text could only come from a task that ignored the
  // gap.
  EXPECT_TRUE(core::testing::stays_false([&] { return f.channel->sent_texts().size() > 1; }));
  f.clock.advance(33ms);
  // Only the latest was seen: visible as before and moved by the host.
  ASSERT_TRUE(core::testing::eventually([&] { return f.channel->sent_texts().size() == 2; }));
  f.shared->stop_requested.store(true);
  // Wakes a task that is waiting for a change, without supplying a new position. The stop flag is
  // already set by then.
  f.shared->pointer_updates.touch();
  // The task ends once its last gap is over.
  while (!done) {
    // One step might come before the task begins its wait and would then be lost on it, so the
    // clock is moved until the task reports its end.
    f.clock.advance(33ms);
    std::this_thread::sleep_for(1ms);
  }
  loop.join();
  // Read after the join, when the task can add nothing more.
  const auto states = f.channel->all<control::CursorState>();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states[1].visible);
  EXPECT_EQ(states[1].x, 0.3);
}

}  // namespace
}  // namespace tq::core::session
