/*
 * Checks how a connection takes remote ICE candidates and configuration changes, how driver events
 * are printed, and how a stats selector filters a report. Calls go through the layer fixture, and
 * their effects are looked for in two places: the connection core, read under its lock, and the
 * commands that the scripted driver recorded. Because commands are handed over by tasks on the
 * test's own loop, the tests step that loop before they read the script.
 */
#include <gtest/gtest.h>

#include "rtc/peer/configuration.hpp"
#include "webrtc/peer_connection/tests/layer_fixture.hpp"

namespace webrtc::testing {
namespace {

// A connection with a remote description applied, so that candidates may be added.
struct Answered {
  // The offer comes from a bare connection core without a driver, since only its SDP text is
  // needed; that core is gone when the constructor returns. The data channel gives the offer
  // something to negotiate.
  Answered() {
    pc = layer.build(script);
    auto peer = std::move(*rtc::RTCPeerConnection::create({}, layer.loop.clock.now()));
    (void)peer.create_data_channel("x", std::nullopt, layer.loop.clock.now());
    auto offer = *peer.create_offer(std::nullopt, layer.loop.clock.now());
    EXPECT_TRUE(
        layer.run(pc->set_remote_description(rtc::RTCSessionDescription::offer(offer.sdp))));
    layer.step();
  }
  // The destructor's body runs before any member is destroyed, so the loop is still there to carry
  // the close to its end.
  ~Answered() { EXPECT_TRUE(layer.run(pc->close())); }
  size_t remote_candidates() {
    return with_core(*pc, [](rtc::RTCPeerConnection& c) {
      return c.ice_transport().remote_candidates().size();
    });
  }
  // Counts by name instead of looking at the whole list, so unrelated commands do not disturb a
  // case.
  size_t commands_named(std::string_view name) {
    auto names = script->command_names();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }

