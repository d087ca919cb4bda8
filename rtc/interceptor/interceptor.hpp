#pragma once
// Interceptors: sans-IO stages between the peer connection's RTP senders and receivers and the
// network. Each one takes messages in (handle_*), hands messages on (poll_*), and is driven by
// `now` alone. A Chain runs them in registration order in the write direction (towards the
// network) and in the reverse order in the read direction, so the last registered sits next
// to the network and sees everything the others add: retransmissions, reports, NACKs.

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"
#include "rtc/rtcp/rtcp_packet.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::interceptor {

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", ...
  std::string parameter;  // "", "pli", "fir", ...
  bool operator==(const RtcpFeedback&) const = default;
};

struct HeaderExtension {
  std::string uri;
  uint8_t id = 0;
  bool operator==(const HeaderExtension&) const = default;
};

// What an interceptor learns of a stream when it is bound.
struct StreamInfo {
  rtp::Ssrc ssrc{};
  rtp::PayloadType payload_type{};
  uint32_t clock_rate = 0;
  std::string mime_type;
  std::vector<HeaderExtension> header_extensions;
  std::vector<RtcpFeedback> rtcp_feedback;

  bool has_feedback(std::string_view type, std::string_view parameter) const;
  std::optional<uint8_t> extension_id(std::string_view uri) const;
};

// One RTP packet, or one compound RTCP packet.
using Message = std::variant<rtp::Packet, std::vector<rtcp::Packet>>;

struct TaggedMessage {
  Instant now{};
  TransportContext transport;
  Message message;
};

// Out-of-band notices along the chain. The provided interceptors raise none and pass on what
// they are given; an application interceptor may use them.
struct Event {
  std::string name;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;

  virtual Result<void> handle_read(TaggedMessage message) = 0;
  virtual std::optional<TaggedMessage> poll_read() = 0;
  virtual Result<void> handle_write(TaggedMessage message) = 0;
  virtual std::optional<TaggedMessage> poll_write() = 0;
  virtual Result<void> handle_event(Event event) = 0;
  virtual std::optional<Event> poll_event() = 0;
  virtual Result<void> handle_timeout(Instant now) = 0;
  virtual std::optional<Instant> poll_timeout() = 0;
  virtual Result<void> close() = 0;
  virtual void bind_local_stream(const StreamInfo& info) = 0;
  virtual void unbind_local_stream(const StreamInfo& info) = 0;
  virtual void bind_remote_stream(const StreamInfo& info) = 0;
  virtual void unbind_remote_stream(const StreamInfo& info) = 0;
};

// Takes the oldest item of a queue. (GCC 12 reports a false maybe-uninitialized on moving a
// std::variant into an optional at -O2; the pragma keeps it from failing the build.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class T>
std::optional<T> pop_front(std::deque<T>& q) {
  if (q.empty()) return std::nullopt;
  std::optional<T> v(std::move(q.front()));
  q.pop_front();
  return v;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Passes everything on unchanged; the provided interceptors override what they act on.
class PassThrough : public Interceptor {
 public:
  Result<void> handle_read(TaggedMessage message) override;
  std::optional<TaggedMessage> poll_read() override { return pop(read_queue_); }
  Result<void> handle_write(TaggedMessage message) override;
  std::optional<TaggedMessage> poll_write() override { return pop(write_queue_); }
  Result<void> handle_event(Event event) override;
  std::optional<Event> poll_event() override { return pop(event_queue_); }
  Result<void> handle_timeout(Instant) override { return {}; }
  std::optional<Instant> poll_timeout() override { return std::nullopt; }
  Result<void> close() override { return {}; }
  void bind_local_stream(const StreamInfo&) override {}
  void unbind_local_stream(const StreamInfo&) override {}
  void bind_remote_stream(const StreamInfo&) override {}
  void unbind_remote_stream(const StreamInfo&) override {}

 protected:
  template <class T>
  static std::optional<T> pop(std::deque<T>& q) {
    return pop_front(q);
  }
  std::deque<TaggedMessage> read_queue_;
  std::deque<TaggedMessage> write_queue_;
  std::deque<Event> event_queue_;
};

}  // namespace rtc::interceptor
