/*
 * Turns one media sample into numbered RTP packets. The payloader cuts the sample first, then each
 * piece takes the next sequence number and the shared timestamp. Sequencer and timestamp carry
 * over between calls, so samples must be passed in sending order.
 */
#include "rtc/rtp/packetizer.hpp"

#include "tq-base/random.hpp"

namespace rtc::rtp {

uint16_t CountingSequencer::next_sequence_number() {
  uint16_t n = next_++;
  // The wrap is counted as 65535 is handed out, before 0 is.
  if (next_ == 0) ++roll_over_count_;
  return n;
}

std::unique_ptr<Sequencer> random_sequencer() {
  return std::make_unique<CountingSequencer>(static_cast<uint16_t>(tq::base::random_u32()));
}

Packetizer::Packetizer(PacketizerConfig config, std::unique_ptr<Payloader> payloader,
                       std::unique_ptr<Sequencer> sequencer)
    : config_(config),
      payloader_(std::move(payloader)),
      sequencer_(std::move(sequencer)),
      timestamp_(config.first_timestamp) {}

Result<std::vector<Packet>> Packetizer::packetize(Instant /*now*/, std::span<const uint8_t> sample,
                                                  uint32_t samples) {
  // Keeps the unsigned subtraction below from wrapping around.
  if (config_.mtu <= kHeaderSize)
    return fail(ErrorKind::kInvalidParameter, "packetizer MTU is smaller than the RTP header");
  auto payloads = payloader_->payload(config_.mtu - kHeaderSize, sample);
  // Returning here leaves sequence numbers and timestamp untouched.
  if (!payloads) return tq::Unexpected(std::move(payloads).error());
  std::vector<Packet> out;
  out.reserve(payloads->size());
  for (auto& body : *payloads) {
    Packet p;
    p.header.payload_type = config_.payload_type;
    p.header.sequence_number = sequencer_->next_sequence_number();
    p.header.timestamp = timestamp_;
    p.header.ssrc = config_.ssrc;
    p.payload = std::move(body);
    out.push_back(std::move(p));
  }
  if (!out.empty()) out.back().header.marker = true;
  // Advances even when the sample gave no payloads.
  timestamp_ += samples;
  return out;
}

}  // namespace rtc::rtp
