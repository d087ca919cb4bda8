/*
 * Picks the ICE servers for a session and records where they came from. Usable servers in the
 * request win, then a fetched list, and both go through merge_ice_servers with the configured
 * list; a failed fetch leaves the configured list as it is. reduce_to_stun narrows a choice
 * already made.
 */
#include "tq-core/ice_fetch/ice_choice.hpp"

#include <fmt/format.h>

#include "tq-core/ice_fetch/ice_fetch.hpp"

namespace tq::core {

namespace asio = boost::asio;

asio::awaitable<IceChoice> ice_choice_for_session(
    std::optional<std::vector<IceServer>> request_servers, std::string signaling_url,
    std::vector<IceServer> configured, webrtc::ClockRef clock) {
  if (request_servers) {
    std::vector<IceServer> cleaned = sanitize_ice_servers(*request_servers);
    // A list that is empty after cleaning counts as no list, so the fetch is tried.
    if (!cleaned.empty())
      co_return merge_ice_servers(std::move(cleaned), IceSource::FromSignalingServer, configured);
  }
  tq::Result<std::vector<IceServer>> fetched = co_await fetch_ice_list(signaling_url, clock);
  if (fetched)
    co_return merge_ice_servers(std::move(*fetched), IceSource::FreshFromApi, configured);
  tq::base::logger("tq_core::ice_fetch")
      ->warn("Fetching ICE servers failed ({}); using the configured list",
             fetched.error().display());
  IceChoice choice;
  // The move empties `configured`, so has_turn is read from choice.servers.
  choice.servers = std::move(configured);
  choice.has_turn = std::any_of(choice.servers.begin(), choice.servers.end(), is_turn_server);
  choice.source = IceSource::ConfiguredList;
  co_return choice;
}

std::string ice_choice_summary(const IceChoice& choice) {
  size_t n = choice.servers.size();
  return fmt::format("{} ICE server{}, TURN {}, {}", n, n == 1 ? "" : "s",
                     choice.has_turn ? "yes" : "no", ice_source_text(choice.source));
}

namespace {
void keep_stun(std::vector<IceServer>& servers) {
  for (auto& s : servers) {
    std::erase_if(s.urls, [](const std::string& url) {
      std::string scheme = split_url_scheme(url);
      return scheme != "stun" && scheme != "stuns";
    });
  }
  // Runs after the URL pass, which may have left a server without URLs.
  std::erase_if(servers, [](const IceServer& s) { return s.urls.empty(); });
}
}  // namespace

// Both lists are cut, because choose_ice_servers may build again from the configured one.
void reduce_to_stun(IceChoice& choice, std::vector<IceServer>& configured) {
  keep_stun(choice.servers);
  keep_stun(configured);
  choice.has_turn = false;
}

}  // namespace tq::core
