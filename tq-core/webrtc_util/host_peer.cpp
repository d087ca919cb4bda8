/*
 * Builds a host's peer connection, passes its events on, and judges the path it runs over.
 * build_peer_connection gets the codec, header extensions and interceptor factory from
 * prepare_media, then gives them to the builder together with the ICE servers and transport
 * options. Once the connection runs, HostPeerHandler turns callbacks into signaling messages and
 * queued session events, holding candidates back until offer_sent is called. probe_connection_path
 * collects the selected pair, the remote candidates and a statistics report, and leaves the
 * verdict to connection_path, which works on plain data and needs no live connection.
 */
#include "tq-core/webrtc_util/host_peer.hpp"

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cmath>
#include <limits>

#include "rtc/interceptor/nack.hpp"
#include "rtc/interceptor/reports.hpp"
#include "rtc/rtp/extensions.hpp"
#include "tq-core/media_feedback/feedback_interceptor.hpp"
#include "tq-core/webrtc_util/peer_config.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/peer_connection/transport/transport_handles.hpp"

namespace tq::core {

std::vector<std::unique_ptr<rtc::interceptor::Interceptor>> host_interceptors(
    std::shared_ptr<media_feedback::FeedbackStats> feedback, rtc::Instant now) {
  namespace ic = rtc::interceptor;
  // Order matters: the feedback interceptor must stay at the end, so a new one belongs before it.
  std::vector<std::unique_ptr<ic::Interceptor>> chain;
  chain.push_back(std::make_unique<ic::NackResponder>(1024));
  chain.push_back(std::make_unique<ic::NackGenerator>(512, std::chrono::milliseconds(100)));
  chain.push_back(std::make_unique<ic::ReceiverReportInterceptor>(std::chrono::seconds(1)));
  chain.push_back(std::make_unique<ic::SenderReportInterceptor>(
      ic::WallClockReference{now, std::chrono::system_clock::now()}, std::chrono::seconds(1)));
  // Last: next to the network, it sees every RTCP report as it arrives.
  chain.push_back(std::make_unique<media_feedback::FeedbackInterceptor>(std::move(feedback), now));
  return chain;
}

Result<PreparedMedia> prepare_media(std::shared_ptr<media_feedback::FeedbackStats> feedback,
                                    std::shared_ptr<webrtc::Runtime> runtime) {
  using rtc::media::RtpCodecKind;
  PreparedMedia media;
  if (auto ok = media.media_engine.register_codec(rtc_config_defaults(), RtpCodecKind::kVideo); !ok)
    return fail("Header extension registration failed: " + ok.error().message);
  // Registered in this order, abs-send-time before playout-delay; the first failure ends the
  // set-up.
  for (std::string_view uri : {rtc::rtp::kAbsSendTimeUri, rtc::rtp::kPlayoutDelayUri}) {
    auto ok =
        media.media_engine.register_header_extension({std::string(uri)}, RtpCodecKind::kVideo);
    if (!ok) return fail("Header extension registration failed: " + ok.error().message);
  }
  // The factory builds a new chain at each call and reads the runtime's clock then, not when the
  // media is prepared. The captured feedback pointer is copied into each chain, so chains from one
  // factory report into the same FeedbackStats.
  media.interceptors = [feedback = std::move(feedback), runtime = std::move(runtime)] {
    return std::make_unique<rtc::interceptor::Chain>(host_interceptors(feedback, runtime->now()));
  };
  return media;
}

webrtc::Task<Result<std::shared_ptr<webrtc::PeerConnection>>> build_peer_connection(
    std::vector<IceServer> servers, std::shared_ptr<webrtc::PeerConnectionEventHandler> handler,
    std::shared_ptr<media_feedback::FeedbackStats> feedback, PeerBuildOptions options) {
  // Settled once and used for both the interceptors and the builder, so report times and the
  // connection come from the same runtime.
  auto runtime = options.runtime ? options.runtime : webrtc::default_runtime();
  auto media = prepare_media(std::move(feedback), runtime);
  if (!media) co_return Unexpected(media.error());
  rtc::PeerConnectionSettings settings;
  settings.configuration.ice_servers = to_rtc_ice_servers(servers);
  settings.media_engine = std::move(media->media_engine);
  settings.interceptors = std::move(media->interceptors);
  webrtc::PeerConnectionBuilder builder;
  builder.with_stack_settings(std::move(settings))
      .with_udp_addrs({kAnyIpv4})
      .with_tcp_addrs({kAnyIpv4})
      .with_runtime(runtime)
      .with_data_channel_send_limit(kDataChannelSendLimit);
  // Handler, driver settings and reactor pool size are passed on only when given; otherwise the
  // builder keeps its own defaults.
  if (handler) builder.with_event_handler(std::move(handler));
  if (options.driver) builder.with_driver_settings(std::move(*options.driver));
  if (options.reactor_threads != 0) builder.with_reactor_pool_size(options.reactor_threads);
  auto built = co_await builder.build();
  if (!built) co_return fail("Failed to build peer connection: " + built.error().message);
  co_return std::move(*built);
}

webrtc::Task<void> HostPeerHandler::on_ice_candidate(rtc::RTCIceCandidate candidate) {
  if (!candidate.candidate) co_return;  // the end of gathering: no message for it
  rtc::ice::RTCIceCandidateInit init = candidate.to_json();
  if (init.candidate.empty()) co_return;
  msg::IceCandidate message{viewer_id_, std::move(init.candidate), init.sdp_mid,
                            init.sdp_mline_index};
  // The lock spans both the test and the send. Without it, offer_sent could run in between and
  // leave this candidate in held_ for good, or let it overtake the held ones.
  std::lock_guard lock(mutex_);
  if (!offer_sent_) {
    held_.push_back(std::move(message));
    co_return;
  }
  if (outbox_) outbox_->send(std::move(message));
}

// Sets the flag and flushes under one lock, so a candidate arriving meanwhile waits and goes out
// after the held ones. A second call finds held_ empty and sends nothing; without an outbox the
// held candidates are discarded.
void HostPeerHandler::offer_sent() {
  std::lock_guard lock(mutex_);
  offer_sent_ = true;
  if (outbox_)
    for (auto& message : held_) outbox_->send(std::move(message));
  held_.clear();
}

webrtc::Task<void> HostPeerHandler::on_connection_state_change(rtc::RTCPeerConnectionState state) {
  events_.push(peer_event::ConnectionState{state});
  co_return;
}

webrtc::Task<void> HostPeerHandler::on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) {
  // Refused once the session has gone: the handle is released here.
  events_.push(peer_event::DataChannel{std::move(channel)});
  co_return;
}

