/*
 * Converts between RTCP bytes and the Packet variant in both directions. Parsing walks the
 * datagram packet by packet, checks each header, strips padding and lets parse_body build the
 * matching type, with RawPacket for whatever it does not interpret. Writing visits the variant
 * with Writer, which appends to a shared buffer and patches the length in once the body is there.
 * The remaining functions pack and unpack NACK sequence numbers and tell which SSRCs a packet
 * concerns, so that it can be routed.
 */
#include "rtc/rtcp/rtcp_packet.hpp"

#include <algorithm>
#include <cmath>

#include "tq-base/bytes.hpp"

namespace rtc::rtcp {
namespace {

using tq::base::ByteReader;
using tq::base::ByteWriter;

tq::Unexpected<Error> too_short(const char* what) {
  return fail(ErrorKind::kProtocol, std::string("RTCP ") + what + " too short");
}

// Reads `count` blocks of 24 bytes each. The size check at the top of each round is what allows
// the unchecked dereferences below it. One missing block fails the whole list.
Result<std::vector<ReceptionReport>> parse_reports(ByteReader& r, int count) {
  std::vector<ReceptionReport> out;
  for (int i = 0; i < count; ++i) {
    if (r.remaining() < 24) return too_short("reception report");
    ReceptionReport rr;
    rr.ssrc = Ssrc(*r.u32());
    rr.fraction_lost = *r.u8();
    // The cumulative loss is a signed 24-bit number, so bit 23 has to be extended into the top
    // byte: 0xFFFFFF becomes -1, while 0x000005 stays 5.
    uint32_t lost = *r.u24();
    rr.total_lost =
        (lost & 0x800000) ? static_cast<int32_t>(lost | 0xFF000000u) : static_cast<int32_t>(lost);
    rr.last_sequence_number = *r.u32();
    rr.jitter = *r.u32();
    rr.last_sender_report = *r.u32();
    rr.delay = *r.u32();
    out.push_back(rr);
  }
  return out;
}

// The count field has five bits: a packet carries at most 31 blocks, chunks or sources.
constexpr size_t kMaxCount = 31;

// Serves both the header's count and the loops that write the entries, so the two agree. Anything
// past the limit is left out silently: of 40 reports, 31 are written.
template <class T>
uint8_t count_of(const std::vector<T>& v) {
  return static_cast<uint8_t>(std::min(v.size(), kMaxCount));
}

void write_reports(ByteWriter& w, const std::vector<ReceptionReport>& reports) {
  for (size_t i = 0; i < count_of(reports); ++i) {
    const auto& rr = reports[i];
    w.u32(rr.ssrc.value());
    w.u8(rr.fraction_lost);
    // Masking keeps the low 24 bits of the two's complement value, the reverse of the sign
    // extension in parse_reports: -1 is written as 0xFFFFFF.
    w.u24(static_cast<uint32_t>(rr.total_lost) & 0xFFFFFF);
    w.u32(rr.last_sequence_number);
    w.u32(rr.jitter);
    w.u32(rr.last_sender_report);
    w.u32(rr.delay);
  }
}

// Profile-specific extensions are whole 32-bit words (RFC 3550 6.4.1); bytes left over by
// an odd padding count are not part of them.
std::vector<uint8_t> profile_extensions(ByteReader& r) {
  // Rounds down to whole words: of 10 remaining bytes, 8 are kept.
  auto rest = r.rest();
  return {rest.begin(), rest.begin() + static_cast<long>(rest.size() / 4 * 4)};
}

// Reads `count` chunks, each an SSRC followed by items up to a null type byte. A chunk that ends
// without that byte is an error.
Result<Packet> parse_sdes(ByteReader& r, int count) {
  SourceDescription sdes;
  for (int i = 0; i < count; ++i) {
    auto src = r.u32();
    if (!src) return too_short("SDES chunk");
    SdesChunk chunk{Ssrc(*src), {}};
    // The chunk begins at its SSRC, which has just been read, hence the 4 bytes back.
    size_t chunk_start = r.position() - 4;
    for (;;) {
      auto type = r.u8();
      if (!type) return too_short("SDES item");
      if (*type == kSdesEnd) {
        // Null octets pad the chunk to a 32-bit boundary (RFC 3550 6.5).
        size_t used = r.position() - chunk_start;
        // `used` includes the end byte. A chunk with one item of 3 characters uses 4 + 2 + 3 + 1 =
        // 10 bytes, so 2 more are skipped; the outer modulo gives 0 when the chunk already ends on
        // a boundary.
        size_t pad = (4 - used % 4) % 4;
        if (!r.skip(pad)) return too_short("SDES chunk");
        break;
      }
      auto len = r.u8();
      if (!len) return too_short("SDES item");
      auto text = r.bytes(*len);
      if (!text) return too_short("SDES item");
      chunk.items.push_back({*type, std::string(text->begin(), text->end())});
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return Packet(std::move(sdes));
}

// `body` has neither header nor padding, while `whole` is the packet as it arrived. For the
// feedback types `count` is not a number of entries but the message format. Types and formats
// without a case of their own leave the switch and are kept raw.
Result<Packet> parse_body(uint8_t type, uint8_t count, std::span<const uint8_t> whole,
                          std::span<const uint8_t> body) {
  ByteReader r(body);
  switch (type) {
    case kSenderReport: {
      // The fixed part is 4 + 8 + 4 + 4 + 4 = 24 bytes, so this one check covers all the reads up
      // to the reports.
      if (r.remaining() < 24) return too_short("sender report");
      SenderReport sr;
      sr.ssrc = Ssrc(*r.u32());
      sr.ntp_time = *r.u64();
      sr.rtp_time = *r.u32();
      sr.packet_count = *r.u32();
      sr.octet_count = *r.u32();
      auto reports = parse_reports(r, count);
      if (!reports) return tq::Unexpected(std::move(reports).error());
      sr.reports = std::move(*reports);
      sr.profile_extensions = profile_extensions(r);
      return Packet(std::move(sr));
    }
    case kReceiverReport: {
      if (r.remaining() < 4) return too_short("receiver report");
      ReceiverReport rr;
      rr.ssrc = Ssrc(*r.u32());
      auto reports = parse_reports(r, count);
      if (!reports) return tq::Unexpected(std::move(reports).error());
      rr.reports = std::move(*reports);
      rr.profile_extensions = profile_extensions(r);
      return Packet(std::move(rr));
    }
    case kSourceDescription:
      return parse_sdes(r, count);
    case kGoodbye: {
      Goodbye bye;
      for (int i = 0; i < count; ++i) {
        auto s = r.u32();
        if (!s) return too_short("goodbye");
        bye.sources.emplace_back(*s);
      }
      // The reason is optional: a body that ends after the sources leaves it empty.
      if (!r.empty()) {
        auto len = *r.u8();
        auto text = r.bytes(len);
        if (!text) return too_short("goodbye reason");
        bye.reason.assign(text->begin(), text->end());
      }
      return Packet(std::move(bye));
    }
    case kTransportFeedback:
      if (count == kFormatNack) {
        // Two SSRCs come first, then entries of 4 bytes. A tail shorter than one entry is ignored.
        if (r.remaining() < 8) return too_short("NACK");
        TransportLayerNack nack;
        nack.sender_ssrc = Ssrc(*r.u32());
        nack.media_ssrc = Ssrc(*r.u32());
        while (r.remaining() >= 4) nack.nacks.push_back({*r.u16(), *r.u16()});
        return Packet(std::move(nack));
      }
      break;
    case kPayloadFeedback:
      if (count == kFormatPli) {
        if (r.remaining() < 8) return too_short("PLI");
        PictureLossIndication pli;
        pli.sender_ssrc = Ssrc(*r.u32());
        pli.media_ssrc = Ssrc(*r.u32());
        return Packet(pli);
      }
      if (count == kFormatFir) {
        if (r.remaining() < 8) return too_short("FIR");
        FullIntraRequest fir;
        fir.sender_ssrc = Ssrc(*r.u32());
        fir.media_ssrc = Ssrc(*r.u32());
        // An entry takes 8 bytes: the SSRC, the sequence number and 3 reserved bytes. A shorter
        // tail is ignored.
        while (r.remaining() >= 8) {
          FirEntry e;
          e.ssrc = Ssrc(*r.u32());
          e.sequence_number = *r.u8();
          r.skip(3);
          fir.fir.push_back(e);
        }
        return Packet(std::move(fir));
      }
      // The 16 bytes are two SSRCs, the 4-byte identifier, the SSRC count and the 3-byte bitrate.
      // Application feedback with another identifier falls through to RawPacket.
      if (count == kFormatAfb && r.remaining() >= 16) {
        auto rest = r.rest();
        if (rest[8] == 'R' && rest[9] == 'E' && rest[10] == 'M' && rest[11] == 'B') {
          ReceiverEstimatedMaximumBitrate remb;
          remb.sender_ssrc = Ssrc(*r.u32());
          r.skip(8);  // media SSRC (always 0) and the identifier
          uint8_t n = *r.u8();
          uint32_t v = *r.u24();
          // The upper 6 bits are the exponent and the lower 18 the mantissa: exponent 2 with
          // mantissa 250000 gives 250000 * 4 = 1000000 bits per second.
          uint32_t exp = v >> 18, mantissa = v & 0x3FFFF;
          remb.bitrate = std::ldexp(static_cast<float>(mantissa), static_cast<int>(exp));
          for (int i = 0; i < n; ++i) {
            auto s = r.u32();
            if (!s) return too_short("REMB");
            remb.ssrcs.emplace_back(*s);
          }
          return Packet(std::move(remb));
        }
      }
      break;
    default:
      break;
  }
  // Keeps `whole` rather than `body`, so header and padding survive and the packet can be written
  // back byte for byte.
  return Packet(RawPacket{type, count, {whole.begin(), whole.end()}});
}

// 0x80 is version 2 with the padding bit clear. The mask keeps a large count from spilling into
// those bits: a count of 1 gives 0x81.
void write_header(ByteWriter& w, uint8_t count, uint8_t type) {
  w.u8(static_cast<uint8_t>(0x80u | (count & 0x1F)));
  w.u8(type);
  w.u16(0);  // patched once the body is written
}

// Pads to 32 bits and fills in the length of the packet that began at `start`.
void finish(std::vector<uint8_t>& out, size_t start) {
  while ((out.size() - start) % 4 != 0) out.push_back(0);
  // The length field counts 32-bit words less one: a PLI of 12 bytes gets 12 / 4 - 1 = 2.
  // Measuring from `start` keeps it right when other packets precede this one in the buffer.
  ByteWriter(out).patch_u16(start + 2, static_cast<uint16_t>((out.size() - start) / 4 - 1));
}

// The visitor behind marshal_to. It appends to `out` without clearing it, which is how a compound
// packet is built up. Apart from the raw case, an overload notes where its packet starts, writes
// the header with an empty length, then the body, and calls finish.
struct Writer {
  std::vector<uint8_t>& out;

  void operator()(const SenderReport& sr) {
    size_t start = out.size();
    ByteWriter w(out);
    write_header(w, count_of(sr.reports), kSenderReport);
    w.u32(sr.ssrc.value());
    w.u64(sr.ntp_time);
    w.u32(sr.rtp_time);
    w.u32(sr.packet_count);
    w.u32(sr.octet_count);
    write_reports(w, sr.reports);
    w.bytes(sr.profile_extensions);
    finish(out, start);
  }
  void operator()(const ReceiverReport& rr) {
    size_t start = out.size();
    ByteWriter w(out);
    write_header(w, count_of(rr.reports), kReceiverReport);
    w.u32(rr.ssrc.value());
    write_reports(w, rr.reports);
    w.bytes(rr.profile_extensions);
    finish(out, start);
  }
  void operator()(const SourceDescription& sdes) {
    size_t start = out.size();
    ByteWriter w(out);
    write_header(w, count_of(sdes.chunks), kSourceDescription);
    for (size_t i = 0; i < count_of(sdes.chunks); ++i) {
      const auto& c = sdes.chunks[i];
      // Chunks are padded one by one, not just the packet, because parse_sdes expects the next
      // SSRC on a boundary. A chunk without items takes 8 bytes: the SSRC, the end byte and 3
      // nulls.
      size_t chunk_start = out.size();
      w.u32(c.source.value());
      for (const auto& item : c.items) {
        // The length has a single byte, so longer text is cut at 255 bytes.
        size_t len = std::min<size_t>(item.text.size(), 255);
        w.u8(item.type);
        w.u8(static_cast<uint8_t>(len));
        w.bytes({reinterpret_cast<const uint8_t*>(item.text.data()), len});
      }
      w.u8(kSdesEnd);
      while ((out.size() - chunk_start) % 4 != 0) w.u8(0);
    }
    finish(out, start);
  }
  void operator()(const Goodbye& bye) {
    size_t start = out.size();
    ByteWriter w(out);
    write_header(w, count_of(bye.sources), kGoodbye);
    for (size_t i = 0; i < count_of(bye.sources); ++i) w.u32(bye.sources[i].value());
    // An empty reason is left out together with its length byte, which parse_body reads back as
    // empty.
    if (!bye.reason.empty()) {
      size_t len = std::min<size_t>(bye.reason.size(), 255);
      w.u8(static_cast<uint8_t>(len));
      w.bytes({reinterpret_cast<const uint8_t*>(bye.reason.data()), len});
    }
    finish(out, start);
  }
  void operator()(const PictureLossIndication& pli) {
    size_t start = out.size();
    ByteWriter w(out);
    write_header(w, kFormatPli, kPayloadFeedback);
    w.u32(pli.sender_ssrc.value());
    w.u32(pli.media_ssrc.value());
    finish(out, start);
  }
  void operator()(const FullIntraRequest& fir) {
    size_t start = out.size();
    ByteWriter w(out);
    write_header(w, kFormatFir, kPayloadFeedback);
    w.u32(fir.sender_ssrc.value());
    w.u32(fir.media_ssrc.value());
    for (const auto& e : fir.fir) {
      w.u32(e.ssrc.value());
      w.u8(e.sequence_number);
      w.zeros(3);
    }
    finish(out, start);
  }
  void operator()(const TransportLayerNack& nack) {
    size_t start = out.size();
    ByteWriter w(out);
    write_header(w, kFormatNack, kTransportFeedback);
    w.u32(nack.sender_ssrc.value());
    w.u32(nack.media_ssrc.value());
    for (const auto& p : nack.nacks) {
      w.u16(p.packet_id);
      w.u16(p.lost_packets);
    }
    finish(out, start);
  }
  void operator()(const ReceiverEstimatedMaximumBitrate& remb) {
    size_t start = out.size();
    ByteWriter w(out);
    write_header(w, kFormatAfb, kPayloadFeedback);
    w.u32(remb.sender_ssrc.value());
    w.u32(0);
    w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("REMB"), 4));
    // Exponent and 18-bit mantissa: the largest mantissa whose scaled value fits.
    double br = remb.bitrate > 0 ? static_cast<double>(remb.bitrate) : 0.0;
    uint32_t exp = 0;
    // Halves the rate until it fits 18 bits. 1000000 goes to 500000, then to 250000, which is
    // below 262144, giving exponent 2. Bits lost in the halving round the rate down. Zero,
    // negative and NaN rates are sent as 0.
    while (br >= double{1 << 18} && exp < 63) {
      br /= 2;
      ++exp;
    }
    uint32_t mantissa = static_cast<uint32_t>(br);
    // The SSRC count has its own byte in this message, so the limit is 255 and not the 31 of the
    // header field.
    size_t n = std::min<size_t>(remb.ssrcs.size(), 255);
    w.u8(static_cast<uint8_t>(n));
    w.u24(exp << 18 | (mantissa & 0x3FFFF));
    for (size_t i = 0; i < n; ++i) w.u32(remb.ssrcs[i].value());
    finish(out, start);
  }
  void operator()(const RawPacket& raw) {
    // The bytes already hold a header and length, so neither is written again.
    out.insert(out.end(), raw.bytes.begin(), raw.bytes.end());
  }
};

}  // namespace

// Lists the base packet first, then one for each set bit: packet_id 10 with lost_packets 0x0005
// gives 10, 11 and 13. The cast wraps past 65535 to 0.
std::vector<uint16_t> NackPair::packet_list() const {
  std::vector<uint16_t> out{packet_id};
  for (uint16_t i = 0; i < 16; ++i)
    if (lost_packets & (1u << i)) out.push_back(static_cast<uint16_t>(packet_id + i + 1));
  return out;
}

// A pair covers its first number and the 16 after it. 100, 101, 105 and 120 give {100, 0x0011} and
// {120, 0}, since 120 is 20 away.
std::vector<NackPair> nack_pairs_from_sequence_numbers(std::span<const uint16_t> seqs) {
  std::vector<NackPair> out;
  for (uint16_t s : seqs) {
    if (!out.empty()) {
      // The 16-bit difference survives wraparound: 0 after 65535 is a distance of 1. A number
      // behind the base gives a large distance, and a repeat of the base gives 0; both open a new
      // pair.
      uint16_t d = static_cast<uint16_t>(s - out.back().packet_id);
      if (d >= 1 && d <= 16) {
        out.back().lost_packets |= static_cast<uint16_t>(1u << (d - 1));
        continue;
      }
    }
    out.push_back({s, 0});
  }
  return out;
}

// All or nothing: one malformed packet fails the call, and those already parsed are discarded.
// Empty input is an error as well.
Result<std::vector<Packet>> parse(std::span<const uint8_t> data) {
  std::vector<Packet> out;
  if (data.empty()) return fail(ErrorKind::kProtocol, "RTCP packet too short");
  while (!data.empty()) {
    if (data.size() < 4) return fail(ErrorKind::kProtocol, "RTCP header too short");
    if (data[0] >> 6 != 2) return fail(ErrorKind::kProtocol, "RTCP version must be 2");
    bool padding = (data[0] & 0x20) != 0;
    uint8_t count = data[0] & 0x1F;
    uint8_t type = data[1];
    // The field holds words less one, so 0 means a bare 4-byte header. `len` is therefore at least
    // 4, which keeps the subspan below in range and makes the loop advance.
    size_t len = (size_t{tq::base::load_be16(&data[2])} + 1) * 4;
    if (len > data.size())
      return fail(ErrorKind::kProtocol, "RTCP packet length exceeds the datagram");
    auto whole = data.first(len);
    auto body = whole.subspan(4);
    // The last byte tells how many bytes to remove, itself included: a body of 12 ending in 4
    // leaves 8. Zero, or more than the body holds, is rejected.
    if (padding) {
      uint8_t pad = body.empty() ? 0 : body.back();
      if (pad == 0 || pad > body.size()) return fail(ErrorKind::kProtocol, "RTCP padding invalid");
      body = body.first(body.size() - pad);
    }
    auto packet = parse_body(type, count, whole, body);
    if (!packet) return tq::Unexpected(std::move(packet).error());
    out.push_back(std::move(*packet));
    data = data.subspan(len);
  }
  return out;
}

void marshal_to(const Packet& packet, std::vector<uint8_t>& out) {
  std::visit(Writer{out}, packet);
}

// A compound packet is simply its packets back to back. Their order is the caller's, and no
// leading report is added or required.
std::vector<uint8_t> marshal(std::span<const Packet> packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) marshal_to(p, out);
  return out;
}

