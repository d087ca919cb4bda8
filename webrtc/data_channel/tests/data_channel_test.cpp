/*
 * Tests channel handles at two levels: on a single connection with a scripted driver that delivers
 * events on demand, and on two connections whose cores are joined by a pump, where channels really
 * open and bytes drain. Layer runs tasks to their end with run, or leaves them pending with start
 * so that a test can act in between and move the loop with step. The clock is advanced by hand,
 * which lets the tests check waits exactly.
 */
#include <gtest/gtest.h>

#include "webrtc/peer_connection/tests/layer_fixture.hpp"

namespace webrtc::testing {
namespace {

using Kind = DataChannelEvent::Kind;
// 4 MiB. The tests fill a channel with 5u << 20 = 5242880 bytes, 1 MiB more, to stay above it.
constexpr size_t kLimit = 4194304;

// Success becomes the empty string, so a comparison with "" checks for success and prints the
// error text when it fails.
std::string error_of(const rtc::Result<void>& r) { return r ? "" : r.error().message; }

struct OneConnection {
  OneConnection() { pc = layer.build(script); }
  // The close is a task that needs the loop, so it runs here, while layer still exists.
  ~OneConnection() { EXPECT_TRUE(layer.run(pc->close())); }
  // Gives 0 as well when the registry is locked, so call it only while nobody holds the lock.
  size_t registered() {
    auto queues = pc->inner()->data_channel_queues->try_lock();
    return queues ? (*queues)->size() : 0;
  }
  std::shared_ptr<DataChannel> channel(std::string label = "c") {
    auto made = layer.run(pc->create_data_channel(std::move(label), std::nullopt));
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }

