#pragma once
// Which statistics a report covers: the whole connection, or what concerns one sender or one
// receiver (its RTP stream, the transport and the candidates under it), as W3C getStats with
// a selector does.

#include <cstdint>

#include "rtc/peer/stats.hpp"

namespace rtc {

struct StatsSelector {
  enum class Kind : uint8_t { kNone, kSender, kReceiver };
  Kind kind = Kind::kNone;
  uint64_t transceiver = 0;  // the sender's or receiver's transceiver index

  static StatsSelector none() { return {}; }
  static StatsSelector sender(uint64_t i) { return {Kind::kSender, i}; }
  static StatsSelector receiver(uint64_t i) { return {Kind::kReceiver, i}; }
};

}  // namespace rtc
