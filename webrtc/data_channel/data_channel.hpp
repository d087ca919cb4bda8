#pragma once
// The handle of one data channel, shared by reference counting: every clone reaches the same
// channel and the same event queue, and the release of the last one unregisters the queue.
// Any task on any thread may call any operation. Attribute reads copy out under the
// connection lock; the lock is never held across a wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/datachannel/data_channels.hpp"
#include "webrtc/data_channel/data_channel_event.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

struct PeerConnectionInner;

// How often a sender waiting for room looks again when no signal came.
inline constexpr Duration kWritableRecheck = std::chrono::milliseconds(50);

class DataChannel {
 public:
  // `events`: the receiving end of the channel's queue, whose sending end is registered in
  // the connection's data_channel_queues under `id`.
  DataChannel(std::shared_ptr<PeerConnectionInner> inner,
              primitives::BoundedQueue<DataChannelEvent> events, rtc::datachannel::ChannelId id);
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;
  ~DataChannel();

  Task<rtc::Result<std::string>> label();
  Task<rtc::Result<bool>> ordered();
  Task<rtc::Result<std::optional<uint16_t>>> max_packet_life_time();
  Task<rtc::Result<std::optional<uint16_t>>> max_retransmits();
  Task<rtc::Result<std::string>> protocol();
  Task<rtc::Result<bool>> negotiated();
  rtc::datachannel::ChannelId id() const { return id_; }
  Task<rtc::Result<rtc::datachannel::ReadyState>> ready_state();
  Task<rtc::Result<uint32_t>> buffered_amount_high_threshold();
  Task<rtc::Result<void>> set_buffered_amount_high_threshold(uint32_t threshold);
  Task<rtc::Result<uint32_t>> buffered_amount_low_threshold();
  Task<rtc::Result<void>> set_buffered_amount_low_threshold(uint32_t threshold);
  Task<rtc::Result<uint64_t>> buffered_amount();

  // Wait until the buffered amount is under the connection's send limit, then send.
  Task<rtc::Result<void>> send(std::vector<uint8_t> data);
  Task<rtc::Result<void>> send_text(std::string text);
  Task<rtc::Result<void>> wait_writable();
  // Refuse with "data channel send buffer full" rather than wait.
  Task<rtc::Result<void>> try_send(std::vector<uint8_t> data);
  Task<rtc::Result<void>> try_send_text(std::string text);

  // The next event, or nothing once the queue is closed and empty. Clones take turns.
  Task<std::optional<DataChannelEvent>> poll_event();

  Task<rtc::Result<void>> close();

  // The io_context the connection's driver runs on; empty before the driver started.
  std::optional<boost::asio::any_io_executor> driver_executor() const;
  // Where work that moves this channel's bytes should run: the driver's io_context when the
  // connection has a reactor thread of its own, so that a message crosses no thread between
  // the socket and the stack; empty for a connection on the shared runtime (stay where you
  // are).
  std::optional<boost::asio::any_io_executor> traffic_executor() const;

  const std::shared_ptr<PeerConnectionInner>& inner() const { return inner_; }

 private:
  // Hands the message to the stack; with `check_room`, refuses it when it does not fit.
  Task<rtc::Result<void>> hand_over(std::vector<uint8_t> data, bool is_string, bool check_room);

  std::shared_ptr<PeerConnectionInner> inner_;
  primitives::Mutex<primitives::BoundedQueue<DataChannelEvent>> events_;
  rtc::datachannel::ChannelId id_;
};

}  // namespace webrtc