  Layer layer;
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  std::shared_ptr<PeerConnection> pc;
};

TEST(CreateDataChannel, RefusedOptionsMakeNoChannelAndNoQueue) {
  OneConnection c;
  struct Case {
    const char* name;
    rtc::DataChannelInit init;
    std::string error;
  };
  rtc::DataChannelInit both;
  both.max_packet_life_time = 100;
  both.max_retransmits = 3;
  // The two protocols sit on either side of the bound: 65535 bytes are accepted and 65536 refused.
  rtc::DataChannelInit longest, too_long;
  longest.protocol.assign(65535, 'p');
  too_long.protocol.assign(65536, 'p');
  const Case cases[] = {
      {"both partial-reliability options", both,
       "both max_packet_life_time and max_retransmits was set"},
      {"protocol of 65,536 bytes", too_long, "protocol is larger then 65535 bytes"},
      {"protocol of 65,535 bytes", longest, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Counted anew for each case, because the core may keep a channel from an earlier case after
    // its handle is gone.
    const size_t before = c.registered();
    const size_t known =
        with_core(*c.pc, [](auto& core) { return core.data_channel_ids().size(); });
    // made holds the handle through the checks below; releasing it would take the queue out of the
    // registry and spoil the count.
    auto made = c.layer.run(c.pc->create_data_channel("x", k.init));
    EXPECT_EQ(made ? "" : made.error().message, k.error);
    const size_t grown = k.error.empty() ? 1 : 0;
    EXPECT_EQ(c.registered(), before + grown);
    EXPECT_EQ(with_core(*c.pc, [](auto& core) { return core.data_channel_ids().size(); }),
              known + grown);
  }
}

TEST(CreateDataChannel, DefaultsAndAttributesOfANewChannel) {
  OneConnection c;
  auto ch = c.channel("control");
  auto& l = c.layer;
  EXPECT_EQ(*l.run(ch->label()), "control");
  EXPECT_TRUE(*l.run(ch->ordered()));
  EXPECT_EQ(*l.run(ch->max_packet_life_time()), std::nullopt);
  EXPECT_EQ(*l.run(ch->max_retransmits()), std::nullopt);
  EXPECT_EQ(*l.run(ch->protocol()), "");
  EXPECT_FALSE(*l.run(ch->negotiated()));
  EXPECT_EQ(*l.run(ch->ready_state()), rtc::datachannel::ReadyState::kConnecting);
  EXPECT_EQ(*l.run(ch->buffered_amount_low_threshold()), 0u);
  // The largest uint32_t value.
  EXPECT_EQ(*l.run(ch->buffered_amount_high_threshold()), 4294967295u);
  EXPECT_EQ(*l.run(ch->buffered_amount()), 0u);
  ASSERT_TRUE(l.run(ch->set_buffered_amount_low_threshold(1000)));
  EXPECT_EQ(*l.run(ch->buffered_amount_low_threshold()), 1000u);

  rtc::DataChannelInit sync;
  sync.ordered = false;
  auto unordered = *l.run(c.pc->create_data_channel("tiles-sync", sync));
  EXPECT_FALSE(*l.run(unordered->ordered()));
  l.step();
  EXPECT_FALSE(c.script->command_names().empty());
  // Creating the channel and setting its threshold both end in notify_driver_write, which the
  // scripted driver sees as this command.
  EXPECT_EQ(c.script->command_names().front(), "WriteNotify");

  // Nothing goes out before the channel has its stream.
  EXPECT_EQ(error_of(l.run(ch->send({1, 2, 3}))), "data channel is not open yet");
  // Nothing is buffered, so neither the wait in send nor the room check in try_send_text stops the
  // message; the refusal comes from the stack through hand_over.
  EXPECT_EQ(error_of(l.run(ch->try_send_text("hi"))), "data channel is not open yet");
}

// On an open association the core raises a new channel's open at once; the driver may drain it
// at any moment, so the core must never know a local channel whose queue is not registered.
TEST(CreateDataChannel, TheCoreNeverHoldsALocalChannelWithoutItsQueue) {
  OneConnection c;
  auto& l = c.layer;
  auto ids = [&] {
    return with_core(*c.pc, [](auto& core) { return core.data_channel_ids().size(); });
  };
  const size_t known = ids();
  std::future<rtc::Result<std::shared_ptr<DataChannel>>> made;
  {
    // With the registry held, create_data_channel stops at its first lock and must not have
    // touched the core yet.
    auto registry = c.pc->inner()->data_channel_queues->try_lock();
    ASSERT_TRUE(registry.has_value());
    // Started rather than run, since it cannot finish until the registry is released at the end of
    // this block.
    made = l.start(c.pc->create_data_channel("tiles", std::nullopt));
    l.step();
    EXPECT_EQ(ids(), known) << "a channel in the core while its queue waits for the registry";
  }
  ASSERT_TRUE(l.step_until_ready(made));
  auto ch = made.get();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ids(), known + 1);
  auto queues = c.pc->inner()->data_channel_queues->try_lock();
  ASSERT_TRUE(queues.has_value());
  // The handle in made must still be alive here, as its release would erase the entry.
  EXPECT_EQ((*queues)->count((*ch)->id()), 1u);
}

TEST(DataChannel, AHandleOutlivesItsChannel) {
  OneConnection c;
  auto& l = c.layer;
  auto first = c.channel("first");
  ASSERT_TRUE(l.run(first->close()));
  ASSERT_TRUE(l.run(first->close()));  // closing a closed channel changes nothing
  EXPECT_EQ(*l.run(first->ready_state()), rtc::datachannel::ReadyState::kClosed);
  // The stack keeps a bounded number of closed channels; older ones it forgets.
  for (int i = 0; i < 1024; ++i) {
    // Each round adds one more closed channel, until the stack has dropped the first.
    auto other = c.channel("other");
    ASSERT_TRUE(l.run(other->close()));
  }
  const auto id = first->id();
  // The core has no entry left, so every lookup fails from here on; id() still answers because the
  // handle stores it.
  EXPECT_EQ(l.run(first->label()).error().message, "data channel closed");
  EXPECT_EQ(error_of(l.run(first->close())), "data channel closed");
  EXPECT_EQ(error_of(l.run(first->set_buffered_amount_high_threshold(1))), "data channel closed");
  EXPECT_EQ(l.run(first->buffered_amount()).error().message, "data channel closed");
  EXPECT_EQ(first->id(), id);
}

TEST(DataChannel, ClonesTakeTurnsAndEachEventGoesToOneReader) {
  OneConnection c;
  auto& l = c.layer;
  auto ch = c.channel();
  // A copy of the shared_ptr, so both names reach one DataChannel and one queue.
  auto clone = ch;
  auto a = l.start(ch->poll_event());
  auto b = l.start(clone->poll_event());
  // Lets both readers start before any event exists: one waits in recv, the other for the mutex
  // that the first holds.
  l.step();
  c.script->deliver(ch->id(), DataChannelEvent::of(Kind::Open));
  c.script->deliver(ch->id(), DataChannelEvent::of(RTCDataChannelMessage{true, {'h', 'i'}}));
  ASSERT_TRUE(l.step_until_ready(a));
  ASSERT_TRUE(l.step_until_ready(b));
  std::vector<Kind> kinds = {a.get()->kind, b.get()->kind};
  // Which reader gets which event is left open, so the kinds are sorted; Open comes before Message
  // in the enum.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Open, Kind::Message}));
}

TEST(DataChannel, EventsBeyondAFullQueueAreParkedAndArriveInOrder) {
  OneConnection c;
  auto& l = c.layer;
  auto ch = c.channel();
  // The index is sent as two bytes, high byte first, because 300 values do not fit in one: 299
  // becomes 1 and 43.
  for (uint16_t i = 0; i < 300; ++i)
    c.script->deliver(ch->id(),
                      DataChannelEvent::of(RTCDataChannelMessage{
                          false, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xFF)}}));
  l.step();
  // Nobody has read yet, so the queue holds kChannelCapacity events and the driver keeps the rest.
  EXPECT_EQ(c.script->parked(), 300u - primitives::kChannelCapacity);
  EXPECT_TRUE(c.pc->inner()->event_backlog.load());
  for (uint16_t i = 0; i < 300; ++i) {
    // While event_backlog is set, each read wakes the driver, which moves parked events into the
    // freed room; the comparison below fails if one overtakes another.
    auto event = l.run(ch->poll_event());
    ASSERT_TRUE(event);
    ASSERT_EQ(event->message.data,
              (std::vector<uint8_t>{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xFF)}));
  }
  EXPECT_EQ(c.script->parked(), 0u);
  EXPECT_FALSE(c.pc->inner()->event_backlog.load());
}

