#pragma once
// The statistics report of a connection: an ordered list of entries by id.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/ice/candidate.hpp"

namespace rtc {

struct CandidateStats {
  bool local = true;
  std::string address;
  uint16_t port = 0;
  std::string protocol;  // "udp", "tcp"
  ice::CandidateType candidate_type = ice::CandidateType::kHost;
  uint32_t priority = 0;
  std::string url;
};

struct CandidatePairStats {
  std::string local_candidate_id;
  std::string remote_candidate_id;
  bool nominated = false;
  double current_round_trip_time = 0;  // seconds; 0 when not measured
};

struct DataChannelStats {
  std::string label;
  std::string protocol;
  uint64_t data_channel_identifier = 0;
  std::string state;
  uint64_t buffered_amount = 0;
};

struct OutboundRtpStats {
  uint32_t ssrc = 0;
  std::string kind;
  std::string mid;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
};

struct InboundRtpStats {
  uint32_t ssrc = 0;
  std::string kind;
  std::string mid;
  std::string track_identifier;
  uint64_t packets_received = 0;
  uint64_t bytes_received = 0;
};

struct TransportStats {
  std::string ice_state;
  std::string dtls_state;
  std::string selected_candidate_pair_id;
  // Received datagrams dropped, by cause: from a sender ICE did not validate, or SRTP before
  // its keys (refused); SRTP or SRTCP that failed authentication, or was replayed or too old
  // for the replay window; opened but not valid RTP or RTCP (malformed).
  uint64_t packets_refused = 0;
  uint64_t srtp_authentication_failures = 0;
  uint64_t srtp_replay_failures = 0;
  uint64_t media_packets_malformed = 0;
};

struct StatsEntry {
  std::string id;
  double timestamp = 0;  // seconds of the report's instant
  std::variant<CandidateStats, CandidatePairStats, DataChannelStats, OutboundRtpStats,
               InboundRtpStats, TransportStats>
      stats;
};

struct StatsReport {
  std::vector<StatsEntry> entries;
  const StatsEntry* find(std::string_view id) const {
    for (const auto& e : entries)
      if (e.id == id) return &e;
    return nullptr;
  }
};

}  // namespace rtc
