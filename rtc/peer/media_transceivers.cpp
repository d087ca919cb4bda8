// The media core's transceivers, senders and receivers: the W3C addTrack, removeTrack,
// addTransceiver, stop, setCodecPreferences and setParameters algorithms on the transceiver
// list, and the checks every handle above the core relies on.

#include <algorithm>

#include "rtc/peer/media_core.hpp"
#include "tq-base/log.hpp"
#include "tq-base/random.hpp"

// Binds the value of a successful Result to `name`, or returns its error.
#define TRY_ASSIGN(name, expr)                                                 \
  auto name##_result = (expr);                                                 \
  if (!name##_result) return tq::Unexpected(std::move(name##_result).error()); \
  auto name = std::move(*name##_result)

namespace rtc::peer {
namespace {

using media::has_receive;
using media::has_send;
using D = RTCRtpTransceiverDirection;

// Folds two independent flags back into one direction, so callers can change one side and keep the
// other: make(true, has_receive(t.direction)) turns recvonly into sendrecv, and inactive into
// sendonly.
D make(bool send, bool receive) {
  if (send && receive) return D::kSendrecv;
  if (send) return D::kSendonly;
  if (receive) return D::kRecvonly;
  return D::kInactive;
}

// Any kind but audio gets "video/", kUnspecified included, so get_capabilities returns before it
// gets here with that kind.
std::string_view kind_prefix(RtpCodecKind k) {
  return k == RtpCodecKind::kAudio ? "audio/" : "video/";
}

// Compares without regard to ASCII case: OR with 0x20 turns 'V' into 'v', so "Video/VP8" names the
// video kind. The slash already has that bit set and passes unchanged.
bool names_kind(const std::string& mime_type, RtpCodecKind kind) {
  const auto prefix = kind_prefix(kind);
  // A type shorter than the prefix would be read past its end in the loop below.
  if (mime_type.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if ((mime_type[i] | 0x20) != prefix[i] && mime_type[i] != prefix[i]) return false;
  return true;
}

// 16 ASCII letters, for the ids of a track the core makes up.
std::string random_name() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s(16, 'a');
  for (auto& c : s) c = kLetters[tq::base::random_in_range(0, kLetters.size() - 1)];
  return s;
}

Error not_existed(const char* what) { return Error{ErrorKind::kNotFound, what}; }

}  // namespace

// Gate for the sender calls: the index must exist, the direction must send and a sender must be
// present. The pointer returned points into transceivers_, so it holds only until the list grows;
// new_transceiver may reallocate it.
Result<const RTCRtpTransceiver*> MediaCore::sender_check(size_t index) const {
  if (index >= transceivers_.size())
    return tq::Unexpected(not_existed("RTPTransceiver not existed"));
  const auto& t = transceivers_[index];
  if (!has_send(t.direction) || !t.has_sender())
    return tq::Unexpected(not_existed("RTPSender not existed"));
  return &t;
}

// Looks at the direction alone, so it passes before any remote stream has arrived. As with
// sender_check, the pointer does not outlive a growth of the list.
Result<const RTCRtpTransceiver*> MediaCore::receiver_check(size_t index) const {
  if (index >= transceivers_.size())
    return tq::Unexpected(not_existed("RTPTransceiver not existed"));
  const auto& t = transceivers_[index];
  if (!has_receive(t.direction)) return tq::Unexpected(not_existed("RTPReceiver not existed"));
  return &t;
}

// Builds a complete sender without touching the transceiver list, so a refused encoding leaves the
// connection as it was. The caller's encodings win; the track's codings are consulted only when
// there are none.
Result<RTCRtpSender> MediaCore::new_sender(const TrackLocalInfo& track,
                                           std::vector<RTCRtpEncodingParameters> encodings,
                                           std::vector<std::string> streams) const {
  if (encodings.empty()) {
    for (const auto& c : track.codings) {
      RTCRtpEncodingParameters e;
      e.rid = c.rid;
      e.ssrc = c.ssrc;
      // A coding without a codec leaves e.codec unset, and the matching loop below then passes
      // over it instead of refusing it.
      if (c.codec_set()) e.codec = c.codec;
      encodings.push_back(std::move(e));
    }
  }
  // A track without codings still gets one blank encoding, so encodings.front() below exists in
  // every case.
  if (encodings.empty()) encodings.emplace_back();
  // A lone encoding may go without a rid; with two or more, each needs one to be told apart.
  if (encodings.size() > 1)
    for (const auto& e : encodings)
      if (e.rid.empty())
        return fail(ErrorKind::kInvalidParameter, "Sender cannot add encoding as rid is empty");
  RTCRtpSender s;
  const auto& known = engine_.codecs(track.kind);
  for (auto& e : encodings) {
    // Filled in before the codec test, because that test can skip the rest of the loop body and
    // the sender's SSRC is read from the first encoding afterwards.
    if (!e.ssrc) e.ssrc = tq::base::random_u32();
    if (!e.codec) continue;
    // What is stored is the engine's own entry for the codec, not the caller's capability. Two
    // encodings that name the same codec add it once; if none names a codec, s.codecs stays empty
    // and sender_codecs falls through to the engine's list.
    auto match = std::find_if(known.begin(), known.end(),
                              [&](const auto& k) { return same_codec(k.capability, *e.codec); });
    if (match == known.end())
      return fail(ErrorKind::kInvalidParameter, "unsupported codec type by this transceiver");
    if (std::find(s.codecs.begin(), s.codecs.end(), *match) == s.codecs.end())
      s.codecs.push_back(*match);
  }
  s.track = track;
  // Has to be read before encodings is moved on the next line.
  s.ssrc = rtp::Ssrc(*encodings.front().ssrc);
  s.encodings = std::move(encodings);
  s.stream_ids = std::move(streams);
  return s;
}

// Appends and returns the new index, which serves callers as transceiver, sender and receiver id
// alike. Growing the list may invalidate references and pointers to existing transceivers.
size_t MediaCore::new_transceiver(RtpCodecKind kind, D direction,
                                  std::optional<RTCRtpSender> sender) {
  RTCRtpTransceiver t;
  t.kind = kind;
  t.direction = direction;
  if (sender) {
    // Copied before the sender is moved away on the next line.
    t.codec_preferences = sender->codecs;
    t.sender = std::move(*sender);
  } else {
    // An SSRC of its own all the same, for reports sent from this transceiver.
    t.sender.ssrc = rtp::Ssrc(tq::base::random_u32());
  }
  transceivers_.push_back(std::move(t));
  negotiation_requested_ = true;
  return transceivers_.size() - 1;
}

// Without init the transceiver is recvonly and no sender is built. With a sending direction the
// send encodings are required, since they also describe the made-up track.
Result<size_t> MediaCore::add_transceiver_from_kind(
    RtpCodecKind kind, const std::optional<RTCRtpTransceiverInit>& init) {
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  const D direction = init ? init->direction : D::kRecvonly;
  if (direction == D::kRecvonly) return new_transceiver(kind, direction, std::nullopt);
  if (direction != D::kSendrecv && direction != D::kSendonly)
    return fail(ErrorKind::kInvalidParameter,
                "add_transceiver_from_kind currently only supports recvonly");
  // init holds a value here: without it the direction is recvonly, which has already returned
  // above.
  if (init->send_encodings.empty()) return fail(ErrorKind::kInvalidParameter, "invalid direction");
  // A sending transceiver without a track gets one of its own, named at random.
  TrackLocalInfo track;
  track.stream_id = random_name();
  track.id = random_name();
  track.label = random_name();
  track.kind = kind;
  // The track's codings mirror the encodings one for one. The encodings are passed to new_sender
  // as well and are not empty, so it works from them rather than from these codings.
  for (const auto& e : init->send_encodings)
    track.codings.push_back({e.rid, e.ssrc, e.codec.value_or(media::RTCRtpCodecCapability{})});
  TRY_ASSIGN(sender, new_sender(track, init->send_encodings, init->streams));
  return new_transceiver(kind, direction, std::move(sender));
}

Result<size_t> MediaCore::add_transceiver_from_track(
    TrackLocalInfo track, const std::optional<RTCRtpTransceiverInit>& init) {
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  const D direction = init ? init->direction : D::kSendrecv;
  if (direction != D::kSendrecv && direction != D::kSendonly)
    return fail(ErrorKind::kInvalidParameter, "invalid direction");
  // Without init the empty encodings make new_sender derive them from the track's codings. It
  // copies the track, so track.kind can still be read on the return line.
  TRY_ASSIGN(
      sender,
      new_sender(track, init ? init->send_encodings : std::vector<RTCRtpEncodingParameters>{},
                 init ? init->streams : std::vector<std::string>{}));
  return new_transceiver(track.kind, direction, std::move(sender));
}

// Attaches the track to the first transceiver of its kind that is not stopped and has no sender,
// else appends a sendrecv one. Building the sender first means an unsupported codec fails before
// any transceiver is changed.
Result<size_t> MediaCore::add_track(TrackLocalInfo track) {
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  TRY_ASSIGN(sender, new_sender(track, {}, {}));
  for (size_t i = 0; i < transceivers_.size(); ++i) {
    auto& t = transceivers_[i];
    if (t.stopped || t.kind != track.kind || t.has_sender()) continue;
    // Preferences already on the transceiver win over the codecs the track asked for; only an
    // empty list takes over the track's codecs.
    if (t.codec_preferences.empty()) {
      t.codec_preferences = sender.codecs;
    } else {
      sender.codecs = t.codec_preferences;
    }
    // Replaces the whole sender, including the SSRC that new_transceiver gave a transceiver
    // without one. The sender is moved from here, so the loop must return in this same pass.
    t.sender = std::move(sender);
    t.direction = make(true, has_receive(t.direction));
    negotiation_requested_ = true;
    return i;
  }
  return new_transceiver(track.kind, D::kSendrecv, std::move(sender));
}

// Takes the chosen sides off the interceptor chain. The bound flag is cleared even when there is
// no chain or nothing was negotiated, so a second call does not unbind again.
void MediaCore::withdraw_streams(RTCRtpTransceiver& t, bool sender, bool receiver) {
  if (sender && t.sender.bound) {
    if (chain_ && !t.negotiated.empty()) chain_->unbind_local_stream(stream_of(t, t.sender.ssrc));
    t.sender.bound = false;
  }
  if (sender) t.sender.ever_sent = false;
  if (receiver && t.receiver.bound) {
    if (chain_ && !t.negotiated.empty() && t.receiver.ssrc)
      chain_->unbind_remote_stream(stream_of(t, *t.receiver.ssrc));
    t.receiver.bound = false;
  }
}

// Checks the index itself rather than through sender_check, so removing a track twice succeeds:
// the second call finds no sender and returns without asking for negotiation.
Result<void> MediaCore::remove_track(size_t sender) {
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  if (sender >= transceivers_.size()) return fail(ErrorKind::kNotFound, "RTPSender not existed");
  auto& t = transceivers_[sender];
  // sendrecv becomes recvonly; sendonly, inactive and unspecified become inactive.
  t.direction = make(false, has_receive(t.direction));
  if (!t.has_sender()) return {};
  // Runs while the sender is still whole. The SSRC, the encodings and the transceiver's codec
  // preferences are kept, and a later add_track that reuses this transceiver takes its codecs from
  // those preferences.
  withdraw_streams(t, true, false);
  negotiation_requested_ = true;
  t.sender.track.reset();
  t.sender.stream_ids.clear();
  t.sender.codecs.clear();
  return {};
}

// Swaps the track under a live sender: SSRC, encodings and codecs stay as they are and no
// negotiation is asked for, which is why the kind has to match.
Result<void> MediaCore::replace_track(size_t sender, TrackLocalInfo track) {
  TQ_TRY(sender_check(sender));
  auto& t = transceivers_[sender];
  if (track.kind != t.kind)
    return fail(ErrorKind::kInvalidParameter, "new track must be of the same kind as previous");
  // Reads the stream id before the track is moved on the next line.
  t.sender.stream_ids = {track.stream_id};
  t.sender.track = std::move(track);
  return {};
}

// All codecs are checked before the list is stored, so one unknown entry leaves the old
// preferences in place. An empty list passes the loop and clears them, which sends sender_codecs
// on to its next source.
Result<void> MediaCore::set_codec_preferences(size_t transceiver,
                                              std::vector<RTCRtpCodecParameters> codecs) {
  if (transceiver >= transceivers_.size())
    return fail(ErrorKind::kNotFound, "RTPTransceiver not existed");
  const auto& known = engine_.codecs(transceivers_[transceiver].kind);
  for (const auto& c : codecs) {
    if (std::none_of(known.begin(), known.end(),
                     [&](const auto& k) { return same_codec(k.capability, c.capability); }))
      return fail(ErrorKind::kInvalidParameter, "unsupported codec type by this transceiver");
  }
  transceivers_[transceiver].codec_preferences = std::move(codecs);
  return {};
}

Result<void> MediaCore::set_direction(size_t transceiver, D direction) {
  if (transceiver >= transceivers_.size())
    return fail(ErrorKind::kNotFound, "RTPTransceiver not existed");
  auto& t = transceivers_[transceiver];
  // Setting the same direction again must not trigger another round of negotiation.
  if (t.direction == direction) return {};
  tq::base::logger("rtc::peer")
      ->trace("Changing direction of transceiver from {} to {}", media::to_string(t.direction),
              media::to_string(direction));
  t.direction = direction;
  negotiation_requested_ = true;
  return {};
}

Result<void> MediaCore::stop_transceiver(size_t transceiver) {
  if (transceiver >= transceivers_.size())
    return fail(ErrorKind::kNotFound, "RTPTransceiver not existed");
  auto& t = transceivers_[transceiver];
  if (t.stopped) return {};
  // The sender stays: setting a sending direction again makes it usable (W3C stop keeps it).
  t.stopped = true;
  // Both sides come off the chain before the directions are overwritten. With the direction then
  // inactive, sender_check and receiver_check refuse this index, and add_track passes over it
  // because of the stopped flag.
  withdraw_streams(t, t.has_sender(), true);
  t.direction = D::kInactive;
  t.current_direction = D::kInactive;
  return {};
}

// The first non-empty list wins: negotiated, then preferences, then the sender's own, then all the
// engine knows. While a negotiated list exists, new preferences therefore do not show up here.
std::vector<RTCRtpCodecParameters> MediaCore::sender_codecs(const RTCRtpTransceiver& t) const {
  if (!t.negotiated.empty()) return t.negotiated;
  if (!t.codec_preferences.empty()) return t.codec_preferences;
  if (!t.sender.codecs.empty()) return t.sender.codecs;
  return engine_.codecs(t.kind);
}

// Returns a copy: editing it has no effect until it is handed to set_parameters. The transaction
// id is drawn anew on each call.
Result<RTCRtpSendParameters> MediaCore::get_parameters(size_t sender) const {
  TRY_ASSIGN(t, sender_check(sender));
  RTCRtpSendParameters p;
  p.encodings = t->sender.encodings;
  p.codecs = sender_codecs(*t);
  p.header_extensions = engine_.header_extensions(t->kind, D::kSendonly);
  p.rtcp = {cname_, true};
  p.transaction_id = std::to_string(tq::base::random_u64());
  return p;
}

// The number of encodings and their rids, in order, are fixed once the sender exists. All checks
// come before the first write, so a refused call changes nothing.
Result<void> MediaCore::set_parameters(size_t sender, const RTCRtpSendParameters& parameters) {
  TQ_TRY(sender_check(sender));
  auto& t = transceivers_[sender];
  auto& encodings = t.sender.encodings;
  if (parameters.encodings.size() != encodings.size())
    return fail(ErrorKind::kInvalidParameter, "Invalid modification error");
  for (size_t i = 0; i < encodings.size(); ++i)
    if (parameters.encodings[i].rid != encodings[i].rid)
      return fail(ErrorKind::kInvalidParameter, "Invalid modification error");
  // Checked for video only; an unset factor or exactly 1.0 passes, while 0.5, which would enlarge
  // the picture, is refused.
  if (t.kind == RtpCodecKind::kVideo)
    for (const auto& e : parameters.encodings)
      if (e.scale_resolution_down_by && *e.scale_resolution_down_by < 1.0)
        return fail(ErrorKind::kInvalidParameter, "scaleResolutionDownBy must be >= 1.0");
  // The stream keeps the SSRC it was bound with; the rest of each encoding is replaced.
  for (size_t i = 0; i < encodings.size(); ++i) {
    // Saved first because the next line overwrites the whole encoding; a caller who left the SSRC
    // unset gets the old one back.
    const auto ssrc = encodings[i].ssrc;
    encodings[i] = parameters.encodings[i];
    if (!encodings[i].ssrc) encodings[i].ssrc = ssrc;
  }
  return {};
}

Result<void> MediaCore::set_streams(size_t sender, std::vector<std::string> streams) {
  TQ_TRY(sender_check(sender));
  auto& s = transceivers_[sender].sender;
  // sender_check has passed, so the sender has a track whose stream id can be read.
  if (streams.empty()) streams.push_back(s.track->stream_id);
  s.stream_ids = std::move(streams);
  return {};
}

// Picks codecs in the order sender_codecs does, but leaves out the sender's own list, which says
// nothing about receiving.
Result<RTCRtpReceiveParameters> MediaCore::get_receive_parameters(size_t receiver) const {
  TRY_ASSIGN(t, receiver_check(receiver));
  RTCRtpReceiveParameters p;
  p.header_extensions = engine_.header_extensions(t->kind, D::kRecvonly);
  p.codecs = !t->negotiated.empty()          ? t->negotiated
             : !t->codec_preferences.empty() ? t->codec_preferences
                                             : engine_.codecs(t->kind);
  p.rtcp = {cname_, true};
  return p;
}

// The given kind filters codecs by MIME prefix, while the header extensions follow the
// transceiver's own kind.
Result<std::optional<media::RTCRtpCapabilities>> MediaCore::get_capabilities(size_t transceiver,
                                                                             RtpCodecKind kind,
                                                                             bool sender) const {
  TRY_ASSIGN(t, sender ? sender_check(transceiver) : receiver_check(transceiver));
  // Success without a value, not an error. It comes after the check, so a bad index is still
  // reported first.
  if (kind == RtpCodecKind::kUnspecified) return std::optional<media::RTCRtpCapabilities>{};
  std::vector<RTCRtpCodecParameters> codecs;
  if (sender) {
    codecs = sender_codecs(*t);
  } else {
    TRY_ASSIGN(p, get_receive_parameters(transceiver));
    codecs = std::move(p.codecs);
  }
  media::RTCRtpCapabilities caps;
  for (const auto& c : codecs)
    if (names_kind(c.capability.mime_type, kind)) caps.codecs.push_back(c.capability);
  for (const auto& e : engine_.header_extensions(t->kind, sender ? D::kSendonly : D::kRecvonly))
    caps.header_extensions.push_back({e.uri});
  return std::optional<media::RTCRtpCapabilities>(std::move(caps));
}

Result<std::vector<RTCRtpContributingSource>> MediaCore::contributing_sources(
    size_t receiver) const {
  TRY_ASSIGN(t, receiver_check(receiver));
  return t->receiver.contributing_sources;
}

Result<std::vector<RTCRtpSynchronizationSource>> MediaCore::synchronization_sources(
    size_t receiver) const {
  TRY_ASSIGN(t, receiver_check(receiver));
  return t->receiver.synchronization_sources;
}

// Keeps one entry per source and overwrites it with the latest arrival time and RTP timestamp. If
// one packet lists CSRCs 7 and 9 and the next only 7, the entry for 9 stays with its old time;
// nothing is dropped here.
void MediaCore::note_sources(RTCRtpReceiver& r, Instant now, const rtp::Header& header) {
  const double ts = std::chrono::duration<double>(now.time_since_epoch()).count();
  auto note = [&](std::vector<RTCRtpContributingSource>& list, uint32_t source) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& s) { return s.source == source; });
    // insert returns the iterator to the new element; the old one may be invalid once the vector
    // has grown.
    if (it == list.end()) it = list.insert(list.end(), RTCRtpContributingSource{});
    *it = {ts, source, header.timestamp};
  };
  note(r.synchronization_sources, header.ssrc.value());
  for (auto csrc : header.csrc) note(r.contributing_sources, csrc);
}

}  // namespace rtc::peer
