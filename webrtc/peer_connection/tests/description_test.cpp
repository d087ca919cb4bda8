/*
 * Checks how offers and answers are created, set and read back through the connection, and what
 * they ask of the driver. Five tests build a connection with a scripted driver and run each call
 * to its end; where the driver's part matters they step the layer and then read the commands the
 * script recorded. Remote plays the other peer with a bare core, and small text helpers spoil its
 * SDP in one chosen place. The last test needs no connection and calls the credential lookup
 * directly.
 */
#include <gtest/gtest.h>

#include "rtc/peer/ice_credentials.hpp"
#include "webrtc/peer_connection/tests/layer_fixture.hpp"

namespace webrtc::testing {
namespace {

// Yields empty text when the SDP holds no complete credentials.
std::string ufrag_of(const rtc::RTCSessionDescription& d) {
  auto c = rtc::peer::ice_credentials(d.sdp);
  return c ? c->ufrag : "";
}

// Every value of one attribute replaced.
std::string with_attribute(std::string sdp, const std::string& key, const std::string& value) {
  const std::string tag = "a=" + key + ":";
  // The next search starts one past the match just handled; starting at the match itself would
  // find the same tag for ever. The value ends at the line break: "a=ice-ufrag:abc" with the value
  // "x" becomes "a=ice-ufrag:x".
  for (size_t at = sdp.find(tag); at != std::string::npos; at = sdp.find(tag, at + 1)) {
    size_t end = sdp.find("\r\n", at);
    sdp.replace(at + tag.size(), end - at - tag.size(), value);
  }
  return sdp;
}

std::string without_line(std::string sdp, const std::string& line) {
  // The line break belongs to the search text, so "a=mid:0" does not match "a=mid:01". Each search
  // restarts at the beginning because the erase has shifted the text.
  for (size_t at = sdp.find(line + "\r\n"); at != std::string::npos; at = sdp.find(line + "\r\n"))
    sdp.erase(at, line.size() + 2);
  return sdp;
}

// A remote peer's core, which offers one data channel.
struct Remote {
  // The channel gives the offer a media section, which the tests then take apart.
  explicit Remote(Instant now) : core(std::move(*rtc::RTCPeerConnection::create({}, now))) {
    (void)core.create_data_channel("remote", std::nullopt, now);
  }
  // The core must apply its own offer before it can accept an answer. What is returned is built
  // from the SDP text alone, as it would be after signaling.
  rtc::RTCSessionDescription offer(Instant now) {
    auto o = *core.create_offer(std::nullopt, now);
    (void)core.set_local_description(o, now);
    return rtc::RTCSessionDescription::offer(o.sdp);
  }
  // Runs the whole answering side: take the offer, create the answer and apply it locally. After
  // that this core has finished its part of the exchange.
  rtc::RTCSessionDescription answer_to(const rtc::RTCSessionDescription& offer, Instant now) {
    (void)core.set_remote_description(rtc::RTCSessionDescription::offer(offer.sdp), now);
    auto a = *core.create_answer(std::nullopt, now);
    (void)core.set_local_description(a, now);
    return rtc::RTCSessionDescription::answer(a.sdp);
  }
  rtc::RTCPeerConnection core;
};

size_t count_of(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

TEST(CreateOffer, IceRestartAsksTheDriverToRebindOnlyWhenTheConnectionAllowsIt) {
  // Both settings run the same steps. The ICE credentials must change either way; only the request
  // to rebind depends on the setting.
  for (bool rebind : {false, true}) {
    SCOPED_TRACE(rebind ? "rebind" : "no rebind");
    Layer layer;
    auto script = std::make_shared<DriverScript>();
    auto pc = layer.build(script, rebind);
    ASSERT_TRUE(layer.run(pc->create_data_channel("d", std::nullopt)));
    const auto first = *layer.run(pc->create_offer(std::nullopt));
    // The baseline: a repeated offer keeps its ufrag, so the change checked next comes from the
    // restart option.
    EXPECT_EQ(ufrag_of(*layer.run(pc->create_offer(std::nullopt))), ufrag_of(first));

    const auto restarted = *layer.run(pc->create_offer(rtc::RTCOfferOptions{true}));
    EXPECT_NE(ufrag_of(restarted), ufrag_of(first));
    EXPECT_EQ(pc->inner()->ice_restart_pending.load(), rebind);
    // Cleared by hand, so the later check sees only what restart_ice sets.
    pc->inner()->ice_restart_pending.store(false);

    // restart_ice: the next offer restarts without options, the one after it does not.
    ASSERT_TRUE(layer.run(pc->restart_ice()));
    layer.step();
    EXPECT_EQ(pc->inner()->ice_restart_pending.load(), rebind);
    EXPECT_EQ(script->command_names().back(), "IceGathering");
    const auto after = *layer.run(pc->create_offer(std::nullopt));
    EXPECT_NE(ufrag_of(after), ufrag_of(restarted));
    // The request was used up by the offer before, so this one keeps the restarted credentials.
    EXPECT_EQ(ufrag_of(*layer.run(pc->create_offer(std::nullopt))), ufrag_of(after));
    EXPECT_TRUE(layer.run(pc->close()));
  }
}

TEST(SetLocalDescription, AppliesThenAsksForGatheringAndRefusesBadInputUnchanged) {
  Layer layer;
  auto script = std::make_shared<DriverScript>();
  auto pc = layer.build(script);
  ASSERT_TRUE(layer.run(pc->create_data_channel("d", std::nullopt)));

  struct Bad {
    rtc::RTCSessionDescription desc;
    std::string error;
  };
  // The first entry has no usable type. The second is an answer while no remote offer is pending,
  // which the stable state does not allow.
  const Bad bad[] = {
      {{std::nullopt, "", rtc::RTCSdpType::kUnspecified},
       "invalid SDP type supplied to SetLocalDescription()"},
      {rtc::RTCSessionDescription::answer(""),
       "invalid signaling state transition from stable with local answer"},
  };
  for (const auto& b : bad) {
    auto r = layer.run(pc->set_local_description(b.desc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, b.error);
  }
  auto unparsable = layer.run(pc->set_local_description(rtc::RTCSessionDescription::offer("v=x")));
  EXPECT_FALSE(unparsable);
  layer.step();
  EXPECT_FALSE(layer.run(pc->local_description()));
  // None of the three refused descriptions may start gathering, so a later count of one belongs to
  // the valid offer alone.
  EXPECT_EQ(count_of(script->command_names(), "IceGathering"), 0u);

  // An empty offer stands for the last one created.
  const auto offer = *layer.run(pc->create_offer(std::nullopt));
  ASSERT_TRUE(layer.run(pc->set_local_description(rtc::RTCSessionDescription::offer(""))));
  layer.step();
  EXPECT_EQ(count_of(script->command_names(), "IceGathering"), 1u);
  auto local = layer.run(pc->local_description());
  ASSERT_TRUE(local);
  EXPECT_EQ(ufrag_of(*local), ufrag_of(offer));
  // No answer has come yet, so the offer is pending and there is no current description.
  EXPECT_TRUE(layer.run(pc->pending_local_description()));
  EXPECT_FALSE(layer.run(pc->current_local_description()));
  EXPECT_TRUE(layer.run(pc->close()));
}

TEST(SetRemoteDescription, ChangedCredentialsOfANewOfferAskForARebind) {
  struct Case {
    const char* name;
    bool rebind;
    bool we_offer;  // then the changed description is an answer
    bool change;
    bool pending;
  };
  // A rebind is due only when the description is an offer, its credentials differ and the setting
  // allows it. The first case meets all three conditions, and each of the others breaks exactly
  // one.
  const Case cases[] = {
      {"new offer, other ufrag", true, false, true, true},
      {"new offer, same credentials", true, false, false, false},
      {"new offer, rebind off", false, false, true, false},
      {"answer, other ufrag", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layer layer;
    auto script = std::make_shared<DriverScript>();
    auto pc = layer.build(script, c.rebind);
    Remote remote(layer.loop.clock.now());
    const Instant now = layer.loop.clock.now();
    rtc::RTCSessionDescription second;
    if (c.we_offer) {
      ASSERT_TRUE(layer.run(pc->create_data_channel("d", std::nullopt)));
      auto offer = *layer.run(pc->create_offer(std::nullopt));
      ASSERT_TRUE(layer.run(pc->set_local_description(offer)));
      auto answer = remote.answer_to(offer, now);
      ASSERT_TRUE(layer.run(pc->set_remote_description(answer)));
      // The first answer completed the exchange. Another answer is accepted only while a local
      // offer is outstanding, so a new offer is set before the changed answer is applied.
      offer = *layer.run(pc->create_offer(std::nullopt));
      ASSERT_TRUE(layer.run(pc->set_local_description(offer)));
      second = answer;
    } else {
      auto offer = remote.offer(now);
      ASSERT_TRUE(layer.run(pc->set_remote_description(offer)));
      auto answer = *layer.run(pc->create_answer(std::nullopt));
      ASSERT_TRUE(layer.run(pc->set_local_description(answer)));
      second = offer;
    }
    // Only the ufrag is replaced and the password stays, so one differing credential must be
    // enough to count as a change.
    if (c.change) second.sdp = with_attribute(second.sdp, "ice-ufrag", "0therUfrag");
    layer.step();
    const auto wakes = count_of(script->command_names(), "WriteNotify");
    // At most one WriteNotify waits at a time. With the flag left set by an earlier step, the call
    // below would send none and the count would not rise.
    pc->inner()->write_pending.store(false);
    auto applied = layer.run(pc->set_remote_description(second));
    ASSERT_TRUE(applied) << applied.error().message;
    layer.step();
    EXPECT_EQ(pc->inner()->ice_restart_pending.load(), c.pending);
    // The driver is woken exactly once in every case, whether or not a rebind is asked for.
    EXPECT_EQ(count_of(script->command_names(), "WriteNotify"), wakes + 1);  // the wake-up
    EXPECT_TRUE(layer.run(pc->close()));
  }
}

TEST(SetRemoteDescription, BadInputGetsItsTextAndChangesNothing) {
  Layer layer;
  auto script = std::make_shared<DriverScript>();
  auto pc = layer.build(script);
  Remote remote(layer.loop.clock.now());
  auto offer = remote.offer(layer.loop.clock.now());
  struct Case {
    std::string sdp;
    std::string error;
  };
  // Both texts start from a valid offer, so each error comes from the one thing taken out. In the
  // second the matching ufrag lines are removed, and any other ufrag would be emptied.
  const Case cases[] = {
      {without_line(offer.sdp, "a=mid:0"),
       "remoteDescription contained media section without mid value"},
      {with_attribute(without_line(offer.sdp, "a=ice-ufrag:" + ufrag_of(offer)), "ice-ufrag", ""),
       "set_remote_description called with no ice-ufrag"},
  };
  for (const auto& c : cases) {
    auto r = layer.run(pc->set_remote_description(rtc::RTCSessionDescription::offer(c.sdp)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_FALSE(layer.run(pc->set_remote_description(rtc::RTCSessionDescription::offer("junk"))));
  // After three refusals there is still no remote description. Whether the peer trickles is
  // therefore unknown, and an answer cannot be created.
  EXPECT_FALSE(layer.run(pc->remote_description()));
  EXPECT_FALSE(layer.run(pc->can_trickle_ice_candidates()));
  EXPECT_EQ(layer.run(pc->create_answer(std::nullopt)).error().message,
            "remote description is not set");
  EXPECT_TRUE(layer.run(pc->close()));
}

TEST(Descriptions, PendingThenCurrentTrickleAndGatheredCandidates) {
  Layer layer;
  auto script = std::make_shared<DriverScript>();
  auto pc = layer.build(script);
  Remote remote(layer.loop.clock.now());
  const Instant now = layer.loop.clock.now();
  auto offer = remote.offer(now);
  ASSERT_TRUE(layer.run(pc->set_remote_description(offer)));
  EXPECT_EQ(layer.run(pc->remote_description())->sdp, offer.sdp);  // the pending one
  EXPECT_TRUE(layer.run(pc->pending_remote_description()));
  EXPECT_FALSE(layer.run(pc->current_remote_description()));
  EXPECT_EQ(layer.run(pc->can_trickle_ice_candidates()), std::optional<bool>(true));

  auto answer = *layer.run(pc->create_answer(std::nullopt));
  ASSERT_TRUE(layer.run(pc->set_local_description(answer)));
  // Setting the local answer completes the exchange, so the remote offer moves from pending to
  // current.
  EXPECT_FALSE(layer.run(pc->pending_remote_description()));
  EXPECT_EQ(layer.run(pc->remote_description())->sdp, offer.sdp);  // now current, as sent

  // The candidate and the empty end marker go straight into the core, so the outcome does not
  // depend on the driver's gathering.
  with_core(*pc, [&](rtc::RTCPeerConnection& core) {
    rtc::ice::RTCIceCandidateInit host;
    host.candidate =
        "candidate:" + rtc::ice::to_sdp_value(*rtc::ice::make_host_candidate(
                           *rtc::SocketAddress::parse("192.0.2.1:4000"), rtc::Protocol::kUdp));
    EXPECT_TRUE(core.add_local_candidate(host, now));
    EXPECT_TRUE(core.add_local_candidate({}, now));
    // Polls until neither packets nor events are left and discards them. Events are polled only
    // when no packet came, because of the short circuit.
    while (core.poll_transmit() || core.poll_event()) {
    }
    return 0;
  });
  const auto local = layer.run(pc->local_description())->sdp;
  auto count = [&](std::string_view what) {
    size_t n = 0;
    // Counts by stepping one character past each match.
    for (size_t at = local.find(what); at != std::string::npos; at = local.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("a=end-of-candidates"), 1u);
  // One added candidate appears as two lines, one for each component.
  EXPECT_EQ(count(" 192.0.2.1 4000 typ host"), 2u);  // components 1 and 2
  // Reading again must give the same text: candidates are merged into the result and do not pile
  // up with each call.
  EXPECT_EQ(layer.run(pc->local_description())->sdp, local);
  EXPECT_EQ(layer.run(pc->current_local_description())->sdp, local);

  // A remote answer without trickle: the layer as offerer this time.
  Layer other;
  auto pc2 = other.build(std::make_shared<DriverScript>());
  Remote answerer(now);
  ASSERT_TRUE(other.run(pc2->create_data_channel("d", std::nullopt)));
  auto ours = *other.run(pc2->create_offer(std::nullopt));
  ASSERT_TRUE(other.run(pc2->set_local_description(ours)));
  auto theirs = answerer.answer_to(ours, now);
  theirs.sdp = without_line(theirs.sdp, "a=ice-options:trickle");
  ASSERT_TRUE(other.run(pc2->set_remote_description(theirs)));
  // False is a real answer here and differs from the empty result given while no remote
  // description is set.
  EXPECT_EQ(other.run(pc2->can_trickle_ice_candidates()), std::optional<bool>(false));
  EXPECT_TRUE(other.run(pc2->close()));
  EXPECT_TRUE(layer.run(pc->close()));
}

// The ufrag and the password are each looked up on their own: first at session level, then in
// active sections, and in inactive ones last.
TEST(IceCredentials, SessionLevelFirstThenActiveThenInactiveSections) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string inactive_section =
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=inactive\r\na=ice-ufrag:in\r\na=ice-pwd:inpwd\r\n";
  const std::string active_section =
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:act\r\na=ice-pwd:actpwd\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<rtc::peer::IceCredentials> expected;
  };
  // In the independent case the password comes from the session level and the ufrag from the
  // active section, which gives "act" with "spwd". One missing half makes the whole result empty.
  const Case cases[] = {
      {"session level", head + "a=ice-ufrag:s\r\na=ice-pwd:spwd\r\n" + active_section,
       rtc::peer::IceCredentials{"s", "spwd"}},
      {"inactive before active", head + inactive_section + active_section,
       rtc::peer::IceCredentials{"act", "actpwd"}},
      {"only inactive", head + inactive_section, rtc::peer::IceCredentials{"in", "inpwd"}},
      {"independent lookups", head + "a=ice-pwd:spwd\r\n" + active_section,
       rtc::peer::IceCredentials{"act", "spwd"}},
      {"no password", head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:x\r\n", std::nullopt},
      {"not SDP", "hello", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtc::peer::ice_credentials(c.sdp), c.expected);
  }
}

}  // namespace
}  // namespace webrtc::testing