namespace {

// Compares parsed addresses so that two spellings of one IPv6 address match, such as "::1" and
// "0:0:0:0:0:0:0:1". If either text is not an IP address, for instance a host name, the texts must
// be identical.
bool same_address(const std::string& a, const std::string& b) {
  boost::system::error_code ea, eb;
  auto ia = boost::asio::ip::make_address(a, ea);
  auto ib = boost::asio::ip::make_address(b, eb);
  if (!ea && !eb) return ia == ib;
  return a == b;
}

std::string_view protocol_text(rtc::Protocol p) { return p == rtc::Protocol::kTcp ? "tcp" : "udp"; }

// The id of the report's first candidate entry that describes `c`.
std::optional<std::string> stats_id(const rtc::StatsReport& report, const rtc::ice::Candidate& c,
                                    bool local) {
  for (const auto& e : report.entries) {
    const auto* s = std::get_if<rtc::CandidateStats>(&e.stats);
    if (s && s->local == local && s->address == c.address && s->port == c.port &&
        s->protocol == protocol_text(c.protocol))
      return e.id;
  }
  return std::nullopt;
}

}  // namespace

// Round trip and relay use are judged separately: when the report lacks either candidate or their
// pair, rtt_ms stays empty, but relayed is still decided from the candidates themselves.
ConnectionPath connection_path(const rtc::ice::Candidate& local, const rtc::ice::Candidate& remote,
                               const std::vector<rtc::ice::Candidate>& remote_candidates,
                               const rtc::StatsReport& report) {
  using rtc::ice::CandidateType;
  ConnectionPath path;
  const auto local_id = stats_id(report, local, true);
  const auto remote_id = stats_id(report, remote, false);
  if (local_id && remote_id) {
    for (const auto& e : report.entries) {
      const auto* pair = std::get_if<rtc::CandidatePairStats>(&e.stats);
      // The report names a pair by its candidates' ids, which is why both ids had to be found
      // first.
      if (!pair || pair->local_candidate_id != *local_id || pair->remote_candidate_id != *remote_id)
        continue;
      // A round trip of 0 means no usable measurement here and leaves rtt_ms empty.
      if (pair->current_round_trip_time > 0) {
        // Seconds to whole milliseconds: 0.0236 becomes 24, while 0.0004 rounds to 0 and is raised
        // to 1 below.
        const double ms = std::round(pair->current_round_trip_time * 1000);
        // Capped before the cast, because converting a double beyond the range of uint32_t is
        // undefined behaviour.
        const double capped = std::min(ms, double(std::numeric_limits<std::uint32_t>::max()));
        path.rtt_ms = std::max<std::uint32_t>(static_cast<std::uint32_t>(capped), 1);
      }
      // The first matching pair settles it, even when it had no round trip to give.
      break;
    }
  }
  // One relayed end is enough, since the traffic then passes through that relay whatever the other
  // end is.
  if (local.type == CandidateType::kRelay || remote.type == CandidateType::kRelay) {
    path.relayed = true;
  } else if (remote.type == CandidateType::kPeerReflexive) {
    // The viewer's relay address, learned from its checks before its relay candidate came.
    for (const auto& c : remote_candidates)
      if (c.type == CandidateType::kRelay && c.port == remote.port &&
          same_address(c.address, remote.address))
        path.relayed = true;
  }
  return path;
}

// Reaches the ICE transport through SCTP's transport, so each step can come back empty and ends
// the probe with no result. Only the list of remote candidates is optional.
webrtc::Task<std::optional<ConnectionPath>> probe_connection_path(
    std::shared_ptr<webrtc::PeerConnection> pc) {
  auto sctp = co_await pc->sctp();
  if (!sctp || !*sctp) co_return std::nullopt;
  auto ice = (*sctp)->transport()->ice_transport();
  auto pair = co_await ice->get_selected_candidate_pair();
  if (!pair || !*pair || !(*pair)->local.candidate || !(*pair)->remote.candidate)
    co_return std::nullopt;
  // If the listing fails this stays empty, and a peer-reflexive remote then cannot be recognised
  // as a relay address.
  std::vector<rtc::ice::Candidate> remotes;
  if (auto listed = co_await ice->get_remote_candidates())
    for (auto& c : *listed)
      if (c.candidate) remotes.push_back(*c.candidate);
  auto report = co_await pc->get_stats(pc->inner()->runtime->now(), rtc::StatsSelector::none());
  co_return connection_path(*(*pair)->local.candidate, *(*pair)->remote.candidate, remotes, report);
}

}  // namespace tq::core
