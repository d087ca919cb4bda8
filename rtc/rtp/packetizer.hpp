#pragma once
// Cuts media samples into RTP packets: the payloader splits one sample into payloads, the
// sequencer numbers them, and the packetizer stamps them with the stream's timestamp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::rtp {

// Splits one sample (an access unit, an audio frame) into payloads of at most `mtu` bytes.
class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual Result<std::vector<std::vector<uint8_t>>> payload(size_t mtu,
                                                            std::span<const uint8_t> sample) = 0;
};

class Sequencer {
 public:
  virtual ~Sequencer() = default;
  virtual uint16_t next_sequence_number() = 0;
  virtual uint16_t roll_over_count() const = 0;
};

// Consecutive numbers from a starting value; `random_sequencer` starts at a random one.
class CountingSequencer final : public Sequencer {
 public:
  explicit CountingSequencer(uint16_t first) : next_(first) {}
  uint16_t next_sequence_number() override;
  uint16_t roll_over_count() const override { return roll_over_count_; }

 private:
  uint16_t next_;
  uint16_t roll_over_count_ = 0;
};
std::unique_ptr<Sequencer> random_sequencer();

struct PacketizerConfig {
  size_t mtu = 1200;  // whole packet; payloads get mtu - 12 bytes
  PayloadType payload_type{};
  Ssrc ssrc{};
  uint32_t first_timestamp = 0;
  uint32_t clock_rate = 90000;
  // Pairs the steady clock with the wall clock at creation, for sender-side timing.
  Instant reference_instant{};
  std::chrono::system_clock::time_point reference_wall{};
};

class Packetizer {
 public:
  Packetizer(PacketizerConfig config, std::unique_ptr<Payloader> payloader,
             std::unique_ptr<Sequencer> sequencer);

  // The packets of one sample, all with the current timestamp, consecutive sequence numbers
  // and the marker on the last; the timestamp then advances by `samples`.
  Result<std::vector<Packet>> packetize(Instant now, std::span<const uint8_t> sample,
                                        uint32_t samples);

  uint32_t timestamp() const { return timestamp_; }
  const PacketizerConfig& config() const { return config_; }
  Sequencer& sequencer() { return *sequencer_; }

 private:
  PacketizerConfig config_;
  std::unique_ptr<Payloader> payloader_;
  std::unique_ptr<Sequencer> sequencer_;
  uint32_t timestamp_;
};

}  // namespace rtc::rtp