TEST(DataChannel, TheLastHandleUnregistersItsQueueUnlessTheRegistryIsBusy) {
  OneConnection c;
  auto& l = c.layer;
  auto kept = c.channel("kept");
  auto busy = c.channel("busy");
  const auto busy_id = busy->id();
  kept.reset();
  // Only the entry of busy is left.
  EXPECT_EQ(c.registered(), 1u);
  {
    // Makes the destructor's try_lock fail, so the entry outlives its handle.
    auto held = c.pc->inner()->data_channel_queues->try_lock();
    ASSERT_TRUE(held);
    busy.reset();  // never waits for the lock
    EXPECT_EQ((*held)->count(busy_id), 1u);
  }
  // Its queue has no reader left: a later event is dropped, not parked.
  c.script->deliver(busy_id, DataChannelEvent::of(Kind::Open));
  l.step();
  EXPECT_EQ(c.script->parked(), 0u);
}

// Channels that really open, between two connections whose cores a test pump joins.
struct Open : ::testing::Test {
  Open() {
    rtc::PeerConnectionSettings settings;
    // A small SCTP buffer keeps most of a large message in the channel's own count.
    settings.sctp_send_buffer = 65536;
    // Built in the body rather than as a plain member because the settings must be filled in
    // first.
    pair.emplace(layer, kLimit, settings);
    channel = pair->open("bulk");
  }
  ~Open() override {
    for (auto& pc : pair->pc) EXPECT_TRUE(layer.run(pc->close()));
  }
  // Dereferences the result unchecked, so the channel must still be known to the core.
  uint64_t buffered() { return *layer.run(channel->buffered_amount()); }