  // Declared first and so destroyed last: the connection is released while the loop and runtime it
  // was built on still exist.
  Layer layer;
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  std::shared_ptr<PeerConnection> pc;
};

// The missing description is reported ahead of anything about the candidate: the empty
// end-of-candidates line and a well-formed host candidate get the same error.
TEST(AddIceCandidate, NeedsARemoteDescription) {
  Layer layer;
  auto pc = layer.build(std::make_shared<DriverScript>());
  for (const char* text : {"", "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host"})
    EXPECT_EQ(layer.run(pc->add_ice_candidate({text, {}, {}, {}, {}})).error().message,
              "remote description is not set");
  EXPECT_TRUE(layer.run(pc->close()));
}

// Success does not imply that a candidate was stored. The end-of-candidates line and the active
// TCP candidate both return success and add nothing, while the simultaneous-open and passive ones
// each add one. Of the TCP kinds, only the passive one makes the driver open a connection.
TEST(AddIceCandidate, AddsToTheStackAndOpensPassiveTcpThroughTheDriver) {
  struct Case {
    const char* name;
    std::string candidate;
    std::string error;  // empty: success
    size_t added;
    bool tcp_connect;
  };
  const std::string udp = "1 1 udp 2130706431 192.0.2.1 5000 typ host";
  const Case cases[] = {
      {"end of candidates", "", "", 0, false},
      {"udp with prefix", "candidate:" + udp, "", 1, false},
      {"udp without prefix", udp, "", 1, false},
      {"tcp simultaneous open", "candidate:2 1 tcp 1518280447 192.0.2.2 9 typ host tcptype so", "",
       1, false},
      {"tcp passive", "candidate:3 1 tcp 1518280447 192.0.2.3 9000 typ host tcptype passive", "", 1,
       true},
      {"tcp active", "candidate:4 1 tcp 1518280447 192.0.2.4 9 typ host tcptype active", "", 0,
       false},
  };
  // A new connection for each case keeps the counts absolute: one remote candidate means that this
  // case added it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answered a;
    // Created after the connection, so its sink is removed before the connection closes, and set
    // up before the call whose log line is wanted.
    LogCapture log("rtc::ice");
    auto r = a.layer.run(a.pc->add_ice_candidate({c.candidate, {}, {}, {}, {}}));
    EXPECT_TRUE(r) << r.error().message;
    a.layer.step();
    EXPECT_EQ(a.remote_candidates(), c.added);
    EXPECT_EQ(a.commands_named("RemoteIceTcpPassiveCandidate"), c.tcp_connect ? 1u : 0u);
    if (c.tcp_connect) {
      auto commands = a.script->commands();
      // The connect command must be the last one recorded; any other kind there gives a null
      // pointer, and the assertion stops the test before it is used.
      auto* connect = std::get_if<driver_event::RemoteIceTcpPassiveCandidate>(&commands.back());
      ASSERT_NE(connect, nullptr);
      EXPECT_EQ(connect->candidate.address, "192.0.2.3");
      EXPECT_EQ(connect->candidate.port, 9000);
    }
    // The active candidate is dropped without an error, so the log line is the only sign that it
    // was ignored on purpose. The captured text starts with the level, hence the leading "info".
    if (std::string_view(c.name) == "tcp active") {
      EXPECT_NE(log.text().find("info Ignoring remote candidate with tcpType active: "),
                std::string::npos);
    }
  }
}

TEST(AddIceCandidate, AnUnparsableLineGetsTheParsersTextAndAddsNothing) {
  Answered a;
  const std::string bad = "candidate:1 1 udp notanumber 192.0.2.1 5000 typ host";
  // Skips the 10 characters of "candidate:", as the parser is given the bare value. Taking the
  // expected text from the parser itself shows that the layer passes its message on unchanged.
  auto expected = rtc::ice::parse_candidate(bad.substr(10));
  ASSERT_FALSE(expected);
  auto r = a.layer.run(a.pc->add_ice_candidate({bad, {}, {}, {}, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, expected.error().message);
  EXPECT_EQ(a.remote_candidates(), 0u);
}

// Cases with two changes pin the order of the checks: peer identity is reported before bundle
// policy, and the rtcp mux policy before an invalid server. The last case pairs an acceptable
// transport policy with a bad server, to show that the acceptable half is not stored either.
TEST(SetConfiguration, ChecksInOrderAndAppliesNothingWhenOneFails) {
  Layer layer;
  auto script = std::make_shared<DriverScript>();
  auto pc = layer.build(script);
  const rtc::RTCConfiguration base = layer.run(pc->get_configuration());
  // Each configuration starts as a copy of what the connection reports, so only the fields a case
  // changes can trip a check.
  auto with = [&](auto change) {
    rtc::RTCConfiguration c = base;
    change(c);
    return c;
  };
  auto certificate = *rtc::dtls::Certificate::generate();
  struct Case {
    const char* name;
    rtc::RTCConfiguration configuration;
    std::string error;
  };
  const Case cases[] = {
      {"peer identity", with([](auto& c) { c.peer_identity = "someone"; }),
       "peerIdentity cannot be modified"},
      {"peer identity before bundle", with([](auto& c) {
         c.peer_identity = "someone";
         c.bundle_policy = rtc::RTCBundlePolicy::kMaxBundle;
       }),
       "peerIdentity cannot be modified"},
      {"certificates", with([&](auto& c) { c.certificates = {certificate}; }),
       "certificates cannot be modified"},
      {"bundle policy", with([](auto& c) { c.bundle_policy = rtc::RTCBundlePolicy::kMaxBundle; }),
       "bundle policy cannot be modified"},
      {"rtcp mux before a bad server", with([](auto& c) {
         c.rtcp_mux_policy = rtc::RTCRtcpMuxPolicy::kRequire;
         c.ice_servers = {{{"bogus"}, "", ""}};
       }),
       "rtcp mux policy cannot be modified"},
      {"bad server", with([](auto& c) {
         c.ice_transport_policy = rtc::RTCIceTransportPolicy::kRelay;
         c.ice_servers = {{{"stun:"}, "", ""}};
       }),
       rtc::validate_ice_servers({{{"stun:"}, "", ""}}).error().message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = layer.run(pc->set_configuration(c.configuration));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // Read back after every refusal, so that a partly applied change shows up under the case that
    // caused it.
    const auto now = layer.run(pc->get_configuration());
    EXPECT_EQ(now.ice_transport_policy, base.ice_transport_policy);
    EXPECT_EQ(now.ice_servers, base.ice_servers);
    EXPECT_EQ(now.certificates.size(), base.certificates.size());
  }
  layer.step();
  // Refused changes must not reach the driver. The empty list also means that the single command
  // expected further down can only come from the accepted change.
  EXPECT_TRUE(script->command_names().empty());

  // New servers alone: stored, and handed to the driver once for its next gathering.
  const std::vector<rtc::RTCIceServer> servers = {{{"turn:turn.example.org"}, "u", "secret"}};
  ASSERT_TRUE(layer.run(pc->set_configuration(with([&](auto& c) { c.ice_servers = servers; }))));
  layer.step();
  auto commands = script->commands();
  ASSERT_EQ(commands.size(), 1u);
  // The update must carry the new servers itself, and the connection must report the same ones
  // afterwards.
  auto* update = std::get_if<driver_event::UpdateIceConfiguration>(&commands[0]);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->ice_servers, servers);
  EXPECT_EQ(layer.run(pc->get_configuration()).ice_servers, servers);

  // The pool size is fixed once a local description exists.
  ASSERT_TRUE(
      layer.run(pc->set_configuration(with([](auto& c) { c.ice_candidate_pool_size = 2; }))));
  // The channel gives the offer something to negotiate; setting that offer as the local
  // description is what freezes the pool size.
  ASSERT_TRUE(layer.run(pc->create_data_channel("d", std::nullopt)));
  ASSERT_TRUE(layer.run(pc->set_local_description(*layer.run(pc->create_offer(std::nullopt)))));
  // The same kind of change, to 2, was accepted a moment ago, so the refusal of 3 comes from the
  // local description.
  EXPECT_EQ(layer.run(pc->set_configuration(with([](auto& c) { c.ice_candidate_pool_size = 3; })))
                .error()
                .message,
            "ice candidate pool size cannot be modified");
  EXPECT_TRUE(layer.run(pc->close()));
}

// These texts can end up in errors and logs, so packets are reduced to an id with a byte or packet
// count, and a credential is printed as "***" while the URLs and username stay readable.
TEST(DriverEventDebug, ShowsIdsAndLengthsButNeverPayloadsOrCredentials) {
  rtc::rtp::Packet packet;
  packet.payload.assign(1188, 0xAB);
  const auto local = SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 4000);
  // An IPv6 address is there to show the brackets that keep its colons apart from the port: ::1
  // with 443 prints as [::1]:443.
  const auto peer = SocketAddr(boost::asio::ip::make_address("::1"), 443);
  struct Case {
    DriverEvent event;
    std::string text;
  };
  const Case cases[] = {
      {driver_event::SenderRtp{RTCRtpSenderId(0), packet},
       "SenderRtp(RTCRtpSenderId(0), 1188 bytes)"},
      {driver_event::ReceiverRtcp{RTCRtpReceiverId(2), {rtc::rtcp::PictureLossIndication{}}},
       "ReceiverRtcp(RTCRtpReceiverId(2), 1 packets)"},
      {driver_event::WriteNotify{}, "WriteNotify"},
      {driver_event::IceGathering{}, "IceGathering"},
      {driver_event::TurnStreamFailed{{local, peer}},
       "TurnStreamFailed(127.0.0.1:4000 -> [::1]:443)"},
      {driver_event::UpdateIceConfiguration{
           {{{"turn:t.example.org", "turns:t.example.org"}, "user", "hunter2"}},
           rtc::RTCIceTransportPolicy::kRelay},
       "UpdateIceConfiguration { ice_servers: [RTCIceServer { urls: [\"turn:t.example.org\", "
       "\"turns:t.example.org\"], username: \"user\", credential: \"***\" }], "
       "ice_transport_policy: Relay }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.event), c.text);
  // The error text wraps the same debug string, so a failed send reveals no more of the event than
  // its printed form does.
  EXPECT_EQ(send_error_text(cases[0].event), "SendError(SenderRtp(RTCRtpSenderId(0), 1188 bytes))");
  EXPECT_EQ(send_error(cases[0].event).kind, rtc::ErrorKind::kGeneral);
}

TEST(GetStats, TheSelectorKeepsTheTransportAndDropsOtherStreams) {
  Layer layer;
  auto pc = layer.build(std::make_shared<DriverScript>());
  ASSERT_TRUE(layer.run(pc->create_data_channel("d", std::nullopt)));
  // Both reports use one instant, which leaves the selector as the only difference between them.
  const Instant at = layer.loop.clock.now();
  // Counts by the type of the stored stats, so the test does not depend on how channel entries are
  // keyed.
  auto channels = [](const rtc::StatsReport& r) {
    return std::count_if(r.entries.begin(), r.entries.end(), [](const rtc::StatsEntry& e) {
      return std::holds_alternative<rtc::DataChannelStats>(e.stats);
    });
  };
  auto all = layer.run(pc->get_stats(at, rtc::StatsSelector::none()));
  EXPECT_NE(all.find("transport"), nullptr);
  EXPECT_EQ(channels(all), 1);
  // This connection has no sender 7, so nothing is selected by it: the channel entry goes from 1
  // to 0, while the transport entry remains.
  auto one = layer.run(pc->get_stats(at, rtc::StatsSelector::sender(7)));
  EXPECT_NE(one.find("transport"), nullptr);
  EXPECT_EQ(channels(one), 0);
  EXPECT_TRUE(layer.run(pc->close()));
}

}  // namespace
}  // namespace webrtc::testing
