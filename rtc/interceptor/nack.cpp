/*
 * Repairs lost RTP packets from their sequence numbers. Going out, packets of streams bound with
 * plain nack feedback are copied into a per-stream ring, from which incoming NACKs pick what to
 * resend. Coming in, arrivals are logged per stream, and a periodic timeout turns the gaps into
 * NACKs. Both stages queue what they make on write_queue_ and still forward the message they were
 * given; streams must be bound first, or their packets pass unrecorded.
 */
#include "rtc/interceptor/nack.hpp"

#include "rtc/rtp/unwrap.hpp"
#include "tq-base/random.hpp"

namespace rtc::interceptor {

// At least one slot, because sequence numbers are reduced modulo this size.
NackResponder::NackResponder(size_t size) : size_(size == 0 ? 1 : size) {}

void NackResponder::bind_local_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack", "")) return;
  streams_[info.ssrc] = History{std::vector<std::optional<rtp::Packet>>(size_), std::nullopt};
}

void NackResponder::unbind_local_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

Result<void> NackResponder::handle_write(TaggedMessage m) {
  if (auto* p = std::get_if<rtp::Packet>(&m.message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      auto& h = it->second;
      uint16_t seq = p->header.sequence_number;
      h.slots[seq % size_] = *p;
      // Only a newer number moves the window; a late packet fills its slot and leaves newest
      // alone.
      if (!h.newest || rtp::seq_newer(seq, *h.newest)) h.newest = seq;
    }
  }
  write_queue_.push_back(std::move(m));
  return {};
}

Result<void> NackResponder::handle_read(TaggedMessage m) {
  if (auto* rtcp_packets = std::get_if<std::vector<rtcp::Packet>>(&m.message)) {
    for (const auto& packet : *rtcp_packets) {
      const auto* nack = std::get_if<rtcp::TransportLayerNack>(&packet);
      if (!nack) continue;
      auto it = streams_.find(nack->media_ssrc);
      if (it == streams_.end() || !it->second.newest) continue;
      auto& h = it->second;
      for (const auto& pair : nack->nacks) {
        // The distance wraps at 16 bits: with 1024 slots and newest 10, number 65530 is 16 behind
        // and allowed, while 11 gives 65535 and is skipped.
        for (uint16_t seq : pair.packet_list()) {
          // Only numbers within the history behind the newest one sent.
          if (static_cast<uint16_t>(*h.newest - seq) >= size_) continue;
          const auto& slot = h.slots[seq % size_];
          // Numbers share slots, as 5 and 1029 do with 1024 of them, so the stored number must
          // match.
          if (slot && slot->header.sequence_number == seq)
            write_queue_.push_back({m.now, m.transport, *slot});
        }
      }
    }
  }
  read_queue_.push_back(std::move(m));
  return {};
}

void NackGenerator::ReceiveLog::add(uint16_t seq) {
  const size_t size = received_.size();
  if (!started_) {
    started_ = true;
    end_ = seq;
    last_consecutive_ = seq;
    set(seq, true);
    return;
  }
  // Less than half the number space ahead counts as newer. After 10 and 11, receiving 14 gives 3:
  // bits 12 and 13 are cleared, 14 is set and last_consecutive_ stays 11.
  uint16_t ahead = static_cast<uint16_t>(seq - end_);
  if (ahead == 0) return;
  if (ahead < 0x8000) {
    if (ahead >= size) {
      // The jump skips the whole window, so the old bits are stale and the gap is given up.
      std::fill(received_.begin(), received_.end(), false);
      last_consecutive_ = static_cast<uint16_t>(seq - 1);
    } else {
      for (uint16_t s = static_cast<uint16_t>(end_ + 1); s != seq; ++s) set(s, false);
    }
    end_ = seq;
    set(seq, true);
  } else {
    uint16_t behind = static_cast<uint16_t>(end_ - seq);
    if (behind >= size) return;  // too old to matter
    if (!rtp::seq_newer(seq, last_consecutive_)) return;
    set(seq, true);
  }
  // Numbers that left the window are given up.
  if (static_cast<uint16_t>(end_ - last_consecutive_) >= size)
    last_consecutive_ = static_cast<uint16_t>(end_ - size + 1);
  while (last_consecutive_ != end_ && has(static_cast<uint16_t>(last_consecutive_ + 1)))
    ++last_consecutive_;
}

std::vector<uint16_t> NackGenerator::ReceiveLog::missing() const {
  std::vector<uint16_t> out;
  // Without the equality check the loop would start past end_ and run round nearly all 65536
  // numbers.
  if (!started_ || last_consecutive_ == end_) return out;
  for (uint16_t s = static_cast<uint16_t>(last_consecutive_ + 1); s != end_; ++s)
    if (!has(s)) out.push_back(s);
  return out;
}

NackGenerator::NackGenerator(size_t size, Duration interval)
    : size_(size == 0 ? 1 : size), interval_(interval), sender_ssrc_(tq::base::random_u32()) {}

void NackGenerator::bind_remote_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack", "")) return;
  streams_.insert_or_assign(info.ssrc, ReceiveLog(size_));
}

void NackGenerator::unbind_remote_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

Result<void> NackGenerator::handle_read(TaggedMessage m) {
  if (auto* p = std::get_if<rtp::Packet>(&m.message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      it->second.add(p->header.sequence_number);
      if (!next_) next_ = m.now + interval_;
    }
  }
  read_queue_.push_back(std::move(m));
  return {};
}

Result<void> NackGenerator::handle_timeout(Instant now) {
  if (!next_ || now < *next_) return {};
  next_ = now + interval_;
  // Nothing records what was already asked for, so a number is named again each interval until it
  // arrives or leaves the window.
  for (const auto& [ssrc, log] : streams_) {
    auto missing = log.missing();
    if (missing.empty()) continue;
    std::vector<rtcp::Packet> compound{rtcp::TransportLayerNack{
        sender_ssrc_, ssrc, rtcp::nack_pairs_from_sequence_numbers(missing)}};
    write_queue_.push_back({now, {}, std::move(compound)});
  }
  return {};
}

std::optional<Instant> NackGenerator::poll_timeout() {
  if (streams_.empty()) return std::nullopt;
  return next_;
}

}  // namespace rtc::interceptor
