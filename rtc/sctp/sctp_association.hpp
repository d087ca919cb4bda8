#pragma once
// One SCTP association over DTLS (RFC 8261), sans-IO, on usrsctp in its no-threads mode with
// AF_CONN addresses: packets and time go in, packets, received messages and events come out.
//
// usrsctp is process-wide state. Every call into it happens under one mutex; its C callbacks
// find the association through a registry of ids and only queue. usrsctp runs wholly on the
// callers' clock: its timers advance, and its reads of the time of day answer, by the `now`
// handed to any association (never backwards). It has no deadline query and its timers are
// global, so a living association asks for a short tick.
//
// Received messages wait in a queue of our own. While that queue holds `receive_buffer` bytes
// or more we stop reading from usrsctp, whose receive buffer then fills and closes the
// window the peer sees: a reader that does not drain slows the sender instead of growing
// memory.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"

namespace rtc::sctp {

// Payload protocol identifiers of WebRTC data channels (RFC 8831 8).
enum class Ppid : uint32_t {
  kDcep = 50,
  kString = 51,
  kBinaryPartial = 52,  // deprecated, never sent
  kBinary = 53,
  kStringPartial = 54,  // deprecated, never sent
  kStringEmpty = 56,
  kBinaryEmpty = 57,
};

enum class SctpState : uint8_t { kNew, kConnecting, kConnected, kClosed };

struct SctpConfig {
  uint16_t local_port = 5000;
  uint16_t remote_port = 5000;
  size_t receive_buffer = 1 << 20;  // our queue of received messages, and usrsctp's window
  size_t send_buffer = 1 << 20;     // usrsctp's send buffer
  size_t max_packet = 1152;         // SCTP packet inside a 1200-byte DTLS datagram
  // A received message larger than this is dropped whole (a peer ignoring max-message-size).
  size_t max_receive_message = 16u << 20;
  uint16_t streams = 1024;
  Duration tick = std::chrono::milliseconds(10);
};

struct SendOptions {
  bool unordered = false;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_life_time_ms;
};

struct SctpMessage {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  std::vector<uint8_t> data;
};

struct SctpEvent {
  enum class Kind : uint8_t {
    kConnected,
    kClosed,                // lost, aborted, shut down, or never established
    kWritable,              // room again after a send found the buffer full
    kIncomingStreamsReset,  // the peer reset its outgoing side of these streams
    kOutgoingStreamsReset,  // our reset of these streams completed
  };
  Kind kind;
  std::vector<uint16_t> streams;
  // How many messages poll_message had to give out before this event was read: an incoming
  // reset follows the stream's last message, which a caller still holding messages must not
  // overtake.
  uint64_t messages_before = 0;
};

class SctpAssociation {
 public:
  static Result<SctpAssociation> create(SctpConfig config = {});
  SctpAssociation(SctpAssociation&&) noexcept;
  SctpAssociation& operator=(SctpAssociation&&) noexcept;
  ~SctpAssociation();

  // Starts the association (both sides connect; SCTP resolves the simultaneous open).
  Result<void> start(Instant now);
  // One SCTP packet out of DTLS.
  void handle_receive(Instant now, std::span<const uint8_t> packet);

  // Hands usrsctp up to all of `data` for `stream`; with `end_of_message` the last byte ends
  // the message. Returns how many bytes were taken: 0 when the send buffer is full (a
  // kWritable event follows once there is room). The pieces of one message must follow each
  // other on one stream without another stream's message in between.
  Result<size_t> send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                      bool end_of_message, const SendOptions& options = {});
  // Resets our outgoing side of the streams (RFC 6525); retried while a reset is in progress.
  void reset_streams(std::span<const uint16_t> streams);
  // Aborts the association.
  void close();

  std::optional<std::vector<uint8_t>> poll_transmit();
  std::optional<SctpMessage> poll_message();
  std::optional<SctpEvent> poll_event();
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);

  SctpState state() const;
  uint16_t inbound_streams() const;
  uint16_t outbound_streams() const;
  // Bytes of complete received messages waiting in our queue (with a small charge per message).
  size_t queued_bytes() const;

  struct Impl;

 private:
  explicit SctpAssociation(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The largest message both sides accept: the remote description's max-message-size (65,536
// when absent, 0 for no limit) against our own limit.
uint32_t negotiated_max_message_size(std::optional<uint64_t> remote, uint32_t local = 262144);

}  // namespace rtc::sctp
