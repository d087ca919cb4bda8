#pragma once
// Which ICE servers a session's peer connection gets: the request's own, a fresh "/api/ice"
// list, or the configured list, a list without TURN completed with the configured TURN
// servers; and the build with one fallback to the configured list.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tq-base/log.hpp"
#include "tq-base/result.hpp"
#include "tq-core/signaling/ice_server.hpp"
#include "tq-core/webrtc_util/ice_helpers.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core {

// The request's servers (cleaned) when any is usable, without a fetch; otherwise the fetched
// list, or the configured list unchanged when the fetch fails. Never fails.
boost::asio::awaitable<IceChoice> ice_choice_for_session(
    std::optional<std::vector<IceServer>> request_servers, std::string signaling_url,
    std::vector<IceServer> configured, webrtc::ClockRef clock = tq::base::Clock::steady());

// "3 ICE servers, TURN yes, from the signaling server"
std::string ice_choice_summary(const IceChoice& choice);

// The choice's and the configured list's STUN URLs only (servers left without one go), and
// no TURN. For a viewer over the relay limit.
void reduce_to_stun(IceChoice& choice, std::vector<IceServer>& configured);

// Builds a connection from a list of servers; the error is the build's text.
template <class Connection>
using IceBuild =
    std::function<boost::asio::awaitable<tq::Result<Connection>>(std::vector<IceServer>)>;

// Logs the choice, builds from it, and when the stack refuses a list that is not the
// configured one, builds once more from `configured`.
template <class Connection>
boost::asio::awaitable<tq::Result<Connection>> choose_ice_servers(std::string label,
                                                                  IceChoice choice,
                                                                  std::vector<IceServer> configured,
                                                                  IceBuild<Connection> build) {
  auto log = tq::base::logger("tq_core::ice_fetch");
  log->info("ICE for {}: {}", label, ice_choice_summary(choice));
  tq::Result<Connection> first = co_await build(choice.servers);
  if (first || choice.source == IceSource::ConfiguredList) co_return first;
  log->warn("Peer connection for {} refused its ICE list ({}); using the configured list", label,
            first.error().display());
  co_return co_await build(std::move(configured));
}

}  // namespace tq::core
