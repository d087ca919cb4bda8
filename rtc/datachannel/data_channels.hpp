#pragma once
// The data channels of one connection (RFC 8831, RFC 8832) over its SCTP association,
// sans-IO. Channels get ids of the stack's own (not stream ids). Stream ids follow the DTLS
// role: the client opens even ones, the server odd ones.
//
// Each channel has its own send queue; `buffered_amount` counts the bytes not yet handed to
// SCTP, and the low and high threshold events fire when it crosses them. A message is handed
// over in pieces while SCTP's buffer has room; no other stream's message starts in between,
// since SCTP without message interleaving cannot mix the fragments of two messages.
//
// Received messages wait in a queue of ours; while it holds `receive_buffer` bytes nothing
// more is taken from the association, whose own limit then closes the window.
//
// The channels own the association once it is attached, so moving them (or the connection
// holding them) keeps the two together. Its packets come in through handle_receive and leave
// through poll_transmit; DataTransport (data_transport.hpp) joins them to DTLS.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/dtls/dtls_transport.hpp"
#include "rtc/sctp/sctp_association.hpp"

namespace rtc::datachannel {

using ChannelId = uint64_t;

struct DataChannelInit {
  std::string protocol;
  std::optional<uint16_t> max_packet_life_time;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> negotiated;  // the stream id agreed out of band
  bool ordered = true;
};

enum class ReadyState : uint8_t { kConnecting, kOpen, kClosing, kClosed };

struct ChannelInfo {
  std::string label;
  bool ordered = true;
  std::optional<uint16_t> max_packet_life_time;
  std::optional<uint16_t> max_retransmits;
  std::string protocol;
  bool negotiated = false;
  ReadyState ready_state = ReadyState::kConnecting;
  uint32_t buffered_amount_low_threshold = 0;
  uint32_t buffered_amount_high_threshold = 0xFFFFFFFF;
  uint64_t buffered_amount = 0;
  std::optional<uint16_t> stream;
};

enum class ChannelEventKind : uint8_t {
  kOpen = 0,
  kClose = 1,
  kBufferedAmountLow = 2,
  kBufferedAmountHigh = 3,
};

struct ChannelEvent {
  ChannelId id;
  ChannelEventKind kind;
  bool operator==(const ChannelEvent&) const = default;
};

struct ChannelMessage {
  ChannelId id;
  bool is_string = false;
  std::vector<uint8_t> data;
};

class DataChannels {
 public:
  explicit DataChannels(size_t receive_buffer = 1 << 20) : receive_buffer_(receive_buffer) {}

  // A new channel, connecting until the association is up (and for an in-band channel, until
  // its OPEN is sent).
  Result<ChannelId> create(std::string label, const std::optional<DataChannelInit>& init);
  // nullptr once the stack no longer knows the channel.
  const ChannelInfo* find(ChannelId id) const;
  Result<void> send(ChannelId id, std::span<const uint8_t> data, bool is_string);
  Result<void> set_buffered_amount_low_threshold(ChannelId id, uint32_t value);
  Result<void> set_buffered_amount_high_threshold(ChannelId id, uint32_t value);
  // Closes the channel at once (closing, then closed); its queue is still sent, then its
  // outgoing stream is reset, and the stream is reused only once the peer has reset its side
  // too. Closing a closed channel does nothing.
  Result<void> close(ChannelId id);

  // Takes over the started association and the DTLS role that decides the stream ids;
  // channels open once it is connected.
  void attach(sctp::SctpAssociation association, dtls::DtlsRole role);
  // The connection or its association closed: every channel closes; new ones are refused.
  void close_all();
  // close_all, then aborts the association (its ABORT still leaves through poll_transmit).
  void abort();

  // --- sans-IO, over the association; nothing happens before attach ---
  // One SCTP packet out of DTLS.
  void handle_receive(Instant now, std::span<const uint8_t> packet);
  void handle_timeout(Instant now);
  // SCTP packets for DTLS to send.
  std::optional<std::vector<uint8_t>> poll_transmit();
  std::optional<ChannelEvent> poll_event();
  std::optional<Instant> poll_timeout() const;
  // Received messages apart from the events: while `receive_buffer` bytes wait here nothing
  // more is read from the association, whose window then closes.
  std::optional<ChannelMessage> poll_message();

  const sctp::SctpAssociation* association() const { return sctp_ ? &*sctp_ : nullptr; }

  // The ids of the stack's channels, in creation order.
  std::vector<ChannelId> ids() const;

 private:
  struct Pending {
    uint32_t ppid;
    std::vector<uint8_t> data;
    size_t offset = 0;
    size_t counted;  // bytes this message adds to buffered_amount
    bool ordered_override = false;
  };
  struct Channel {
    ChannelInfo info;
    std::deque<Pending> queue;
    bool ack_received = false;  // for channels we opened in band
    bool reset_requested = false;
    bool close_requested = false;  // closed here: send the queue, reset, wait for the peer
    bool peer_reset = false;       // the peer reset its side while our message was half sent
  };

  Channel* get(ChannelId id);
  void open_on_stream(ChannelId id, Channel& ch);
  std::optional<uint16_t> free_stream() const;
  void enqueue(ChannelId id, Channel& ch, uint32_t ppid, std::vector<uint8_t> data, size_t counted,
               bool force_ordered = false);
  void flush();
  bool flush_channel(ChannelId id, Channel& ch);
  void set_closed(ChannelId id, Channel& ch, bool drop_queue);
  void release_stream(ChannelId id, Channel& ch);
  void request_reset(Channel& ch);
  void on_message(sctp::SctpMessage message);
  void on_dcep(uint16_t stream, std::span<const uint8_t> data);
  void on_incoming_reset(const std::vector<uint16_t>& streams);
  // Applies the peer's resets, in order, once every message that came before each one has
  // been taken from SCTP and none of its streams' messages waits in `messages_`: the close
  // never overtakes a channel's last messages.
  void apply_due_resets();
  void pull_messages();
  void service();
  bool attached() const { return attached_ && sctp_.has_value(); }
  void forget_closed(ChannelId id);

  size_t receive_buffer_;
  std::optional<sctp::SctpAssociation> sctp_;
  uint64_t pulled_ = 0;  // messages taken from the association
  std::deque<sctp::SctpEvent> due_resets_;
  bool attached_ = false;  // between attach and close_all
  std::optional<dtls::DtlsRole> role_;
  bool closed_ = false;
  ChannelId next_id_ = 1;
  std::map<ChannelId, Channel> channels_;
  std::map<uint16_t, ChannelId> by_stream_;
  std::deque<ChannelId> closed_order_;
  std::optional<ChannelId> in_progress_;  // a message partly handed to SCTP
  bool blocked_ = false;
  std::deque<ChannelEvent> events_;
  std::deque<ChannelMessage> messages_;
  size_t message_bytes_ = 0;
};

}  // namespace rtc::datachannel
