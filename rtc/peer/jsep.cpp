// Offer and answer (JSEP, RFC 8829): descriptions built and applied, the signaling state
// machine, the pending and current descriptions.

#include <algorithm>

#include "rtc/peer/peer_connection.hpp"
#include "tq-base/log.hpp"

namespace rtc {
namespace {

// A section we do not take up: port 0, its mid kept so the two sides stay aligned.
sdp::MediaDescription rejected(const sdp::MediaDescription& remote) {
  // The remote's formats are copied because an m-line needs at least one. No ICE or DTLS
  // attributes are added, since no transport will serve the section.
  sdp::MediaDescription m;
  m.media = remote.media;
  m.port = 0;
  m.protocol = remote.protocol;
  m.formats = remote.formats;
  m.connection = sdp::Connection{};
  if (auto mid = remote.mid()) m.add("mid", *mid);
  m.add("inactive");
  return m;
}

// The pointer refers into the stored description and dies when that is replaced. Null stands both
// for no description and for one without a parsed form.
const sdp::SessionDescription* parsed_of(const std::optional<RTCSessionDescription>& d) {
  return d && d->parsed ? &*d->parsed : nullptr;
}

}  // namespace

// Reads the ICE agent's parameters at the time of the call, so an ICE restart has to come before
// the description is built.
void RTCPeerConnection::add_common_attributes(sdp::MediaDescription& m, sdp::Setup setup) const {
  m.connection = sdp::Connection{};
  const auto& params = ice_.local_parameters();
  m.add("ice-ufrag", params.username_fragment);
  m.add("ice-pwd", params.password);
  m.add("ice-options", "trickle");
  m.add("fingerprint", certificate_.fingerprint().to_sdp());
  m.add("setup", std::string(sdp::to_string(setup)));
}

sdp::MediaDescription RTCPeerConnection::data_media(const std::string& mid,
                                                    sdp::Setup setup) const {
  sdp::MediaDescription m;
  m.media = "application";
  // Any nonzero port marks the section as in use; the data checks in this code treat port 0 as
  // rejected. The real addresses travel as candidates.
  m.port = 9;
  m.protocol = "UDP/DTLS/SCTP";
  m.formats = {"webrtc-datachannel"};
  add_common_attributes(m, setup);
  m.add("mid", mid);
  m.add("sctp-port", "5000");
  m.add("max-message-size", std::to_string(settings_.max_message_size));
  return m;
}

// Building an offer changes the connection: the session version rises, transceivers receive mids
// and data_mid_ may be set. Two calls in a row therefore give texts with different versions.
sdp::SessionDescription RTCPeerConnection::build_offer() {
  sdp::SessionDescription sd;
  sd.origin.session_id = session_id_;
  sd.origin.session_version = ++session_version_;
  sd.origin.unicast_address = "127.0.0.1";

  // Later offers keep the sections negotiated so far, in their order.
  const sdp::SessionDescription* negotiated = parsed_of(current_remote_);
  // Only a completed exchange fixes the section order. Before that, the offer is put together from
  // the transceivers and channels alone.
  if (negotiated) {
    for (const auto& m : negotiated->media) {
      if (m.mid() && data_mid_ && *m.mid() == *data_mid_ && m.port != 0) {
        sd.media.push_back(data_media(*data_mid_, sdp::Setup::kActPass));
      } else if (auto* t = m.mid() ? transceiver_by_mid(*m.mid()) : nullptr) {
        add_media_section(sd, *t, sdp::Setup::kActPass, nullptr);
      } else {
        // A section that matches neither our data mid nor a transceiver still takes its place,
        // since dropping it would shift the index of every later section.
        sd.media.push_back(rejected(m));
      }
    }
  }
  // Transceivers not yet in a section, in the order they were added, each with a new mid.
  for (auto& t : media_.transceivers()) {
    if (t.stopped) continue;
    // A mid alone does not prove the transceiver is in this offer: an earlier unanswered offer may
    // have assigned it. Such a transceiver is added again under the same mid.
    const bool present = t.mid && std::any_of(sd.media.begin(), sd.media.end(),
                                              [&](const auto& m) { return m.mid() == t.mid; });
    if (present) continue;
    // Stored before the next iteration, because next_mid counts the transceivers' mids; otherwise
    // two new transceivers would receive the same one.
    if (!t.mid) t.mid = next_mid();
    add_media_section(sd, t, sdp::Setup::kActPass, nullptr);
  }
  const bool has_data = std::any_of(sd.media.begin(), sd.media.end(), [](const auto& m) {
    return m.media == "application" && m.port != 0;
  });
  // A data section is offered only once a channel exists.
  if (!has_data && !data_.ids().empty()) {
    // A first data section comes last; its mid is the number of sections before it, or the
    // next number above every numeric mid seen.
    if (!data_mid_ || negotiated) {
      // next_mid counts the negotiated sections' mids too.
      data_mid_ = negotiated ? next_mid() : std::to_string(sd.media.size());
    }
    sd.media.push_back(data_media(*data_mid_, sdp::Setup::kActPass));
  }
  sdp::Group bundle{"BUNDLE", {}};
  // Rejected sections stay out of the bundle, as they have no transport to share.
  for (const auto& m : sd.media)
    if (m.port != 0 && m.mid()) bundle.mids.push_back(*m.mid());
  if (!bundle.mids.empty()) sd.add("group", sdp::to_value(bundle));
  sd.add("msid-semantic", " WMS *");
  return sd;
}

Result<sdp::SessionDescription> RTCPeerConnection::build_answer(
    const sdp::SessionDescription& remote) {
  // An offer that fixes its own role gets the opposite one. Otherwise the configured role decides,
  // then an ice-lite offerer makes us passive, and the default is active. So an actpass offer with
  // no setting from a full ICE peer is answered with active.
  sdp::Setup setup = sdp::Setup::kActive;
  auto remote_setup = peer::first_setup(remote);
  if (remote_setup == sdp::Setup::kActive) {
    setup = sdp::Setup::kPassive;
  } else if (remote_setup == sdp::Setup::kPassive) {
    setup = sdp::Setup::kActive;
  } else if (settings_.answering_dtls_role) {
    setup = *settings_.answering_dtls_role == dtls::DtlsRole::kClient ? sdp::Setup::kActive
                                                                      : sdp::Setup::kPassive;
  } else if (remote.has("ice-lite")) {
    setup = sdp::Setup::kPassive;
  }

  sdp::SessionDescription sd;
  sd.origin.session_id = session_id_;
  sd.origin.session_version = ++session_version_;
  sd.origin.unicast_address = "127.0.0.1";
  std::vector<std::string> offered_bundle;
  // With several BUNDLE groups in the offer, the last one is used.
  for (const auto& g : sdp::groups(remote))
    if (g.semantics == "BUNDLE") offered_bundle = g.mids;
  sdp::Group bundle{"BUNDLE", {}};
  bool data_taken = false;
  // Walks the offer's sections in order so that the answer lines up with them by index. A section
  // that cannot be taken up is answered with a rejected one instead of being skipped.
  for (const auto& m : remote.media) {
    auto mid = m.mid().value_or("");
    // Only the first usable SCTP section is taken; a second application section falls through to
    // the rejection below.
    if (m.media == "application" && m.port != 0 && !data_taken &&
        m.protocol.find("SCTP") != std::string::npos) {
      data_taken = true;
      // Remembered so that later offers recognise this section by its mid.
      data_mid_ = mid;
      sd.media.push_back(data_media(mid, setup));
      // The answer's bundle may name only mids the offer bundled. An offer without a group puts no
      // such limit on it.
      if (offered_bundle.empty() ||
          std::find(offered_bundle.begin(), offered_bundle.end(), mid) != offered_bundle.end())
        bundle.mids.push_back(mid);
    } else if (auto* t = transceiver_by_mid(mid);
               t != nullptr && m.port != 0 && (m.media == "audio" || m.media == "video")) {
      add_media_section(sd, *t, setup, &m);
      // The media core may have written the section with port 0, so its port is read back before
      // the mid joins the bundle.
      if (sd.media.back().port != 0 &&
          (offered_bundle.empty() ||
           std::find(offered_bundle.begin(), offered_bundle.end(), mid) != offered_bundle.end()))
        bundle.mids.push_back(mid);
    } else {
      sd.media.push_back(rejected(m));
    }
  }
  if (!bundle.mids.empty()) sd.add("group", sdp::to_value(bundle));
  sd.add("msid-semantic", " WMS *");
  return sd;
}

Result<RTCSessionDescription> RTCPeerConnection::create_offer(
    const std::optional<RTCOfferOptions>& options, Instant now) {
  note_now(now);
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  // A restart asked for earlier is used up by this offer, whichever of the two sources asked for
  // it.
  const bool restart = (options && options->ice_restart) || ice_restart_requested_;
  ice_restart_requested_ = false;
  // Comes before build_offer, which writes the agent's local parameters into each section it takes
  // up.
  if (restart) ice_.restart(ice::generate_parameters());
  auto sd = build_offer();
  RTCSessionDescription desc{sd, sd.marshal(), RTCSdpType::kOffer};
  // Kept for set_local_description, which falls back to it when called with an offer whose text is
  // empty.
  last_offer_ = desc.sdp;
  return desc;
}

Result<RTCSessionDescription> RTCPeerConnection::create_answer(
    const std::optional<RTCAnswerOptions>&, Instant now) {
  note_now(now);
  // A pending offer is the one to answer; the current description belongs to the exchange before
  // it.
  const auto& remote = pending_remote_ ? pending_remote_ : current_remote_;
  if (!remote) return fail(ErrorKind::kInvalidState, "remote description is not set");
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  if (signaling_ != RTCSignalingState::kHaveRemoteOffer &&
      signaling_ != RTCSignalingState::kHaveLocalPranswer)
    return fail(ErrorKind::kInvalidState, "operation can not be run in current signaling state");
  // The parsed form is present here: set_remote_description fills it in before storing, and a
  // rollback stores nothing.
  auto sd = build_answer(*remote->parsed);
  if (!sd) return tq::Unexpected(std::move(sd).error());
  RTCSessionDescription desc{*sd, sd->marshal(), RTCSdpType::kAnswer};
  last_answer_ = desc.sdp;
  return desc;
}

// Computes the transition without making it, so callers can refuse a description before changing
// anything. local tells which side the description comes from and swaps the states accordingly.
Result<RTCSignalingState> RTCPeerConnection::next_signaling_state(bool local,
                                                                  RTCSdpType type) const {
  using S = RTCSignalingState;
  const S s = signaling_;
  switch (type) {
    case RTCSdpType::kOffer:
      // A repeated offer from the same side is allowed and keeps the state. An offer from the
      // other side is refused: a remote offer in have-local-offer fails.
      if (s == S::kStable || s == (local ? S::kHaveLocalOffer : S::kHaveRemoteOffer))
        return local ? S::kHaveLocalOffer : S::kHaveRemoteOffer;
      break;
    case RTCSdpType::kPranswer:
      if (s == (local ? S::kHaveRemoteOffer : S::kHaveLocalOffer) ||
          s == (local ? S::kHaveLocalPranswer : S::kHaveRemotePranswer))
        return local ? S::kHaveLocalPranswer : S::kHaveRemotePranswer;
      break;
    case RTCSdpType::kAnswer:
      // An answer closes the other side's offer, directly or after provisional answers: a local
      // answer in have-remote-offer leads to stable.
      if (s == (local ? S::kHaveRemoteOffer : S::kHaveLocalOffer) ||
          s == (local ? S::kHaveLocalPranswer : S::kHaveRemotePranswer))
        return S::kStable;
      break;
    case RTCSdpType::kRollback:
      if (s == (local ? S::kHaveLocalOffer : S::kHaveRemoteOffer) ||
          s == (local ? S::kHaveRemotePranswer : S::kHaveLocalPranswer))
        return S::kStable;
      break;
    case RTCSdpType::kUnspecified:
      break;
  }
  return fail(ErrorKind::kInvalidState,
              "invalid signaling state transition from " + std::string(to_string(s)) + " with " +
                  (local ? "local " : "remote ") + std::string(to_string(type)));
}

void RTCPeerConnection::set_signaling(RTCSignalingState state) {
  // Applying a second offer in the same state raises no event, since nothing changed for the
  // application.
  if (state == signaling_) return;
  signaling_ = state;
  events_.push_back(event::SignalingStateChange{state});
}

// Files the description under its own side's slots. An answer also settles the opposite side: a
// remote answer becomes current_remote_, and the pending local offer moves to current_local_.
void RTCPeerConnection::store_description(bool local, RTCSessionDescription desc) {
  auto& cur_mine = local ? current_local_ : current_remote_;
  auto& pend_mine = local ? pending_local_ : pending_remote_;
  auto& cur_other = local ? current_remote_ : current_local_;
  auto& pend_other = local ? pending_remote_ : pending_local_;
  switch (desc.sdp_type) {
    case RTCSdpType::kOffer:
    case RTCSdpType::kPranswer:
      // A provisional answer stays pending too, so the other side's offer remains in its own
      // pending slot until the final answer.
      pend_mine = std::move(desc);
      break;
    case RTCSdpType::kAnswer:
      cur_mine = std::move(desc);
      if (pend_other) cur_other = std::move(pend_other);
      // Needed after the move: a moved-from optional still holds a value, so without the reset an
      // emptied description would count as pending.
      pend_other.reset();
      pend_mine.reset();
      break;
    case RTCSdpType::kRollback:
      // Only the pending slot is dropped; the current description from the last completed exchange
      // stays.
      pend_mine.reset();
      break;
    case RTCSdpType::kUnspecified:
      break;
  }
}

Result<void> RTCPeerConnection::set_local_description(RTCSessionDescription desc, Instant now) {
  note_now(now);
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  if (desc.sdp.empty()) {
    switch (desc.sdp_type) {
      case RTCSdpType::kOffer:
        // An empty text means "apply what was last created", taken from create_offer here and from
        // create_answer below.
        desc.sdp = last_offer_;
        break;
      case RTCSdpType::kPranswer:
      case RTCSdpType::kAnswer:
        desc.sdp = last_answer_;
        break;
      case RTCSdpType::kRollback:
        break;
      case RTCSdpType::kUnspecified:
        return fail(ErrorKind::kInvalidParameter,
                    "invalid SDP type supplied to SetLocalDescription()");
    }
    // A parsed form supplied next to an empty text would not belong to the text just filled in.
    desc.parsed.reset();
  }
  // Decided before parsing or applying, so a description in the wrong state does not reach the
  // media core or the stored slots.
  auto next = next_signaling_state(true, desc.sdp_type);
  if (!next) return tq::Unexpected(std::move(next).error());
  if (desc.sdp_type != RTCSdpType::kRollback) {
    // Parsed again even if the caller supplied a parsed form, so that what is applied is what the
    // text says.
    auto parsed = sdp::parse_sdp(desc.sdp);
    if (!parsed) return tq::Unexpected(std::move(parsed).error());
    desc.parsed = std::move(*parsed);
    if (desc.sdp_type == RTCSdpType::kAnswer || desc.sdp_type == RTCSdpType::kPranswer) {
      for (const auto& m : desc.parsed->media) {
        if (m.mid().value_or("").empty())
          return fail(ErrorKind::kInvalidSdp,
                      "localDescription contained media section without mid value");
        // Our own answer can only name transceivers we have. Data sections and rejected ones have
        // no transceiver behind them and are exempt.
        if (m.media != "application" && m.port != 0 && !transceiver_by_mid(*m.mid()))
          return fail(ErrorKind::kInvalidSdp, "cannot find transceiver with mid");
      }
    }
  }
  // Has to precede store_description, which moves desc away.
  if (desc.parsed) apply_local_media(*desc.parsed, desc.sdp_type);
  store_description(true, std::move(desc));
  set_signaling(*next);
  if (*next == RTCSignalingState::kStable && signaling_ == RTCSignalingState::kStable)
    negotiation_needed_ = false;
  ice_.start_gathering();
  start_transports(now);
  pump(now);
  return {};
}

Result<void> RTCPeerConnection::set_remote_description(RTCSessionDescription desc, Instant now) {
  note_now(now);
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  auto next = next_signaling_state(false, desc.sdp_type);
  if (!next) return tq::Unexpected(std::move(next).error());
  // A rollback carries nothing to apply, so it returns before the ICE, media and transport steps.
  if (desc.sdp_type == RTCSdpType::kRollback) {
    store_description(false, std::move(desc));
    remote_trickle_.reset();
    set_signaling(*next);
    return {};
  }
  if (!desc.parsed) {
    auto parsed = sdp::parse_sdp(desc.sdp);
    if (!parsed) return tq::Unexpected(std::move(parsed).error());
    desc.parsed = std::move(*parsed);
  }
  // Refers into desc, so every use of sd has to come before desc is moved into store_description.
  const sdp::SessionDescription& sd = *desc.parsed;
  for (const auto& m : sd.media) {
    if (m.mid().value_or("").empty())
      return fail(ErrorKind::kInvalidSdp,
                  "remoteDescription contained media section without mid value");
    // Only an answer must match existing transceivers; an offer may introduce sections we have
    // none for. A section without a direction attribute is not checked.
    if (desc.sdp_type == RTCSdpType::kAnswer && m.media != "application" && m.port != 0 &&
        sdp::direction(m) && !transceiver_by_mid(*m.mid()))
      return fail(ErrorKind::kInvalidSdp, "cannot find transceiver with mid");
  }
  // Checked before the ICE agent is touched, so a description without usable credentials leaves
  // the agent as it was.
  auto credentials = sdp::remote_ice_credentials(sd);
  if (!credentials) return tq::Unexpected(std::move(credentials).error());

  remote_trickle_ = sdp::has_ice_option(sd, "trickle");
  const auto previous = ice_.remote_parameters();
  // A first description does not count as changed; it is handled by the !previous test below.
  const bool changed = previous && (previous->username_fragment != credentials->ufrag ||
                                    previous->password != credentials->pwd);
  // New credentials mean the remote side restarted ICE, and our side has to follow with fresh
  // ones. In an answer they reply to our own offer, which already carried our parameters.
  if (changed && desc.sdp_type != RTCSdpType::kAnswer) ice_.restart(ice::generate_parameters());
  const bool remote_lite = sd.has("ice-lite");
  if (desc.sdp_type == RTCSdpType::kOffer) ice_.set_role(remote_lite);
  // A renegotiation with the same credentials skips this, so the agent is not given the same
  // parameters again.
  if (!previous || changed) {
    TQ_TRY(ice_.set_remote_parameters(
        ice::RTCIceParameters{credentials->ufrag, credentials->pwd, remote_lite}, now));
  }
  if (desc.sdp_type == RTCSdpType::kOffer) {
    // Takes over the offerer's mid for the data section, so that build_offer can match it later.
    if (const auto* data = peer::data_section(sd)) data_mid_ = data->mid();
  }
  if (const auto* data = peer::data_section(sd)) {
    remote_sctp_port_ = sdp::sctp_port(*data).value_or(5000);
  }
  bool end = false;
  for (const auto& m : sd.media) {
    // Candidates of a rejected section are ignored, as no transport will use them.
    if (m.port == 0) continue;
    for (auto& c : sdp::candidates(m)) {
      // A refused candidate is only logged; the others may still connect, so the description is
      // not failed for it.
      auto added = ice_.add_remote_candidate(std::move(c), now);
      if (!added)
        tq::base::logger("rtc::peer")->debug("Remote candidate refused: {}", added.error().message);
    }
    end = end || sdp::end_of_candidates(m);
  }
  // Given after all sections are read, because the marker in one section may come before
  // candidates in another.
  if (end) ice_.add_remote_end_of_candidates();

  // The last use of sd; the next line moves the description it refers to.
  apply_remote_media(sd, desc.sdp_type);
  store_description(false, std::move(desc));
  set_signaling(*next);
  start_transports(now);
  pump(now);
  return {};
}

// Works on a copy, so the stored text stays as it was applied and each call shows the candidates
// gathered up to then.
std::optional<RTCSessionDescription> RTCPeerConnection::render(
    const std::optional<RTCSessionDescription>& d) const {
  if (!d) return std::nullopt;
  RTCSessionDescription out = *d;
  out.sdp = peer::render_candidates(d->sdp, ice_.local_candidates(),
                                    ice_.gathering_state() == ice::RTCIceGatheringState::kComplete);
  // The text gained lines, so it is parsed again to keep both forms in step. With no change the
  // copied parsed form already fits.
  if (out.sdp != d->sdp) {
    auto parsed = sdp::parse_sdp(out.sdp);
    if (parsed) out.parsed = std::move(*parsed);
  }
  return out;
}

std::optional<RTCSessionDescription> RTCPeerConnection::local_description() const {
  // While an exchange is open the pending description wins; otherwise the last settled one is
  // returned.
  return render(pending_local_ ? pending_local_ : current_local_);
}
std::optional<RTCSessionDescription> RTCPeerConnection::current_local_description() const {
  return render(current_local_);
}
std::optional<RTCSessionDescription> RTCPeerConnection::pending_local_description() const {
  return render(pending_local_);
}
std::optional<RTCSessionDescription> RTCPeerConnection::remote_description() const {
  // Returned as stored: only local descriptions get gathered candidates rendered in.
  return pending_remote_ ? pending_remote_ : current_remote_;
}
std::optional<RTCSessionDescription> RTCPeerConnection::current_remote_description() const {
  return current_remote_;
}
std::optional<RTCSessionDescription> RTCPeerConnection::pending_remote_description() const {
  return pending_remote_;
}

}  // namespace rtc
