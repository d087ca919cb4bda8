/*
 * Checks how a session's ICE server list is chosen, what happens when the peer connection refuses
 * it, and how the relay limit cuts it down. The choice runs as a coroutine on a NetLoop with a URL
 * that yields no endpoint, so a fetch fails at once and the fallback becomes visible. Refusals
 * come from the real URL validation behind a build callback that records each list it is given.
 * The relay test keeps one HostState throughout, because the count of relay sessions carries over
 * from call to call.
 */
#include "tq-core/ice_fetch/ice_choice.hpp"

#include <gtest/gtest.h>

#include "rtc/peer/configuration.hpp"
#include "tq-core/host/relay_limit.hpp"
#include "tq-core/host/tests/host_test_util.hpp"

namespace tq::core {
namespace {

using namespace testing;

IceServer stun(std::string url) { return {{std::move(url)}, std::nullopt, std::nullopt}; }
// The credentials are optional so that a test can leave one out (nullopt) or pass it empty, two
// cases the choice has to treat alike.
IceServer turn(std::string url, std::optional<std::string> user = "u",
               std::optional<std::string> pass = "p") {
  return {{std::move(url)}, std::move(user), std::move(pass)};
}

// Blocks until the coroutine has finished on the loop. It takes the loop's manual clock, so real
// time plays no part in the choice.
IceChoice choose(NetLoop& loop, std::optional<std::vector<IceServer>> request, std::string url,
                 std::vector<IceServer> configured) {
  auto f = loop.spawn(ice_choice_for_session(std::move(request), std::move(url),
                                             std::move(configured), loop.clock));
  return *f.get();
}

// "no ICE endpoint": this URL names no server to fetch from.
constexpr const char* kNoEndpoint = "not a url";

TEST(IceChoice, RequestServersNeedNoFetch) {
  NetLoop loop;
  LogCapture log("tq_core::ice_fetch");
  // Holds a STUN and a TURN server. Only the TURN entry, configured[1], may show up in a result:
  // the configured STUN server is not added to a request that brings its own.
  std::vector<IceServer> configured{stun("stun:10.0.0.1:3478"),
                                    turn("turn:10.0.0.1:3478?transport=udp")};
  struct Case {
    std::vector<IceServer> request;
    std::vector<IceServer> servers;
    bool has_turn;
  };
  const Case cases[] = {
      // STUN only: the configured TURN server is appended.
      {{stun("stun:192.0.2.1:3478"), stun("stun:192.0.2.2:3478")},
       {stun("stun:192.0.2.1:3478"), stun("stun:192.0.2.2:3478"), configured[1]},
       true},
      // A TURN server of its own: nothing is added.
      {{stun("stun:192.0.2.1:3478"), turn("turn:192.0.2.9:3478")},
       {stun("stun:192.0.2.1:3478"), turn("turn:192.0.2.9:3478")},
       true},
  };
  for (const auto& c : cases) {
    IceChoice choice = choose(loop, c.request, kNoEndpoint, configured);
    EXPECT_EQ(choice.servers, c.servers);
    EXPECT_EQ(choice.has_turn, c.has_turn);
    EXPECT_EQ(choice.source, IceSource::FromSignalingServer);
  }
  // With kNoEndpoint an attempted fetch would log this failure, so a count of zero shows that none
  // was tried.
  EXPECT_EQ(log.count("Fetching ICE servers failed"), 0u);
}

TEST(IceChoice, ATurnServerWithoutCredentialIsNeverAppended) {
  NetLoop loop;
  // An absent password and an empty one both make the TURN server unusable, so the request's
  // single STUN server stays alone.
  for (auto pass : {std::optional<std::string>(), std::optional<std::string>("")}) {
    IceChoice choice = choose(loop, std::vector<IceServer>{stun("stun:192.0.2.1:3478")},
                              kNoEndpoint, {turn("turn:10.0.0.1:3478", "u", pass)});
    EXPECT_EQ(choice.servers.size(), 1u);
    EXPECT_FALSE(choice.has_turn);
  }
}

TEST(IceChoice, NoUsableRequestServerFetchesAndFallsBackToTheConfiguredList) {
  NetLoop loop;
  std::vector<IceServer> configured{stun("stun:10.0.0.1:3478"), turn("turn:10.0.0.1:3478")};
  // Three requests with nothing usable: no list, an empty list, and a list whose only URL has a
  // scheme that is not an ICE one.
  const std::optional<std::vector<IceServer>> requests[] = {
      std::nullopt, std::vector<IceServer>{}, std::vector<IceServer>{stun("http://x")}};
  for (const auto& request : requests) {
    // Made anew for each request, so every pass counts its own warning and expects exactly 1.
    LogCapture log("tq_core::ice_fetch");
    IceChoice choice = choose(loop, request, kNoEndpoint, configured);
    EXPECT_EQ(choice.servers, configured);
    EXPECT_TRUE(choice.has_turn);
    EXPECT_EQ(choice.source, IceSource::ConfiguredList);
    // The capture writes the level before the text, so the leading "warning" checks the severity
    // too.
    EXPECT_EQ(log.count("warning Fetching ICE servers failed (no ICE endpoint for this signaling "
                        "URL); using the configured list"),
              1u);
  }
}

TEST(IceChoice, Summary) {
  // A default choice has no servers and counts as the configured list. The summary uses the
  // singular for 1 and the plural for 0 and 3.
  IceChoice choice;
  EXPECT_EQ(ice_choice_summary(choice), "0 ICE servers, TURN no, configured list");
  choice = {{stun("stun:a:1")}, false, IceSource::FreshFromApi};
  EXPECT_EQ(ice_choice_summary(choice), "1 ICE server, TURN no, fresh from /api/ice");
  choice = {
      {stun("stun:a:1"), stun("stun:b:1"), turn("turn:c:1")}, true, IceSource::FromSignalingServer};
  EXPECT_EQ(ice_choice_summary(choice), "3 ICE servers, TURN yes, from the signaling server");
}

// The build as the stack decides it: a list whose URLs it cannot parse is refused.
struct StackBuild {
  std::vector<std::vector<IceServer>> lists;
  // The callback holds a pointer to this object, so the object must outlive the coroutine that
  // builds with it. The work sits in a static function because a coroutine copies its parameters
  // into its frame, whereas the captures of a lambda coroutine would stay in the closure and could
  // be gone after a suspension.
  IceBuild<int> build() {
    return [this](std::vector<IceServer> servers) { return run(this, std::move(servers)); };
  }
  static boost::asio::awaitable<tq::Result<int>> run(StackBuild* self,
                                                     std::vector<IceServer> servers) {
    // Recorded before validation, so a refused list counts as a build as well.
    self->lists.push_back(servers);
    std::vector<rtc::RTCIceServer> config;
    for (const auto& s : servers)
      config.push_back({s.urls, s.username.value_or(""), s.credential.value_or("")});
    auto valid = rtc::validate_ice_servers(config);
    if (!valid) co_return tq::fail("Failed to build peer connection: " + valid.error().display());
    // Returns the number of builds so far, which would be 2 after one refusal and one retry.
    co_return static_cast<int>(self->lists.size());
  }
};

TEST(ChooseIceServers, ARefusedListIsBuiltOnceMoreFromTheConfiguredList) {
  NetLoop loop;
  LogCapture log("tq_core::ice_fetch");
  std::vector<IceServer> configured{stun("stun:10.0.0.1:3478")};
  StackBuild stack;
  // The bracket of the IPv6 literal is never closed, so the URL does not parse and the first build
  // fails.
  IceChoice refused{{stun("stun:[not-an-address")}, false, IceSource::FromSignalingServer};
  auto f =
      loop.spawn(choose_ice_servers<int>("session viewer-1", refused, configured, stack.build()));
  auto result = *f.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(stack.lists.size(), 2u);
  // The second build gets the configured list alone, with nothing of the refused one mixed in.
  EXPECT_EQ(stack.lists[1], configured);
  EXPECT_EQ(log.count("info ICE for session viewer-1: 1 ICE server, TURN no, from the signaling "
                      "server"),
            1u);
  EXPECT_EQ(log.count("warning Peer connection for session viewer-1 refused its ICE list (Failed "
                      "to build peer connection: "),
            1u);

  // The configured list refused: the error goes back, without a second build.
  StackBuild again;
  // The source is what rules out a retry here: the configured list has already been tried, and
  // building from it again would fail the same way.
  IceChoice configured_choice{{stun("stun:[not-an-address")}, false, IceSource::ConfiguredList};
  auto g = loop.spawn(choose_ice_servers<int>("session viewer-2", configured_choice,
                                              configured_choice.servers, again.build()));
  auto failed = *g.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("Failed to build peer connection: ", 0), 0u);
  EXPECT_EQ(again.lists.size(), 1u);
  // The same capture spans both halves, so the 1 is the warning for viewer-1 and viewer-2 added
  // none.
  EXPECT_EQ(log.count("refused its ICE list"), 1u);
}

TEST(RelayLimit, TheSeventhUnprovenRelaySessionInAMinuteGetsStunOnly) {
  NetLoop loop;
  LogCapture log("tq_core::session");
  HostServices services;
  services.executor = loop.io().get_executor();
  services.clock = &loop.clock;
  auto state =
      std::make_shared<HostState>(test_config(), std::make_shared<ScriptedHostEvents>(), services);
  // STUN and TURN URLs share one entry, so the limit has to remove single URLs and keep the entry,
  // not just drop whole servers.
  IceServer mixed{{"stun:10.0.0.1:3478", "turn:10.0.0.1:3478"}, "u", "p"};
  const IceChoice chosen{{stun("stun:192.0.2.1:3478"), turn("turn:192.0.2.9:3478")},
                         true,
                         IceSource::FromSignalingServer};
  // Viewers 0 to 5 use up the six allowed. The manual clock is never advanced, so all calls fall
  // within the same minute. The lists are copied for each pass because apply_relay_limit edits
  // both in place.
  for (int i = 0; i < 6; ++i) {
    IceChoice choice = chosen;
    std::vector<IceServer> configured{mixed};
    EXPECT_TRUE(apply_relay_limit(*state, "viewer-" + std::to_string(i), choice, configured));
    EXPECT_EQ(choice.servers, chosen.servers);
  }
  IceChoice choice = chosen;
  std::vector<IceServer> configured{mixed};
  // The seventh call returns false and strips TURN from the choice and from the configured list.
  // Were the configured list left alone, a rebuild from it after a refusal would bring the relay
  // back.
  EXPECT_FALSE(apply_relay_limit(*state, "viewer-6", choice, configured));
  EXPECT_EQ(choice.servers, (std::vector<IceServer>{stun("stun:192.0.2.1:3478")}));
  EXPECT_FALSE(choice.has_turn);
  EXPECT_EQ(choice.source, IceSource::FromSignalingServer);
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0].urls, (std::vector<std::string>{"stun:10.0.0.1:3478"}));
  EXPECT_EQ(ice_choice_summary(choice), "1 ICE server, TURN no, from the signaling server");
  EXPECT_EQ(log.count("warning ICE for session viewer-6: more than 6 unproven sessions used the "
                      "relay within a minute; STUN only"),
            1u);
  // A choice without TURN is never counted.
  IceChoice plain{{stun("stun:192.0.2.1:3478")}, false, IceSource::FreshFromApi};
  // The limit is already reached at this point, yet a choice without TURN still passes.
  EXPECT_TRUE(apply_relay_limit(*state, "viewer-7", plain, configured));
}

}  // namespace
}  // namespace tq::core