  Layer layer;
  std::optional<LinkedPair> pair;
  std::shared_ptr<DataChannel> channel;
};

TEST_F(Open, TrySendAdmitsByTheLimitAndAnEmptyChannelTakesAnySize) {
  // Larger than the whole limit, yet accepted, because nothing was buffered before it.
  ASSERT_EQ(error_of(layer.run(channel->try_send(std::vector<uint8_t>(5u << 20, 7)))), "");
  EXPECT_GT(buffered(), kLimit);
  EXPECT_EQ(error_of(layer.run(channel->try_send({1}))), "data channel send buffer full");
  // Stops at 4194303 or less, so that one more byte brings the sum to at most the limit, which is
  // still allowed.
  ASSERT_TRUE(pair->pump_until([&] { return buffered() <= kLimit - 1; }));
  EXPECT_EQ(error_of(layer.run(channel->try_send({1}))), "");
}

TEST_F(Open, WaitWritableReturnsWithin50msOfRoomWithoutASignal) {
  // Nothing is buffered, so the first look finds room and no time has to pass.
  auto at_once = layer.start(channel->wait_writable());
  ASSERT_TRUE(layer.step_until_ready(at_once));
  EXPECT_TRUE(at_once.get());

  ASSERT_TRUE(layer.run(channel->try_send(std::vector<uint8_t>(5u << 20, 7))));
  layer.step();  // the driver's turn for that write has signalled already
  auto waiting = layer.start(channel->wait_writable());
  layer.step();
  ASSERT_NE(waiting.wait_for(0s), std::future_status::ready);
  // The pump makes room while the waiting task stays asleep, leaving the timer to wake it.
  ASSERT_TRUE(pair->pump_until([&] { return buffered() < kLimit; }));
  const Instant room = layer.loop.clock.now();
  // Exactly kWritableRecheck, the longest a waiting sender sleeps between two looks.
  layer.loop.clock.advance(50ms);
  ASSERT_TRUE(layer.step_until_ready(waiting));
  EXPECT_TRUE(waiting.get());
  EXPECT_LE(layer.loop.clock.now() - room, 50ms);
}

TEST_F(Open, CloseWakesABlockedSenderWhichFails) {
  ASSERT_TRUE(layer.run(channel->try_send(std::vector<uint8_t>(5u << 20, 7))));
  // Blocks in wait_writable, since far more than the limit is still buffered.
  auto blocked = layer.start(channel->send({1}));
  layer.step();
  ASSERT_NE(blocked.wait_for(0s), std::future_status::ready);
  const Instant before = layer.loop.clock.now();
  // Closes the sender's own side. The clock stands still, so the wake-up has to come from the
  // signal and not from the timer.
  ASSERT_TRUE(layer.run(pair->pc[0]->close()));
  ASSERT_TRUE(layer.step_until_ready(blocked));
  EXPECT_EQ(error_of(blocked.get()), "data channel closed");
  EXPECT_EQ(layer.loop.clock.now(), before);  // at once, not at the next re-check
  // Later calls fail as well: try_send at the closed test in hand_over, wait_writable at its first
  // check.
  EXPECT_EQ(error_of(layer.run(channel->try_send({1}))), "data channel closed");
  EXPECT_EQ(error_of(layer.run(channel->wait_writable())), "data channel closed");
}

TEST_F(Open, MessagesReachTheOtherSide) {
  ASSERT_TRUE(layer.run(channel->send_text("hello")));
  std::vector<rtc::ChannelMessage> got;
  // Keeps only what arrives at side 1, the peer of the side that sends. The handler is set before
  // pumping so that no message is missed.
  pair->on_message = [&](int side, rtc::ChannelMessage& m) {
    if (side == 1) got.push_back(std::move(m));
  };
  ASSERT_TRUE(pair->pump_until([&] { return !got.empty(); }));
  EXPECT_TRUE(got[0].is_string);
  EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "hello");
}

}  // namespace
}  // namespace webrtc::testing
