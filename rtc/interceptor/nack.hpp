#pragma once
// Generic NACK (RFC 4585 6.2.1): the responder resends packets that a receiver reports lost;
// the generator reports the gaps in what this side receives.

#include <unordered_map>

#include "rtc/interceptor/interceptor.hpp"

namespace rtc::interceptor {

// Keeps the last `size` packets of every local stream that negotiated "nack" and resends
// the ones a NACK names, under their original sequence numbers. A resent packet passes the
// later stages again, but what leaves is the bytes SRTP protected the first time (it never
// seals one number twice), so a stage that restamps it changes nothing on the wire; numbers
// further back than SRTP's window (srtp::Context::kReplayWindow) are not resent.
class NackResponder final : public PassThrough {
 public:
  static constexpr size_t kDefaultSize = 1024;
  explicit NackResponder(size_t size = kDefaultSize);

  Result<void> handle_read(TaggedMessage message) override;
  Result<void> handle_write(TaggedMessage message) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;

 private:
  struct History {
    std::vector<std::optional<rtp::Packet>> slots;
    std::optional<uint16_t> newest;
  };
  size_t size_;
  std::unordered_map<rtp::Ssrc, History> streams_;
};

// Watches the sequence numbers of every remote stream that negotiated "nack" over a window
// of `size` packets and, every `interval`, sends one NACK per stream listing what is missing.
class NackGenerator final : public PassThrough {
 public:
  static constexpr size_t kDefaultSize = 512;
  static constexpr Duration kDefaultInterval = std::chrono::milliseconds(100);
  explicit NackGenerator(size_t size = kDefaultSize, Duration interval = kDefaultInterval);

  Result<void> handle_read(TaggedMessage message) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

 private:
  // Which of the last `size` sequence numbers arrived.
  class ReceiveLog {
   public:
    explicit ReceiveLog(size_t size) : received_(size, false) {}
    void add(uint16_t seq);
    std::vector<uint16_t> missing() const;

   private:
    bool has(uint16_t seq) const { return received_[seq % received_.size()]; }
    void set(uint16_t seq, bool v) { received_[seq % received_.size()] = v; }
    std::vector<bool> received_;
    bool started_ = false;
    uint16_t end_ = 0;               // newest number seen
    uint16_t last_consecutive_ = 0;  // every number up to here arrived (or fell out of the window)
  };

  size_t size_;
  Duration interval_;
  rtp::Ssrc sender_ssrc_;
  std::optional<Instant> next_;
  std::unordered_map<rtp::Ssrc, ReceiveLog> streams_;
};

}  // namespace rtc::interceptor
