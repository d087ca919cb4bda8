#pragma once
// RTCP packets (RFC 3550 section 6, RFC 4585, RFC 5104, and the receiver estimate message of
// draft-alvestrand-rmcat-remb) and compound packets. Reduced-size RTCP (RFC 5506) is accepted:
// a compound packet need not begin with a report. Packet types the stack does not interpret
// are kept whole as RawPacket and written back unchanged.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::rtcp {

using rtp::Ssrc;

enum PacketType : uint8_t {
  kSenderReport = 200,
  kReceiverReport = 201,
  kSourceDescription = 202,
  kGoodbye = 203,
  kApplicationDefined = 204,
  kTransportFeedback = 205,  // RTPFB
  kPayloadFeedback = 206,    // PSFB
};
inline constexpr uint8_t kFormatNack = 1;  // RTPFB
inline constexpr uint8_t kFormatPli = 1;   // PSFB
inline constexpr uint8_t kFormatFir = 4;   // PSFB
inline constexpr uint8_t kFormatAfb = 15;  // PSFB application layer (REMB)

struct ReceptionReport {
  Ssrc ssrc{};
  uint8_t fraction_lost = 0;          // in 1/256
  int32_t total_lost = 0;             // 24-bit signed cumulative count
  uint32_t last_sequence_number = 0;  // extended highest sequence number received
  uint32_t jitter = 0;                // RTP clock units
  uint32_t last_sender_report = 0;    // middle 32 bits of the last SR's NTP time
  uint32_t delay = 0;                 // since that SR, in 1/65536 s
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  Ssrc ssrc{};
  uint64_t ntp_time = 0;
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profile_extensions;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  Ssrc ssrc{};
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profile_extensions;
  bool operator==(const ReceiverReport&) const = default;
};

enum SdesType : uint8_t { kSdesEnd = 0, kSdesCname = 1, kSdesName = 2, kSdesTool = 6 };
struct SdesItem {
  uint8_t type = kSdesCname;
  std::string text;
  bool operator==(const SdesItem&) const = default;
};
struct SdesChunk {
  Ssrc source{};
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<Ssrc> sources;
  std::string reason;
  bool operator==(const Goodbye&) const = default;
};

struct PictureLossIndication {
  Ssrc sender_ssrc{};
  Ssrc media_ssrc{};
  bool operator==(const PictureLossIndication&) const = default;
};

struct FirEntry {
  Ssrc ssrc{};
  uint8_t sequence_number = 0;
  bool operator==(const FirEntry&) const = default;
};
struct FullIntraRequest {
  Ssrc sender_ssrc{};
  Ssrc media_ssrc{};
  std::vector<FirEntry> fir;
  bool operator==(const FullIntraRequest&) const = default;
};

// One generic NACK entry: packet_id, and bit i of lost_packets for packet_id + i + 1.
struct NackPair {
  uint16_t packet_id = 0;
  uint16_t lost_packets = 0;
  std::vector<uint16_t> packet_list() const;
  bool operator==(const NackPair&) const = default;
};
struct TransportLayerNack {
  Ssrc sender_ssrc{};
  Ssrc media_ssrc{};
  std::vector<NackPair> nacks;
  bool operator==(const TransportLayerNack&) const = default;
};
// Packs sequence numbers (in sending order, oldest first) into as few pairs as possible.
std::vector<NackPair> nack_pairs_from_sequence_numbers(std::span<const uint16_t> seqs);

struct ReceiverEstimatedMaximumBitrate {
  Ssrc sender_ssrc{};
  float bitrate = 0;  // bits per second
  std::vector<Ssrc> ssrcs;
  bool operator==(const ReceiverEstimatedMaximumBitrate&) const = default;
};

// Any other packet, as it came (header included).
struct RawPacket {
  uint8_t packet_type = 0;
  uint8_t count = 0;  // the five bits after version and padding
  std::vector<uint8_t> bytes;
  bool operator==(const RawPacket&) const = default;
};

using Packet =
    std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, PictureLossIndication,
                 FullIntraRequest, TransportLayerNack, ReceiverEstimatedMaximumBitrate, RawPacket>;

// Parses a compound (or single, or reduced-size) RTCP packet.
Result<std::vector<Packet>> parse(std::span<const uint8_t> data);

void marshal_to(const Packet& packet, std::vector<uint8_t>& out);
std::vector<uint8_t> marshal(std::span<const Packet> packets);

// The SSRCs a packet is about (media sources, report blocks, BYE sources), for routing it to
// the stream it concerns.
std::vector<Ssrc> destination_ssrcs(const Packet& packet);

}  // namespace rtc::rtcp
