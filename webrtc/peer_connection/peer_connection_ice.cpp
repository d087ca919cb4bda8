// Remote candidates, ICE restart and the configuration.
#include "rtc/ice/candidate.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"

namespace webrtc {

namespace {

// The candidate line without its "candidate:" prefix, parsed; nothing for the end marker or a
// line that does not parse.
std::optional<rtc::ice::Candidate> parse_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() >= 10 && text.substr(0, 10) == "candidate:") text.remove_prefix(10);
  auto parsed = rtc::ice::parse_candidate(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Task<rtc::Result<void>> PeerConnection::add_ice_candidate(rtc::ice::RTCIceCandidateInit init) {
  auto inner = inner_;
  {
    auto connection = co_await inner->connection->lock();
    // The stack checks for a remote description, takes the empty end marker, and skips an
    // active TCP candidate, which can only connect to us.
    auto added = connection->add_ice_candidate(init, inner->runtime->now());
    if (!added) co_return added;
  }
  auto candidate = parse_line(init.candidate);
  if (candidate && candidate->protocol == rtc::Protocol::kTcp &&
      candidate->tcp_type == rtc::ice::TcpType::kPassive) {
    DriverEvent connect = driver_event::RemoteIceTcpPassiveCandidate{std::move(*candidate)};
    auto unsent = co_await inner->driver_events.send(std::move(connect));
    if (unsent) co_return tq::Unexpected(send_error(*unsent));
  }
  co_return rtc::Result<void>{};
}

Task<rtc::Result<void>> PeerConnection::restart_ice() {
  auto inner = inner_;
  {
    auto connection = co_await inner->connection->lock();
    connection->restart_ice(inner->runtime->now());
  }
  if (inner->rebind_on_ice_restart) inner->ice_restart_pending.store(true);
  DriverEvent gather = driver_event::IceGathering{};
  auto unsent = co_await inner->driver_events.send(std::move(gather));
  if (unsent) co_return tq::Unexpected(send_error(*unsent));
  co_return rtc::Result<void>{};
}

Task<rtc::Result<void>> PeerConnection::set_configuration(rtc::RTCConfiguration configuration) {
  auto inner = inner_;
  driver_event::UpdateIceConfiguration update;
  {
    auto connection = co_await inner->connection->lock();
    auto stored = connection->set_configuration(std::move(configuration), inner->runtime->now());
    if (!stored) co_return stored;
    update.ice_servers = connection->get_configuration().ice_servers;
    update.ice_transport_policy = connection->get_configuration().ice_transport_policy;
  }
  DriverEvent adopt = std::move(update);
  auto unsent = co_await inner->driver_events.send(std::move(adopt));
  if (unsent)
    co_return tq::Unexpected(
        rtc::Error{rtc::ErrorKind::kGeneral, "peer connection driver stopped"});
  co_return rtc::Result<void>{};
}

}  // namespace webrtc
