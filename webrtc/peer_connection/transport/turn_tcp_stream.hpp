#pragma once
// What a TURN stream's senders (the driver task) and its writer task share: a bounded queue of
// the TURN client's control messages, which always go first, and a queue of relayed data kept
// small (1 MiB) and fresh (200 ms), so that a slow server costs dropped packets, not latency.
// One mutex, held only for queue and counter updates; the writer is woken through `wake`.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "webrtc/peer_connection/driver_addr.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

inline constexpr uint64_t kTurnMaxQueuedData = 1'048'576;
inline constexpr Duration kTurnMaxDataAge = std::chrono::milliseconds(200);
inline constexpr Duration kTurnStallTimeout = std::chrono::seconds(10);
inline constexpr size_t kTurnMaxControlQueue = 256;

struct TurnStreamStats {
  uint64_t data_written = 0;
  uint64_t dropped_full = 0;
  uint64_t dropped_stale = 0;
  uint64_t queued_data_bytes = 0;
  Duration max_data_delay{};
  std::string to_string() const;
};

// ChannelData, or a STUN indication (class bits C1 C0 = 0 1): ICE's packets on their way
// through the relay. Everything else is the TURN client's own traffic.
bool is_relayed_data(std::span<const uint8_t> packet);

struct TurnStreamShared {
  struct Data {
    std::vector<uint8_t> bytes;
    Instant queued_at{};
  };

  explicit TurnStreamShared(FourTuple key) : four_tuple(key) {}

  const FourTuple four_tuple;
  mutable std::mutex mutex;
  std::deque<std::vector<uint8_t>> control_queue;
  std::deque<Data> data_queue;
  uint64_t data_written = 0;
  uint64_t dropped_full = 0;
  uint64_t dropped_stale = 0;
  Duration max_data_delay{};
  uint64_t queued_data_bytes = 0;
  bool closing = false;
  bool failed = false;
  std::function<void()> wake;  // set by the writer task; called outside the lock
  uint64_t max_queued_data = kTurnMaxQueuedData;
  Duration max_data_age = kTurnMaxDataAge;
  Duration stall_timeout = kTurnStallTimeout;

  // The sending side of write_framed: takes a copy of the packet into its queue (a full data
  // queue drops it and still answers its length); NotConnected "TURN stream closed" once the
  // stream is closing or failed.
  IoResult<size_t> enqueue(std::span<const uint8_t> packet, Instant now);
  // The stream is to end once what is queued is written.
  void close();
  TurnStreamStats stats() const;

  // Under the lock: the stale head of the data queue is dropped and counted.
  void drop_stale_locked(Instant now);
  void report_drop_locked();
};

// Writes what is queued for the stream until it is closed and drained (then shuts the sending
// side down) or fails; a failure while not closing is reported as TurnStreamFailed.
Task<void> turn_stream_writer(std::shared_ptr<Runtime> runtime, std::shared_ptr<TcpStream> stream,
                              std::shared_ptr<TurnStreamShared> shared,
                              std::function<Task<void>(FourTuple)> report_failed);

// TURN stream writers not yet ended, in the whole process (tests).
uint64_t running_turn_stream_writers();

// Ends the stream's writing: queues emptied, `failed` set, and, unless it was closing, the
// failure reported.
Task<void> fail_turn_stream(std::shared_ptr<TurnStreamShared> shared, IoError error,
                            std::function<Task<void>(FourTuple)> report_failed);

}  // namespace webrtc