// Results may be empty or repeat an SSRC; nothing is deduplicated.
std::vector<Ssrc> destination_ssrcs(const Packet& packet) {
  struct Visitor {
    std::vector<Ssrc> operator()(const SenderReport& p) const {
      // A sender report also concerns the stream it describes, so its own SSRC is included. A
      // receiver report below yields only the sources of its blocks.
      std::vector<Ssrc> out{p.ssrc};
      for (const auto& r : p.reports) out.push_back(r.ssrc);
      return out;
    }
    std::vector<Ssrc> operator()(const ReceiverReport& p) const {
      std::vector<Ssrc> out;
      for (const auto& r : p.reports) out.push_back(r.ssrc);
      return out;
    }
    std::vector<Ssrc> operator()(const SourceDescription& p) const {
      std::vector<Ssrc> out;
      for (const auto& c : p.chunks) out.push_back(c.source);
      return out;
    }
    std::vector<Ssrc> operator()(const Goodbye& p) const { return p.sources; }
    std::vector<Ssrc> operator()(const PictureLossIndication& p) const { return {p.media_ssrc}; }
    // The targets of a FIR are in its entries, so media_ssrc is not used.
    std::vector<Ssrc> operator()(const FullIntraRequest& p) const {
      std::vector<Ssrc> out;
      for (const auto& e : p.fir) out.push_back(e.ssrc);
      return out;
    }
    std::vector<Ssrc> operator()(const TransportLayerNack& p) const { return {p.media_ssrc}; }
    std::vector<Ssrc> operator()(const ReceiverEstimatedMaximumBitrate& p) const { return p.ssrcs; }
    // The second word of the body is at offset 8, after the 4-byte header and the sender's SSRC,
    // hence the minimum of 12 bytes. Other raw packets name no stream.
    std::vector<Ssrc> operator()(const RawPacket& p) const {
      // Feedback messages (RFC 4585 6.1) name the media source in their second word.
      if ((p.packet_type == kTransportFeedback || p.packet_type == kPayloadFeedback) &&
          p.bytes.size() >= 12)
        return {Ssrc(tq::base::load_be32(&p.bytes[8]))};
      return {};
    }
  };
  return std::visit(Visitor{}, packet);
}

}  // namespace rtc::rtcp
