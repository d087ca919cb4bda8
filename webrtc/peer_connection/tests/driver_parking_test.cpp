#include <gtest/gtest.h>

#include "webrtc/peer_connection/peer_connection_driver.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using testing::Loop;
using Kind = DataChannelEvent::Kind;

DataChannelEvent message(uint8_t n) {
  return DataChannelEvent::of(RTCDataChannelMessage{false, {n}});
}

// A driver that is never run: its deliveries work on the shared record alone.
struct Parking {
  Parking() {
    inner->data_channel_queues = std::make_shared<primitives::Mutex<DataChannelQueues>>();
    DriverContext context;
    context.inner = inner;
    driver = std::make_unique<PeerConnectionDriver>(std::move(context));
    for (auto id : {1u, 2u}) {
      auto [s, q] = primitives::channel<DataChannelEvent>(primitives::kChannelCapacity);
      senders[id] = s;
      readers.emplace(id, q);
    }
    auto queues = inner->data_channel_queues->try_lock();
    (*queues)->emplace(1, senders[1]);
    (*queues)->emplace(2, senders[2]);
  }
  void deliver(uint64_t id, uint8_t n) {
    loop.run(driver->handle_data_channel_message(id, message(n)));
  }
  bool retry() { return loop.run(driver->retry_parked_data_channel_events()); }
  std::vector<uint8_t> drain(uint64_t id) {
    std::vector<uint8_t> out;
    while (auto e = readers.at(id).try_recv()) out.push_back(e->message.data.at(0));
    return out;
  }

  Loop loop;
  std::shared_ptr<PeerConnectionInner> inner = std::make_shared<PeerConnectionInner>();
  std::unique_ptr<PeerConnectionDriver> driver;
  std::map<uint64_t, primitives::Sender<DataChannelEvent>> senders;
  std::map<uint64_t, primitives::BoundedQueue<DataChannelEvent>> readers;
};

TEST(DataChannelParking, TheItemThatDoesNotFitWaitsAndOrderIsKept) {
  Parking p;
  EXPECT_FALSE(p.retry());  // nothing parked: the flag is not touched
  for (int n = 0; n < 257; ++n) p.deliver(1, static_cast<uint8_t>(n));
  EXPECT_TRUE(p.driver->has_parked_events());
  EXPECT_TRUE(p.inner->event_backlog.load());
  p.deliver(2, 7);  // another channel is not held up
  EXPECT_EQ(p.drain(2), std::vector<uint8_t>{7});

  // Room made by the reader is not used by a newer item: it queues behind the parked one.
  (void)p.readers.at(1).try_recv();
  p.deliver(1, 1);
  EXPECT_TRUE(p.retry());  // 256 fits, then the queue is full again
  auto got = p.drain(1);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), 1);
  EXPECT_EQ(got.back(), 0);  // the 257th (256 wraps to 0)
  EXPECT_FALSE(p.retry());
  EXPECT_EQ(p.drain(1), std::vector<uint8_t>{1});
  EXPECT_FALSE(p.inner->event_backlog.load());
}

TEST(DataChannelParking, ADroppedReadersItemsAreDroppedAndUnknownChannelsLogged) {
  Parking p;
  for (int n = 0; n < 260; ++n) p.deliver(1, static_cast<uint8_t>(n));
  EXPECT_TRUE(p.driver->has_parked_events());
  p.readers.erase(1);  // its last reader goes
  EXPECT_FALSE(p.retry());
  EXPECT_FALSE(p.driver->has_parked_events());
  EXPECT_FALSE(p.inner->event_backlog.load());
  p.deliver(1, 1);  // no live receiver: dropped
  p.deliver(9, 1);  // no queue at all: dropped
  EXPECT_FALSE(p.driver->has_parked_events());
}

TEST(DataChannelParking, BufferedAmountEventsOfAnUnreadChannelKeepTheLatestAndHoldNothingBack) {
  Parking p;
  auto event = [&](Kind k) {
    p.loop.run(p.driver->handle_data_channel_message(1, DataChannelEvent::of(k)));
  };
  // A channel that only sends: nobody reads the event after each message that leaves.
  for (int n = 0; n < 256; ++n) event(Kind::BufferedAmountLow);
  for (int n = 0; n < 100; ++n) event(n % 2 ? Kind::BufferedAmountLow : Kind::BufferedAmountHigh);
  EXPECT_TRUE(p.driver->has_parked_events());
  EXPECT_FALSE(p.driver->parked_events_hold_intake());
  // A message for it parks behind the event and does hold the intake back, and an event
  // after the message does not replace anything before it.
  p.deliver(1, 5);
  event(Kind::BufferedAmountHigh);
  EXPECT_TRUE(p.driver->parked_events_hold_intake());
  std::vector<Kind> seen;
  for (int n = 0; n < 256; ++n) (void)p.readers.at(1).try_recv();
  EXPECT_FALSE(p.retry());
  while (auto e = p.readers.at(1).try_recv()) seen.push_back(e->kind);
  EXPECT_EQ(seen,
            (std::vector<Kind>{Kind::BufferedAmountLow, Kind::Message, Kind::BufferedAmountHigh}));
}

}  // namespace
}  // namespace webrtc
