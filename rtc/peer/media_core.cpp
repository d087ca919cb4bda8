// The media core: transceivers and their SDP sections, SRTP keyed from DTLS, local RTP and
// RTCP out through the interceptors, received RTP and RTCP routed by SSRC.

#include "rtc/peer/media_core.hpp"

#include <algorithm>
#include <charconv>

#include "rtc/rtcp/rtcp_packet.hpp"
#include "tq-base/log.hpp"
#include "tq-base/random.hpp"
#include "tq-base/text.hpp"

namespace rtc::peer {
namespace {

using media::has_receive;
using media::has_send;
using D = RTCRtpTransceiverDirection;

std::string kind_text(RtpCodecKind k) { return k == RtpCodecKind::kAudio ? "audio" : "video"; }

// Anything but the three named directions, kUnspecified included, is written as sendrecv.
sdp::Direction to_sdp(D d) {
  switch (d) {
    case D::kSendonly:
      return sdp::Direction::kSendOnly;
    case D::kRecvonly:
      return sdp::Direction::kRecvOnly;
    case D::kInactive:
      return sdp::Direction::kInactive;
    default:
      return sdp::Direction::kSendRecv;
  }
}

D from_sdp(sdp::Direction d) {
  switch (d) {
    case sdp::Direction::kSendOnly:
      return D::kSendonly;
    case sdp::Direction::kRecvOnly:
      return D::kRecvonly;
    case sdp::Direction::kInactive:
      return D::kInactive;
    default:
      return D::kSendrecv;
  }
}

// Rebuilds a direction from its two halves, so that a caller can combine or mirror has_send and
// has_receive separately. Neither half gives inactive.
D make(bool send, bool receive) {
  if (send && receive) return D::kSendrecv;
  if (send) return D::kSendonly;
  if (receive) return D::kRecvonly;
  return D::kInactive;
}

// The codecs a remote section offers, in its order.
std::vector<RTCRtpCodecParameters> section_codecs(const sdp::MediaDescription& m) {
  std::vector<RTCRtpCodecParameters> out;
  auto maps = sdp::rtpmaps(m);
  auto fmtps = sdp::fmtps(m);
  auto fbs = sdp::rtcp_fbs(m);
  for (const auto& f : m.formats) {
    unsigned pt = 0;
    // RTP payload types have seven bits, so a format that is no number, or is above 127, cannot be
    // a codec here and is skipped.
    if (std::from_chars(f.data(), f.data() + f.size(), pt).ec != std::errc() || pt > 127) continue;
    auto map =
        std::find_if(maps.begin(), maps.end(), [&](const auto& r) { return r.payload_type == pt; });
    // A format with no rtpmap entry is left out: the encoding name and the clock rate below come
    // from that entry.
    if (map == maps.end()) continue;
    RTCRtpCodecParameters c;
    c.payload_type = rtp::PayloadType(static_cast<uint8_t>(pt));
    c.capability.mime_type =
        kind_text(m.media == "audio" ? RtpCodecKind::kAudio : RtpCodecKind::kVideo) + "/" +
        map->encoding;
    c.capability.clock_rate = map->clock_rate;
    // 0 stands for a channel count the section did not state. add_media_section writes the count
    // back only when it is above 1.
    c.capability.channels = map->channels.value_or(0);
    for (const auto& x : fmtps)
      if (x.payload_type == pt) c.capability.sdp_fmtp_line = x.parameters;
    // Feedback without a payload type of its own holds for the whole section, so each codec gets a
    // copy of it.
    for (const auto& fb : fbs)
      if (!fb.payload_type || *fb.payload_type == pt)
        c.capability.rtcp_feedback.push_back({fb.type, fb.parameter});
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Splits the fmtp line at semicolons, drops leading spaces and returns the value of the first item
// with this key. From "packetization-mode=1; profile-level-id=42e01f" the key "profile-level-id"
// gives "42e01f". A missing key gives an empty string, as does a key with an empty value.
static std::string fmtp_value(std::string_view fmtp, std::string_view key) {
  size_t at = 0;
  while (at < fmtp.size()) {
    auto end = fmtp.find(';', at);
    if (end == std::string_view::npos) end = fmtp.size();
    auto item = fmtp.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The character right after the key has to be '=', otherwise a key would also match a longer
    // name that begins with it.
    if (item.substr(0, key.size()) == key && item.size() > key.size() && item[key.size()] == '=')
      return std::string(item.substr(key.size() + 1));
    at = end + 1;
  }
  return {};
}

// Same codec: mime type and clock rate, and for H.264 packetization mode and profile.
bool same_codec(const media::RTCRtpCodecCapability& a, const media::RTCRtpCodecCapability& b) {
  if (!tq::base::ascii_iequals(a.mime_type, b.mime_type) || a.clock_rate != b.clock_rate)
    return false;
  if (tq::base::ascii_lower(a.mime_type) == "video/h264") {
    if (fmtp_value(a.sdp_fmtp_line, "packetization-mode") !=
        fmtp_value(b.sdp_fmtp_line, "packetization-mode"))
      return false;
    auto pa = tq::base::ascii_lower(fmtp_value(a.sdp_fmtp_line, "profile-level-id"));
    auto pb = tq::base::ascii_lower(fmtp_value(b.sdp_fmtp_line, "profile-level-id"));
    // The first two hex digits are the H.264 profile; the constraint flags and level after them
    // may differ. So 42e01f and 42001f agree, while 64001f and 42e01f do not. If either side gives
    // fewer than two characters, the profile is not compared.
    if (pa.size() >= 2 && pb.size() >= 2 && pa.substr(0, 2) != pb.substr(0, 2)) return false;
  }
  return true;
}

MediaCore::MediaCore(media::MediaEngine engine, InterceptorFactory interceptors, std::string cname)
    : engine_(std::move(engine)),
      interceptors_(std::move(interceptors)),
      cname_(std::move(cname)) {}

// Reading clears the flag, so several changes between two calls are reported as one request.
bool MediaCore::take_negotiation_request() { return std::exchange(negotiation_requested_, false); }

// Gives null when no transceiver has this mid; those without a mid yet do not match. The pointer
// goes into the vector, so it must not be kept across a call that adds a transceiver.
RTCRtpTransceiver* MediaCore::transceiver_by_mid(const std::string& mid) {
  for (auto& t : transceivers_)
    if (t.mid && *t.mid == mid) return &t;
  return nullptr;
}

// Builds one section and appends it to sd. The transceiver must already have its mid, which is
// dereferenced below. For an offer the transceiver is only read; for an answer the agreed codecs
// and extensions are also stored in it, where write_rtp and stream_of look them up.
void MediaCore::add_media_section(sdp::SessionDescription& sd, RTCRtpTransceiver& t,
                                  const CommonAttributes& common,
                                  const sdp::MediaDescription* remote) {
  sdp::MediaDescription m;
  m.media = kind_text(t.kind);
  // Port 9 is the customary placeholder when ICE supplies the real addresses. It must not be 0
  // here, because a zero port marks the section as rejected.
  m.port = 9;
  m.protocol = "UDP/TLS/RTP/SAVPF";
  // Offer: our codecs (or the preferences). Answer: those of the offer we also have, with
  // the offer's payload types.
  const auto& ours = t.codec_preferences.empty() ? engine_.codecs(t.kind) : t.codec_preferences;
  std::vector<RTCRtpCodecParameters> codecs;
  D direction = t.direction;
  if (remote != nullptr) {
    // The loop follows the offer's order, so the first entry of negotiated, the one write_rtp
    // sends with, is the remote side's most preferred codec that we share.
    for (const auto& offered : section_codecs(*remote)) {
      auto mine = std::find_if(ours.begin(), ours.end(), [&](const auto& c) {
        return same_codec(c.capability, offered.capability);
      });
      if (mine == ours.end()) continue;
      // Our own parameters are kept and only the number is taken over: if we have VP8 at 96 and
      // the offer has it at 100, the answer lists our VP8 as 100.
      RTCRtpCodecParameters c = *mine;
      c.payload_type = offered.payload_type;
      codecs.push_back(std::move(c));
    }
    const D theirs = from_sdp(sdp::direction(*remote).value_or(sdp::Direction::kSendRecv));
    // We send only what they receive and receive only what they send. Our sendrecv against their
    // sendonly gives recvonly; our sendonly against their sendonly gives inactive.
    direction = make(has_send(t.direction) && has_receive(theirs),
                     has_receive(t.direction) && has_send(theirs));
    t.negotiated = codecs;
  } else {
    codecs = ours;
  }
  for (const auto& c : codecs) m.formats.push_back(std::to_string(c.payload_type.value()));
  // With no codec to list, port 0 turns the section down. The media line still needs at least one
  // format, so an answer repeats those of the offer and an offer writes a bare "0".
  if (codecs.empty()) {
    m.port = 0;
    m.formats = remote != nullptr ? remote->formats : std::vector<std::string>{"0"};
  }
  common(m);
  m.add("mid", *t.mid);
  // An answer keeps the offer's ids for the extensions both sides have (RFC 8285 6) and
  // leaves out the others.
  std::vector<media::RTCRtpHeaderExtensionParameters> extensions;
  for (const auto& e : engine_.header_extensions(t.kind, direction)) {
    if (remote == nullptr) {
      extensions.push_back(e);
      continue;
    }
    for (const auto& offered : sdp::extmaps(*remote))
      if (offered.uri == e.uri && offered.id >= 1 && offered.id <= 255) {
        media::RTCRtpHeaderExtensionParameters agreed = e;
        // The range check above keeps this narrowing to eight bits from changing the id.
        agreed.id = static_cast<uint8_t>(offered.id);
        extensions.push_back(std::move(agreed));
      }
  }
  // Stored even when the list is empty: stream_of tells "agreed on none" from "never answered" by
  // whether this optional is set.
  if (remote != nullptr) t.negotiated_extensions = extensions;
  for (const auto& e : extensions) m.add("extmap", std::to_string(e.id) + " " + e.uri);
  m.add(std::string(sdp::to_string(to_sdp(direction))));
  if (t.sender.track && has_send(direction))
    m.add("msid", sender_stream(t.sender) + " " + t.sender.track->id);
  m.add("rtcp-mux");
  m.add("rtcp-rsize");
  for (const auto& c : codecs) {
    const auto pt = static_cast<uint8_t>(c.payload_type.value());
    auto slash = c.capability.mime_type.find('/');
    // The rtpmap holds only the encoding name, so "video/VP8" is cut to "VP8".
    sdp::RtpMap map{pt, c.capability.mime_type.substr(slash + 1), c.capability.clock_rate,
                    std::nullopt};
    if (c.capability.channels > 1) map.channels = c.capability.channels;
    m.add("rtpmap", sdp::to_value(map));
    for (const auto& fb : c.capability.rtcp_feedback)
      m.add("rtcp-fb", sdp::to_value(sdp::RtcpFb{pt, fb.type, fb.parameter}));
    if (!c.capability.sdp_fmtp_line.empty())
      m.add("fmtp", sdp::to_value(sdp::Fmtp{pt, c.capability.sdp_fmtp_line}));
  }
  // Names the SSRC and its track in advance, so that the other side can assign the first packets
  // without guessing. apply_remote_media reads the same two attributes from a remote section.
  if (t.sender.track && has_send(direction)) {
    const uint32_t ssrc = t.sender.ssrc.value();
    m.add("ssrc", std::to_string(ssrc) + " cname:" + cname_);
    m.add("ssrc",
          std::to_string(ssrc) + " msid:" + sender_stream(t.sender) + " " + t.sender.track->id);
  }
  sd.media.push_back(std::move(m));
}

// Takes over a remote offer or answer. An offer pairs its sections with transceivers, creating
// them where needed, but leaves current_direction alone; apply_local_media sets that once our
// answer is applied. A remote answer completes our own offer, so here it fixes both the direction
// and the codecs.
void MediaCore::apply_remote_media(const sdp::SessionDescription& sd, RTCSdpType type) {
  for (const auto& m : sd.media) {
    if (m.media != "audio" && m.media != "video") continue;
    const auto mid = m.mid().value_or("");
    const RtpCodecKind kind = m.media == "audio" ? RtpCodecKind::kAudio : RtpCodecKind::kVideo;
    RTCRtpTransceiver* t = transceiver_by_mid(mid);
    // Only an offer may bring in a new mid, and a section with port 0 is not worth a transceiver.
    // A local transceiver of the same kind that has no mid yet is taken first, so that a track
    // added here shares the offered section instead of needing another.
    if (t == nullptr && type == RTCSdpType::kOffer && m.port != 0) {
      for (auto& x : transceivers_)
        if (!x.mid && x.kind == kind && !x.stopped) {
          t = &x;
          break;
        }
      if (t == nullptr) {
        RTCRtpTransceiver fresh;
        fresh.kind = kind;
        // There is no local track to send yet, so the new transceiver only receives.
        fresh.direction = D::kRecvonly;
        fresh.sender.ssrc = rtp::Ssrc(tq::base::random_u32());
        fresh.sender.encodings.push_back(
            {"", fresh.sender.ssrc.value(), std::nullopt, std::nullopt});
        transceivers_.push_back(std::move(fresh));
        // Taken from the vector after push_back, which may move all elements to new storage.
        t = &transceivers_.back();
      }
      t->mid = mid;
    }
    if (t == nullptr) continue;
    for (const auto& s : sdp::ssrcs(m)) {
      // The first SSRC listed becomes the one route_rtp matches on; further a=ssrc lines do not
      // replace it.
      if (!t->receiver.ssrc) t->receiver.ssrc = rtp::Ssrc(s.ssrc);
      if (s.attribute == "msid" && s.value) {
        auto space = s.value->find(' ');
        // The value is "stream track": "s1 t1" gives stream s1 and track t1. Without a space the
        // whole value is the stream id and the track id stays as it was.
        t->receiver.stream_id = s.value->substr(0, space);
        if (space != std::string::npos) t->receiver.track_id = s.value->substr(space + 1);
      }
    }
    if (type == RTCSdpType::kAnswer || type == RTCSdpType::kPranswer) {
      const D theirs = m.port == 0
                           ? D::kInactive
                           : from_sdp(sdp::direction(m).value_or(sdp::Direction::kSendRecv));
      // The answer states the direction from the remote side, so it is mirrored: their sendonly
      // becomes our recvonly. A rejected section has become inactive above.
      t->current_direction = make(has_receive(theirs), has_send(theirs));
      const auto& ours =
          t->codec_preferences.empty() ? engine_.codecs(t->kind) : t->codec_preferences;
      t->negotiated.clear();
      // The outer loop runs over the answer, so negotiated takes the answerer's order. A codec has
      // to agree in both payload type and capability, and it is our own entry that is stored.
      for (const auto& c : section_codecs(m))
        for (const auto& mine : ours)
          if (mine.payload_type == c.payload_type && same_codec(mine.capability, c.capability))
            t->negotiated.push_back(mine);
    }
  }
}

void MediaCore::apply_local_media(const sdp::SessionDescription& sd, RTCSdpType type) {
  // Our own offer settles nothing until it is answered, so only answers go on from here.
  if (type != RTCSdpType::kAnswer && type != RTCSdpType::kPranswer) return;
  for (const auto& m : sd.media) {
    if (m.media != "audio" && m.media != "video") continue;
    if (auto* t = transceiver_by_mid(m.mid().value_or(""))) {
      // No mirroring, unlike in apply_remote_media: our own section already states the direction
      // from our side.
      t->current_direction = m.port == 0
                                 ? D::kInactive
                                 : from_sdp(sdp::direction(m).value_or(sdp::Direction::kSendRecv));
    }
  }
}

bool MediaCore::wants_keys() const {
  if (srtp_local_ || closed_) return false;
  return std::any_of(transceivers_.begin(), transceivers_.end(), [](const auto& t) {
    return t.current_direction != D::kUnspecified && t.current_direction != D::kInactive;
  });
}

// Does its work once; later calls return at the first line. A failure is logged and leaves
// srtp_local_ null, so started() stays false and a later call can try again. The descriptions must
// be applied first, since binding reads the negotiated codecs and directions.
void MediaCore::start(const std::optional<dtls::SrtpKeyingMaterial>& keys) {
  if (srtp_local_) return;
  if (!keys) {
    tq::base::logger("rtc::peer")->warn("DTLS negotiated no SRTP profile");
    return;
  }
  auto profile = srtp::profile_from_id(static_cast<uint16_t>(keys->profile));
  if (!profile) {
    tq::base::logger("rtc::peer")->error("SRTP profile: {}", profile.error().message);
    return;
  }
  // The local key protects what we send and the remote key opens what we receive.
  auto session = srtp::Session::create(*profile, {keys->local_key, keys->local_salt},
                                       {keys->remote_key, keys->remote_salt});
  if (!session) {
    tq::base::logger("rtc::peer")->error("SRTP set-up failed: {}", session.error().message);
    return;
  }
  // Both contexts are set together, so a non-null srtp_local_ also stands for a usable receiving
  // side.
  srtp_local_ = std::move(session->local);
  srtp_remote_ = std::move(session->remote);
  // The factory may be empty or return null. The core then works without interceptors, and packets
  // pass straight between the caller and SRTP.
  if (interceptors_) chain_ = interceptors_();
  if (!chain_) return;
  for (auto& t : transceivers_) {
    // stream_of reads the first negotiated codec, which must therefore exist.
    if (t.negotiated.empty()) continue;
    if (has_send(t.current_direction)) {
      chain_->bind_local_stream(stream_of(t, t.sender.ssrc));
      t.sender.bound = true;
    }
    // A receiver whose SSRC is still unknown has nothing to bind the stream to.
    if (has_receive(t.current_direction) && t.receiver.ssrc) {
      chain_->bind_remote_stream(stream_of(t, *t.receiver.ssrc));
      t.receiver.bound = true;
    }
  }
}

// The sender number is a transceiver index. The packet has to pass the closed, index and
// negotiation checks before anything is counted or changed.
Result<void> MediaCore::write_rtp(size_t sender, rtp::Packet packet, Instant now,
                                  const std::optional<TransportContext>& transport) {
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  if (sender >= transceivers_.size())
    return fail(ErrorKind::kNotFound,
                "Failed to send RTP due to unknown sender id " + std::to_string(sender));
  auto& t = transceivers_[sender];
  if (!srtp_local_ || !has_send(t.current_direction) || t.negotiated.empty())
    return fail(ErrorKind::kInvalidState, "track is not binding yet");
  packet.header.ssrc = t.sender.ssrc;
  // The check above has ruled out an empty list, so front() is defined.
  packet.header.payload_type = t.negotiated.front().payload_type;
  t.sender.ever_sent = true;
  ++t.sender.packets_sent;
  t.sender.bytes_sent += packet.payload.size();
  if (!transport) return fail(ErrorKind::kInvalidState, "track is not binding yet");
  // Interceptors work on plain RTP, so nothing is protected on this path. The packet goes into the
  // chain, and flush takes it out again and hands it to send for SRTP. Without a chain it is
  // protected and queued right here.
  if (chain_) {
    TQ_TRY(chain_->handle_write({now, *transport, std::move(packet)}));
  } else {
    auto bytes = packet.marshal();
    TQ_TRY(srtp_local_->protect_rtp_in_place(bytes));
    out_.push_back({now, *transport, std::move(bytes)});
  }
  flush(transport);
  return {};
}

// Takes the same two paths as write_rtp, but needs no sender or direction, only keys and a
// transport. The whole vector is marshalled into one datagram.
Result<void> MediaCore::write_rtcp(std::vector<rtcp::Packet> packets, Instant now,
                                   const std::optional<TransportContext>& transport) {
  if (!srtp_local_) return fail(ErrorKind::kInvalidState, "track is not binding yet");
  if (!transport) return fail(ErrorKind::kInvalidState, "track is not binding yet");
  if (chain_) {
    TQ_TRY(chain_->handle_write({now, *transport, std::move(packets)}));
  } else {
    auto bytes = rtcp::marshal(packets);
    TQ_TRY(srtp_local_->protect_rtcp_in_place(bytes));
    out_.push_back({now, *transport, std::move(bytes)});
  }
  flush(transport);
  return {};
}

// Protects what left the chain. A retransmission (an RTP number sent before) goes out as
// the bytes protected the first time: the SRTP context never seals one index twice.
void MediaCore::send(Instant now, interceptor::Message message,
                     const std::optional<TransportContext>& transport) {
  std::vector<uint8_t> bytes;
  Result<void> done;
  if (auto* rtp_packet = std::get_if<rtp::Packet>(&message)) {
    bytes = rtp_packet->marshal();
    done = srtp_local_->protect_rtp_in_place(bytes);
  } else {
    bytes = rtcp::marshal(std::get<std::vector<rtcp::Packet>>(message));
    done = srtp_local_->protect_rtcp_in_place(bytes);
  }
  // A message that could not be protected, or has no transport, ends here without an error, since
  // the chain has already handed it over.
  if (done && transport) out_.push_back({now, *transport, std::move(bytes)});
}

// Empties both ends of the chain: outgoing messages go to send, incoming ones to route. It has to
// follow each call that feeds the chain, because results wait inside until polled. The srtp_local_
// check is needed because send dereferences it.
void MediaCore::flush(const std::optional<TransportContext>& transport) {
  if (!chain_ || !srtp_local_) return;
  while (auto m = chain_->poll_write()) send(m->now, std::move(m->message), transport);
  while (auto in = chain_->poll_read()) route(in->now, std::move(in->message));
}

// Shared end of the receive path, reached from flush when there is a chain and directly from
// handle_receive when there is none.
void MediaCore::route(Instant now, interceptor::Message message) {
  if (auto* rtp_packet = std::get_if<rtp::Packet>(&message)) {
    route_rtp(now, std::move(*rtp_packet));
  } else {
    route_rtcp(std::get<std::vector<rtcp::Packet>>(std::move(message)));
  }
}

void MediaCore::route_rtcp(std::vector<rtcp::Packet> packets) {
  // To the local track whose SSRC it names, else to the remote track it reports on.
  std::optional<size_t> to_sender, to_receiver;
  for (const auto& p : packets) {
    for (auto ssrc : rtcp::destination_ssrcs(p)) {
      for (size_t i = 0; i < transceivers_.size(); ++i) {
        if (transceivers_[i].sender.ssrc == ssrc) to_sender = i;
        if (transceivers_[i].receiver.ssrc == ssrc) to_receiver = i;
      }
    }
  }
  // The compound is delivered whole and once. A later match overwrites an earlier one, and a
  // sender match wins over a receiver match. If no SSRC is known, nothing is queued.
  if (to_sender) {
    media_in_.push_back({*to_sender, true, std::move(packets)});
  } else if (to_receiver) {
    media_in_.push_back({*to_receiver, false, std::move(packets)});
  }
}

void MediaCore::route_rtp(Instant now, rtp::Packet packet) {
  std::optional<size_t> index;
  for (size_t i = 0; i < transceivers_.size(); ++i)
    if (transceivers_[i].receiver.ssrc == packet.header.ssrc) index = i;
  if (!index) {
    // No a=ssrc in the remote section: the first receiving transceiver whose codec it is.
    for (size_t i = 0; i < transceivers_.size() && !index; ++i) {
      auto& t = transceivers_[i];
      // Transceivers that already have an SSRC are passed over. With two receiving transceivers
      // that share payload type 96, the first unknown SSRC goes to the first and the next unknown
      // SSRC to the second.
      if (t.receiver.ssrc || !has_receive(t.current_direction)) continue;
      for (const auto& c : t.negotiated)
        if (c.payload_type == packet.header.payload_type) index = i;
      // Remembered, so that later packets of this stream match in the loop above, whatever
      // negotiated payload type they carry.
      if (index) t.receiver.ssrc = packet.header.ssrc;
    }
  }
  if (!index) return;
  auto& r = transceivers_[*index].receiver;
  ++r.packets_received;
  // Counts payload bytes only, without the RTP header.
  r.bytes_received += packet.payload.size();
  note_sources(r, now, packet.header);
  // The first packet, not the description, announces a track, and it does so once per receiver. If
  // no msid named the track, the index does: transceiver 2 becomes "remote-2".
  if (!r.announced) {
    r.announced = true;
    if (r.track_id.empty()) r.track_id = "remote-" + std::to_string(*index);
    events_.push_back(event::Track{r.track_id, *index, packet.header.payload_type.value()});
  }
  media_in_.push_back({*index, false, std::move(packet)});
}

// Opens the datagram with SRTP, parses it and passes it through the chain if there is one, then
// routes it by SSRC. Each step that fails ends the packet here.
void MediaCore::handle_receive(const TaggedPacket& packet,
                               const std::optional<TransportContext>& transport) {
  // Four bytes is the length of the fixed RTCP header, so anything shorter cannot be told apart or
  // opened.
  if (!srtp_remote_ || packet.payload.size() < 4) {
    ++drops_.refused;
    return;
  }
  interceptor::Message message;
  // RTP and RTCP share one transport (rtcp-mux) but are opened by different SRTP operations, so
  // the kind must be known first. It can be read before decryption because SRTP leaves the leading
  // header bytes in the clear.
  if (rtp::is_rtcp(packet.payload)) {
    // Failures to open are counted by the SRTP context.
    auto plain = srtp_remote_->unprotect_rtcp(packet.payload);
    if (!plain) return;
    auto parsed = rtcp::parse(*plain);
    if (!parsed) {
      // The SRTP context saw this packet as good, so the failure to parse has to be counted here.
      // drops() adds the two together.
      ++drops_.malformed;
      return;
    }
    message = std::move(*parsed);
  } else {
    auto plain = srtp_remote_->unprotect_rtp(packet.payload);
    if (!plain) return;
    auto parsed = rtp::Packet::parse(*plain);
    if (!parsed) {
      ++drops_.malformed;
      return;
    }
    message = std::move(*parsed);
  }
  // Through the interceptors (which may answer, as a NACK responder does), then routed.
  if (chain_) {
    (void)chain_->handle_read({packet.now, packet.transport, std::move(message)});
    // Delivers what the chain lets through and also sends what it produced in reply, which is why
    // receiving needs a transport to send on.
    flush(transport);
    return;
  }
  route(packet.now, std::move(message));
}

void MediaCore::handle_timeout(Instant now, const std::optional<TransportContext>& transport) {
  if (!chain_ || closed_) return;
  (void)chain_->handle_timeout(now);
  // A timer may have made the chain produce packets of its own; they leave only when polled.
  flush(transport);
}

std::optional<Instant> MediaCore::poll_timeout() const {
  // With no chain, or after close, there is no timer to wait for.
  if (!chain_ || closed_) return std::nullopt;
  return chain_->poll_timeout();
}

std::optional<TaggedPacket> MediaCore::poll_transmit() { return interceptor::pop_front(out_); }

std::optional<CoreEvent> MediaCore::poll_event() { return interceptor::pop_front(events_); }

std::vector<MediaItem> MediaCore::take_media() {
  std::vector<MediaItem> out(std::make_move_iterator(media_in_.begin()),
                             std::make_move_iterator(media_in_.end()));
  // The elements were moved from but are still in the deque; without this the next call would
  // return them again as empty shells.
  media_in_.clear();
  return out;
}

// A second call does nothing. Datagrams, events and media already queued stay and can still be
// drained.
void MediaCore::close() {
  if (closed_) return;
  closed_ = true;
  if (chain_) (void)chain_->close();
}

// The transceiver must have at least one negotiated codec, since the first one describes the
// stream.
interceptor::StreamInfo MediaCore::stream_of(const RTCRtpTransceiver& t, rtp::Ssrc ssrc) const {
  auto info = engine_.stream_info(ssrc, t.negotiated.front(), t.kind, t.current_direction);
  // Once an answer of ours has fixed the extensions, their ids replace the engine's, possibly with
  // an empty list. Otherwise the engine's ids stand, which are the ones our offers write.
  if (t.negotiated_extensions) {
    info.header_extensions.clear();
    for (const auto& e : *t.negotiated_extensions) info.header_extensions.push_back({e.uri, e.id});
  }
  return info;
}

MediaDrops MediaCore::drops() const {
  // Works on a copy, so that repeated calls do not add the SRTP counters twice. With 2 parse
  // failures here and 3 other failures in the context, malformed is 5.
  MediaDrops d = drops_;
  if (srtp_remote_) {
    const auto& c = srtp_remote_->counters();
    d.authentication += c.authentication_failures;
    d.replay += c.replay_failures;
    d.malformed += c.other_failures;
  }
  return d;
}

// Each entry is named by transceiver index, so its id stays the same from one report to the next.
// A sendrecv transceiver at index 0 gives both "outbound-rtp-0" and "inbound-rtp-0"; an inactive
// one gives none.
void MediaCore::append_stats(StatsReport& report, double ts) const {
  for (size_t i = 0; i < transceivers_.size(); ++i) {
    const auto& t = transceivers_[i];
    const std::string kind = kind_text(t.kind);
    if (has_send(t.current_direction)) {
      OutboundRtpStats o{t.sender.ssrc.value(), kind, t.mid.value_or(""), t.sender.packets_sent,
                         t.sender.bytes_sent};
      report.entries.push_back({"outbound-rtp-" + std::to_string(i), ts, o});
    }
    if (has_receive(t.current_direction)) {
      // An SSRC of 0 is reported while the remote stream's SSRC is still unknown.
      InboundRtpStats in{t.receiver.ssrc ? t.receiver.ssrc->value() : 0u,
                         kind,
                         t.mid.value_or(""),
                         t.receiver.track_id,
                         t.receiver.packets_received,
                         t.receiver.bytes_received};
      report.entries.push_back({"inbound-rtp-" + std::to_string(i), ts, in});
    }
  }
}

}  // namespace rtc::peer
