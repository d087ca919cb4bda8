/*
 * Sets up a connection and carries its candidate, configuration, data channel, close and
 * statistics calls. Calls that take a time and change state first pass it to note_now, then check
 * their arguments and hand the work to ice_ or data_. Where that work can produce packets or
 * events, pump follows, but only after success: an error returns before it. Events wait in events_
 * until poll_event takes them in order. get_stats only reads, joining the ICE, data and media
 * parts into one report.
 */
#include "rtc/peer/peer_connection.hpp"

#include "tq-base/log.hpp"
#include "tq-base/random.hpp"

namespace rtc {

// Everything that can fail happens here, since a constructor could not return an error: the ICE
// servers are validated, then the first configured certificate is taken or a new one generated.
Result<RTCPeerConnection> RTCPeerConnection::create(PeerConnectionSettings settings, Instant now) {
  TQ_TRY(validate_ice_servers(settings.configuration.ice_servers));
  std::optional<dtls::Certificate> certificate;
  if (!settings.configuration.certificates.empty()) {
    // Copied, not moved, so the configuration keeps its list. This has to happen before settings
    // is moved into the constructor.
    certificate = settings.configuration.certificates.front();
  } else {
    auto generated = dtls::Certificate::generate();
    if (!generated) return tq::Unexpected(std::move(generated).error());
    certificate = std::move(*generated);
  }
  RTCPeerConnection pc(std::move(settings), std::move(*certificate));
  pc.last_now_ = now;
  return pc;
}

// Members are initialized in the order the class declares them, so settings_ must stay declared
// ahead of ice_, data_ and media_, which read from it. The media engine and interceptors are moved
// out, so settings_ no longer holds them afterwards.
RTCPeerConnection::RTCPeerConnection(PeerConnectionSettings settings, dtls::Certificate certificate)
    : settings_(std::move(settings)),
      certificate_(std::move(certificate)),
      ice_(ice::generate_parameters(), true, settings_.ice),
      data_(settings_.data_channel_receive_buffer),
      media_(std::move(settings_.media_engine), std::move(settings_.interceptors),
             "tq-" + std::to_string(tq::base::random_u64())) {
  // RFC 8866 5.2: a session id of at most 63 bits keeps it a positive 64-bit number.
  session_id_ = tq::base::random_u64() >> 1;
}

std::optional<CoreEvent> RTCPeerConnection::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Taking nothing frees no room, so an empty result skips the pump.
std::vector<ChannelMessage> RTCPeerConnection::take_data_channel_messages(Instant now) {
  note_now(now);
  std::vector<ChannelMessage> out;
  while (auto m = data_.poll_message()) out.push_back(std::move(*m));
  // Room again: SCTP read on, and its window update waits in poll_transmit.
  if (!out.empty()) pump(now);
  return out;
}

// Needs a remote description, current or pending, even for the empty end marker, as the state
// check comes first.
Result<void> RTCPeerConnection::add_ice_candidate(const ice::RTCIceCandidateInit& init,
                                                  Instant now) {
  note_now(now);
  if (!current_remote_ && !pending_remote_)
    return fail(ErrorKind::kInvalidState, "remote description is not set");
  if (init.candidate.empty()) return {};
  std::string_view text = init.candidate;
  // Accepts the text with or without its attribute name: "candidate:1 1 udp ..." is cut by ten
  // characters to "1 1 udp ..." before parsing.
  if (text.size() >= 10 && text.substr(0, 10) == "candidate:") text.remove_prefix(10);
  auto candidate = ice::parse_candidate(text);
  if (!candidate) return tq::Unexpected(std::move(candidate).error());
  TQ_TRY(ice_.add_remote_candidate(std::move(*candidate), now));
  pump(now);
  return {};
}

Result<void> RTCPeerConnection::add_local_candidate(const ice::RTCIceCandidateInit& init,
                                                    Instant now) {
  note_now(now);
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  // The end of gathering also goes on to the pump below, just as a new candidate does.
  if (init.candidate.empty()) {
    ice_.add_local_end_of_candidates();
  } else {
    auto candidate = ice::parse_candidate(init.candidate);
    if (!candidate) return tq::Unexpected(std::move(candidate).error());
    // Replaces whatever the parser left in url, as the driver knows which server the candidate
    // came from.
    if (init.url) candidate->url = *init.url;
    TQ_TRY(ice_.add_local_candidate(std::move(*candidate), now));
  }
  pump(now);
  return {};
}

// Only records the address pair with the ICE agent; no pump follows.
void RTCPeerConnection::note_tcp_stream(const SocketAddress& local, const SocketAddress& peer,
                                        Instant now) {
  note_now(now);
  ice_.note_tcp_stream(local, peer);
}

// An empty peer identity, an empty certificate list and a pool size of 0 mean "leave as it is",
// whereas the bundle and mux policies must be repeated unchanged. The transport policy and server
// list are replaced on every accepted call, even by an empty list.
Result<void> RTCPeerConnection::set_configuration(RTCConfiguration configuration, Instant now) {
  note_now(now);
  auto& current = settings_.configuration;
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  if (!configuration.peer_identity.empty() && configuration.peer_identity != current.peer_identity)
    return fail(ErrorKind::kInvalidParameter, "peerIdentity cannot be modified");
  if (!configuration.certificates.empty() &&
      configuration.certificates.size() != current.certificates.size())
    return fail(ErrorKind::kInvalidParameter, "certificates cannot be modified");
  if (configuration.bundle_policy != current.bundle_policy)
    return fail(ErrorKind::kInvalidParameter, "bundle policy cannot be modified");
  if (configuration.rtcp_mux_policy != current.rtcp_mux_policy)
    return fail(ErrorKind::kInvalidParameter, "rtcp mux policy cannot be modified");
  // The pool size is open to change until a local description exists. With 2 in force, 5 is
  // accepted before that point and refused after it, while 0 keeps the 2 in either case.
  if (configuration.ice_candidate_pool_size != 0 &&
      configuration.ice_candidate_pool_size != current.ice_candidate_pool_size &&
      (current_local_ || pending_local_))
    return fail(ErrorKind::kInvalidParameter, "ice candidate pool size cannot be modified");
  // Every check before any change: a refused configuration leaves the current one whole.
  TQ_TRY(validate_ice_servers(configuration.ice_servers));
  if (!configuration.certificates.empty()) current.certificates = configuration.certificates;
  if (configuration.ice_candidate_pool_size != 0)
    current.ice_candidate_pool_size = configuration.ice_candidate_pool_size;
  current.ice_transport_policy = configuration.ice_transport_policy;
  current.ice_servers = std::move(configuration.ice_servers);
  return {};
}

Result<ChannelId> RTCPeerConnection::create_data_channel(std::string label,
                                                         const std::optional<DataChannelInit>& init,
                                                         Instant now) {
  note_now(now);
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  auto id = data_.create_channel(std::move(label), init);
  // A refused channel returns here, before any negotiation event is queued.
  if (!id) return id;
  // The first channel needs a data section, which only a new offer and answer bring.
  const bool negotiated_data =
      current_local_ && current_local_->parsed && peer::data_section(*current_local_->parsed);
  // The flag holds the event to one: a second channel created before negotiation finds it set and
  // queues nothing. Outside the stable state no event is raised here either.
  if (!negotiated_data && !negotiation_needed_ && signaling_ == RTCSignalingState::kStable) {
    negotiation_needed_ = true;
    events_.push_back(event::NegotiationNeeded{});
  }
  pump(now);
  return id;
}

Result<void> RTCPeerConnection::send(ChannelId id, std::span<const uint8_t> data, Instant now) {
  note_now(now);
  // The last argument marks the payload as binary; send_text passes true for the same call.
  TQ_TRY(data_.send(id, data, false));
  pump(now);
  return {};
}

Result<void> RTCPeerConnection::send_text(ChannelId id, std::string_view text, Instant now) {
  note_now(now);
  // The span views the caller's characters without copying them, so text must stay alive for the
  // length of this call.
  TQ_TRY(
      data_.send(id, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true));
  pump(now);
  return {};
}

Result<void> RTCPeerConnection::set_buffered_amount_low_threshold(ChannelId id, uint32_t value,
                                                                  Instant now) {
  note_now(now);
  TQ_TRY(data_.set_buffered_amount_low_threshold(id, value));
  pump(now);
  return {};
}

Result<void> RTCPeerConnection::set_buffered_amount_high_threshold(ChannelId id, uint32_t value,
                                                                   Instant now) {
  note_now(now);
  TQ_TRY(data_.set_buffered_amount_high_threshold(id, value));
  pump(now);
  return {};
}

Result<void> RTCPeerConnection::close_data_channel(ChannelId id, Instant now) {
  note_now(now);
  TQ_TRY(data_.close_channel(id));
  pump(now);
  return {};
}

Result<void> RTCPeerConnection::close(Instant now) {
  note_now(now);
  // A second close succeeds without doing anything, so the shutdown below runs once.
  if (closed_) return {};
  // The ABORT and close_notify still go out; the driver flushes them after this call.
  data_.close(now);
  // Collects what closing the data side produced before ICE is closed below.
  drain_data(now);
  media_.close();
  ice_.close();
  drain_ice(now);
  closed_ = true;
  signaling_ = RTCSignalingState::kClosed;
  update_state();
  return {};
}

namespace {

// The id is the position in the agent's list, for example "candidate-local-0", so it can be
// rebuilt from an index wherever another entry refers to the candidate.
std::string candidate_id(bool local, size_t index) {
  return std::string(local ? "candidate-local-" : "candidate-remote-") + std::to_string(index);
}

// Every protocol other than UDP is reported as "tcp".
CandidateStats candidate_stats(const ice::Candidate& c, bool local) {
  return CandidateStats{local,  c.address,  c.port, c.protocol == Protocol::kUdp ? "udp" : "tcp",
                        c.type, c.priority, c.url};
}

std::string_view ready_state_text(datachannel::ReadyState s) {
  switch (s) {
    case datachannel::ReadyState::kConnecting:
      return "connecting";
    case datachannel::ReadyState::kOpen:
      return "open";
    case datachannel::ReadyState::kClosing:
      return "closing";
    case datachannel::ReadyState::kClosed:
      return "closed";
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return "closed";
}

}  // namespace

// All entries carry the same timestamp, in seconds since the epoch of Instant's clock, so they can
// be compared as one snapshot.
StatsReport RTCPeerConnection::get_stats(Instant now) const {
  StatsReport report;
  const double ts = std::chrono::duration<double>(now.time_since_epoch()).count();
  const auto locals = ice_.local_candidates();
  const auto remotes = ice_.remote_candidates();
  for (size_t i = 0; i < locals.size(); ++i)
    report.entries.push_back({candidate_id(true, i), ts, candidate_stats(locals[i], true)});
  for (size_t i = 0; i < remotes.size(); ++i)
    report.entries.push_back({candidate_id(false, i), ts, candidate_stats(remotes[i], false)});
  // Stays empty while no pair is selected, and is copied into the transport entry at the end in
  // that form.
  std::string pair_id;
  if (auto pair = ice_.selected_pair()) {
    // Finds a candidate by address, port and protocol and returns its index, or the list's size if
    // there is no match. With two local candidates a miss gives "candidate-local-2", an id that no
    // entry in the report has.
    auto find = [](const std::vector<ice::Candidate>& list, const ice::Candidate& c) {
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i].address == c.address && list[i].port == c.port &&
            list[i].protocol == c.protocol)
          return i;
      return list.size();
    };
    const size_t l = find(locals, pair->local);
    const size_t r = find(remotes, pair->remote);
    CandidatePairStats ps;
    ps.local_candidate_id = candidate_id(true, l);
    ps.remote_candidate_id = candidate_id(false, r);
    ps.nominated = true;
    if (auto rtt = ice_.selected_rtt())
      ps.current_round_trip_time = std::chrono::duration<double>(*rtt).count();
    // Joins both ids, for example "candidate-pair-candidate-local-0-candidate-remote-1".
    pair_id = "candidate-pair-" + ps.local_candidate_id + "-" + ps.remote_candidate_id;
    report.entries.push_back({pair_id, ts, ps});
  }
  for (auto id : data_.ids()) {
    const auto* info = data_.find(id);
    if (info == nullptr) continue;
    // A channel with no stream number yet is reported with 0, which looks the same as a real
    // stream 0.
    DataChannelStats ds{info->label, info->protocol, info->stream.value_or(0),
                        std::string(ready_state_text(info->ready_state)), info->buffered_amount};
    report.entries.push_back({"data-channel-" + std::to_string(id), ts, ds});
  }
  media_.append_stats(report, ts);
  // Both tables are indexed by the enum's numeric value, so their order and length must follow the
  // enumerators; adding a state to either enum means adding its text at the same position.
  static constexpr const char* kDtls[] = {"new", "connecting", "connected", "closed", "failed"};
  static constexpr const char* kIce[] = {"unspecified", "new",          "checking", "connected",
                                         "completed",   "disconnected", "failed",   "closed"};
  TransportStats t;
  t.ice_state = kIce[static_cast<size_t>(ice_.connection_state())];
  // Until the DTLS transport exists there is no state to read, and "new" is reported.
  t.dtls_state = data_.dtls() ? kDtls[static_cast<size_t>(data_.dtls()->state())] : "new";
  t.selected_candidate_pair_id = pair_id;
  const auto drops = media_.drops();
  // Adds the packets refused by the connection itself to those refused by the media core: 3 and 2
  // give 5.
  t.packets_refused = refused_packets_ + drops.refused;
  t.srtp_authentication_failures = drops.authentication;
  t.srtp_replay_failures = drops.replay;
  t.media_packets_malformed = drops.malformed;
  report.entries.push_back({"transport", ts, t});
  return report;
}

}  // namespace rtc
