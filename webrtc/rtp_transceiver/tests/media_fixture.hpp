/*
 * Sets up a PeerConnection for tests of media operations. make_inner collects the runtime, the
 * core and newly made locks, maps and notifiers into the shared state, and the fixture wraps that
 * state in a connection. Tasks run on the fixture's loop, whose clock the runtime also uses.
 */
#pragma once
// A connection's shared state around a real connection core, with the test in the driver's
// seat: it holds the receiving end of the command channel. Media operations never need the
// driver, so they run here without one.

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "rtc/peer/tests/video_settings.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc::testing {

inline std::shared_ptr<PeerConnectionInner> make_inner(std::shared_ptr<Runtime> runtime,
                                                       rtc::RTCPeerConnection core,
                                                       primitives::Sender<DriverEvent> events) {
  auto inner = std::make_shared<PeerConnectionInner>();
  inner->runtime = std::move(runtime);
  inner->event_handler = std::make_shared<PeerConnectionEventHandler>();
  inner->connection = std::make_shared<primitives::Mutex<rtc::RTCPeerConnection>>(std::move(core));
  inner->transceiver_handles = std::make_shared<primitives::Mutex<TransceiverHandles>>();
  inner->driver_events = std::move(events);
  inner->writable_notify = std::make_shared<primitives::Notify>();
  inner->data_channel_queues = std::make_shared<primitives::Mutex<DataChannelQueues>>();
  inner->remote_tracks = std::make_shared<primitives::Mutex<RemoteTracks>>();
  inner->local_track_rtcp = std::make_shared<primitives::Mutex<LocalTrackRtcp>>();
  inner->driver_wake = std::make_shared<primitives::Notify>();
  return inner;
}

class MediaFixture : public ::testing::Test {
 protected:
  // The core starts at one hour past the zero Instant, so a test can still name a time up to an
  // hour earlier without going negative.
  MediaFixture()
      : MediaFixture(std::move(*rtc::RTCPeerConnection::create(
            rtc::testing::video_settings(), Instant{} + std::chrono::hours(1)))) {}
  explicit MediaFixture(rtc::RTCPeerConnection core) {
    // The sending end goes into the shared state and the receiving end stays in the fixture, so
    // sent commands wait there until a test takes them.
    auto [tx, rx] = primitives::channel<DriverEvent>(primitives::kChannelCapacity);
    commands = std::move(rx);
    inner = make_inner(runtime, std::move(core), std::move(tx));
    pc = std::make_shared<PeerConnection>(inner, std::make_shared<PeerConnection::DriverTaskSlot>(),
                                          std::make_shared<DriverDone>(), false);
  }

  template <class T>
  T run(Task<T> task) {
    return loop.run(std::move(task));
  }
  // Runs `f` on the core under the connection lock.
  template <class F>
  auto with_core(F f) {
    // This tries the lock instead of waiting, so no unfinished task may hold the connection at
    // this point.
    auto guard = inner->connection->try_lock();
    EXPECT_TRUE(guard);
    return f(**guard);
  }

  // Declared first because the runtime's initializer reads loop.clock; for the same reason it is
  // destroyed last.
  Loop loop;
  std::shared_ptr<Runtime> runtime = std::make_shared<AsioRuntime>(loop.clock);
  primitives::BoundedQueue<DriverEvent> commands;
  std::shared_ptr<PeerConnectionInner> inner;
  std::shared_ptr<PeerConnection> pc;
};

}  // namespace webrtc::testing
