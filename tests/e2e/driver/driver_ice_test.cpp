// How our connection reaches headless Chromium beyond plain UDP on loopback: ICE-TCP with only
// our passive listener, a server-reflexive candidate from coturn's STUN, a wildcard bind in a
// network namespace of the test's own, a Chromium that hides its addresses behind ".local"
// names we resolve, and an ICE restart that rebinds our sockets and keeps the channels and the
// track.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "rtc/ice/candidate.hpp"
#include "tests/e2e/dtls/udp_loop.hpp"
#include "tests/e2e/peer/peer_steps.hpp"
#include "tests/e2e/turn/coturn.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

std::vector<std::string> chromium_argv(const char* mode, bool mdns = false) {
  std::vector<std::string> argv{"/usr/bin/node", source("tests/e2e/peer/chromium/peer.mjs"), mode};
  if (mdns) argv.push_back("mdns");
  return argv;
}

// The candidates of a "desc" line's SDP.
std::vector<rtc::ice::Candidate> candidates_of(const std::string& line) {
  std::vector<rtc::ice::Candidate> out;
  auto d = parse_desc_line(line);
  if (!d) return out;
  std::istringstream lines(d->sdp);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("a=candidate:", 0) != 0) continue;
    if (auto c = rtc::ice::parse_candidate(std::string_view(l).substr(2))) out.push_back(*c);
  }
  return out;
}

// We offer the session's channels to Chromium and apply its answer; the channels open both
// ways. Returns our offer's line and Chromium's answer's line.
struct Offered {
  std::string ours, theirs;
};

Offered connect_to_chromium(Reactor& reactor, rtc::e2e::Child& peer, Ours& o) {
  Offered out;
  o = run_step(reactor, open_channels(o), "open the channels");
  out.ours = run_step(reactor, offer(o), "offer");
  peer.write_line(out.ours);
  out.theirs = peer.wait_for("desc answer", 60s);
  auto a = parse_desc_line(out.theirs);
  if (!a) {
    ADD_FAILURE() << "no answer from Chromium";
    return out;
  }
  EXPECT_TRUE(run_step(reactor, apply_answer(o, *a), "apply the answer"));
  EXPECT_FALSE(peer.wait_for("state connected", 60s).empty()) << "Chromium did not connect";
  auto opened = run_step(reactor, wait_open(o), "channels open both ways");
  EXPECT_TRUE(opened.ours_open);
  EXPECT_EQ(opened.hello, "hello from peer");
  return out;
}

// A megabyte each way with matching digests.
void bulk(Reactor& reactor, Ours& o) {
  auto b = run_step(reactor, bulk_both_ways(o, 1u << 20, 16384), "bulk both ways", 120s);
  EXPECT_EQ(b->received, 1u << 20);
  EXPECT_EQ(b->received_sha, b->source_sha);
  EXPECT_EQ(b->sink_reply, b->sent_sha);
}

// Our close reaches Chromium.
void close_and_see_it_there(Reactor& reactor, rtc::e2e::Child& peer, Ours& o) {
  EXPECT_TRUE(run_step(reactor, close_ours(o), "close"));
  EXPECT_FALSE(peer.wait_for("closed sink", 30s).empty());
  peer.close_stdin();
}

TEST(DriverIceTcpChromium, ChromiumsActiveCandidateReachesOurPassiveListener) {
  if (!chromium_available()) GTEST_SKIP() << "Chromium is not installed";
  Reactor reactor;
  auto rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  rtc::e2e::Child peer;
  rtc::e2e::spawn(peer, chromium_argv("answer"));
  BuildOptions tcp_only;
  tcp_only.udp = {};
  tcp_only.tcp = {"127.0.0.1:0"};
  Ours o = run_step(reactor, build_ours(rt, tcp_only), "build");
  auto lines = connect_to_chromium(reactor, peer, o);
  bool passive = false;
  for (const auto& c : candidates_of(lines.ours)) {
    EXPECT_EQ(c.protocol, rtc::Protocol::kTcp) << "we offered only TCP";
    passive = passive || c.tcp_type == rtc::ice::TcpType::kPassive;
  }
  EXPECT_TRUE(passive);
  bulk(reactor, o);
  // Nomination may end after the channels open: the statistics come after the bulk.
  auto pair = run_step(reactor, selected_pair(o.pc), "statistics");
  EXPECT_EQ(pair.local.protocol, "tcp") << to_string(pair);
  close_and_see_it_there(reactor, peer, o);
}

// Gathering against coturn as a STUN server, until end-of-candidates: the server-reflexive
// candidate is related to the host candidate of the socket it was asked from.
TEST(DriverStunCoturn, GivesAServerReflexiveCandidateRelatedToTheSocket) {
  if (!tq::test::coturn_installed()) GTEST_SKIP() << "coturn is not installed";
  tq::test::Coturn server;
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_ready()) << "coturn did not answer a Binding request";
  Reactor reactor;
  auto rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  BuildOptions with_stun;
  with_stun.ice_servers = {{{"stun:127.0.0.1:" + std::to_string(server.port())}, "", ""}};
  Ours o = run_step(reactor, build_ours(rt, with_stun), "build");
  o = run_step(reactor, open_channels(o), "open the channels");
  auto candidates = candidates_of(run_step(reactor, offer(o), "gather", 30s));
  std::optional<rtc::ice::Candidate> host, srflx;
  for (const auto& c : candidates) {
    if (c.type == rtc::ice::CandidateType::kHost) host = c;
    if (c.type == rtc::ice::CandidateType::kServerReflexive) srflx = c;
  }
  ASSERT_TRUE(host && srflx) << candidates.size() << " candidates";
  // On loopback the server sees the socket's own address.
  EXPECT_EQ(srflx->address, "127.0.0.1");
  EXPECT_EQ(srflx->port, host->port);
  EXPECT_EQ(srflx->related_address, host->address);
  EXPECT_EQ(srflx->related_port, host->port);
  EXPECT_TRUE(run_step(reactor, close_ours(o), "close"));
}

// The calling thread enters a network namespace of its own with lo and a veth pair; the
// threads and processes it starts afterwards live there. The test runs in a process of its
// own, so nothing else is moved.
bool enter_namespace() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system(
             "ip link set lo up && ip link add qa type veth peer name qb && "
             "ip link set qa up && ip link set qb up && "
             "ip addr add 10.77.0.1/24 dev qa && ip addr add 10.77.0.2/24 dev qb") == 0;
}

// "0.0.0.0:0" expands to the veth interfaces' addresses (loopback left out), and Chromium,
// with plain addresses, connects to one of them.
TEST(DriverNamespaceChromium, AWildcardBindsTheVethAddressesAndChromiumConnects) {
  if (!chromium_available()) GTEST_SKIP() << "Chromium is not installed";
  if (!enter_namespace()) GTEST_SKIP() << "needs a network namespace";
  Reactor reactor;
  auto rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  rtc::e2e::Child peer;
  rtc::e2e::spawn(peer, chromium_argv("answer"));
  BuildOptions wildcard;
  wildcard.udp = {"0.0.0.0:0"};
  Ours o = run_step(reactor, build_ours(rt, wildcard), "build");
  auto lines = connect_to_chromium(reactor, peer, o);
  std::set<std::string> addresses;
  for (const auto& c : candidates_of(lines.ours)) addresses.insert(c.address);
  EXPECT_EQ(addresses, (std::set<std::string>{"10.77.0.1", "10.77.0.2"}));
  bulk(reactor, o);
  auto pair = run_step(reactor, selected_pair(o.pc), "statistics");
  EXPECT_TRUE(pair.local.address.starts_with("10.77.0.")) << to_string(pair);
  close_and_see_it_there(reactor, peer, o);
}

// How long the remote side of the selected pair may take to become the host candidate that
// our mDNS query resolves: the responder answers a name at most once a second, and we ask
// three times.
constexpr int kResolvePolls = 100;
constexpr auto kResolvePoll = std::chrono::milliseconds(100);

// Our selected pair, once its remote candidate is a host one or the polls ran out.
Task<e2e::SelectedPair> selected_pair_with_host_remote(Ours o) {
  e2e::SelectedPair pair;
  for (int i = 0; i < kResolvePolls; ++i) {
    pair = co_await selected_pair(o.pc);
    if (pair.found && pair.remote.candidate_type == rtc::ice::CandidateType::kHost) break;
    co_await o.pc->inner()->runtime->sleep(kResolvePoll);
  }
  co_return pair;
}

// Chromium as a user runs it: no grant, so it signals only ".local" names. Our sockets are on
// a multicast-capable veth interface. Chromium's checks come before its answer does and make
// a peer-reflexive pair; our mDNS query then resolves its name, and the remote side of the
// selected pair becomes Chromium's host candidate at its real address.
TEST(DriverMdnsChromium, OnlyLocalNamesFromChromiumConnectAndResolveToTheirHostCandidate) {
  if (!chromium_available()) GTEST_SKIP() << "Chromium is not installed";
  if (!enter_namespace()) GTEST_SKIP() << "needs a network namespace";
  // A default route: without a grant Chromium gathers only on the default route's interface.
  // It also carries the mDNS group; nothing leaves the namespace.
  ASSERT_EQ(std::system("ip route add default dev qa"), 0);
  Reactor reactor;
  auto rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  rtc::e2e::Child peer;
  rtc::e2e::spawn(peer, chromium_argv("answer", true));
  BuildOptions wildcard;
  wildcard.udp = {"0.0.0.0:0"};
  Ours o = run_step(reactor, build_ours(rt, wildcard), "build");
  auto lines = connect_to_chromium(reactor, peer, o);
  auto theirs = candidates_of(lines.theirs);
  ASSERT_FALSE(theirs.empty());
  std::set<uint16_t> ports;
  for (const auto& c : theirs) {
    EXPECT_TRUE(c.is_mdns()) << c.address;
    ports.insert(c.port);
  }
  bulk(reactor, o);
  auto pair = run_step(reactor, selected_pair_with_host_remote(o), "statistics");
  ASSERT_TRUE(pair.found);
  trace("selected: " + to_string(pair));
  EXPECT_EQ(pair.remote.candidate_type, rtc::ice::CandidateType::kHost) << to_string(pair);
  // Chromium gathers on the default route's interface.
  EXPECT_EQ(pair.remote.address, "10.77.0.1") << to_string(pair);
  EXPECT_TRUE(ports.count(pair.remote.port)) << to_string(pair);
  close_and_see_it_there(reactor, peer, o);
}

// Chromium decodes frames written to our track: its decoded count rises by `at_least` while
// rounds of `frames` frames go out. A loaded machine's Chromium drops late frames, so further
// rounds (each from a keyframe) go out until the count has risen, four rounds at most.
void expect_decoding(Reactor& reactor, rtc::e2e::Child& peer, std::shared_ptr<Runtime> rt,
                     std::shared_ptr<TrackLocalStaticRtp> video,
                     std::shared_ptr<rtc::rtp::Packetizer> packetizer, size_t frames,
                     uint64_t at_least, const char* when) {
  uint64_t first = 0, decoded = 0;
  bool seen = false;
  auto note = [&](const std::string& line) {
    uint64_t n = std::stoull(line.substr(7));
    if (!seen) first = n;
    seen = true;
    decoded = std::max(decoded, n);
  };
  for (int round = 0; round < 4 && !(seen && decoded >= first + at_least); ++round) {
    auto sent = reactor.start(send_frames(rt, video, packetizer, frames, frames));
    while (sent.wait_for(0s) != std::future_status::ready) {
      auto line = peer.process->read_line(100ms);
      if (line && line->rfind("frames ", 0) == 0) note(*line);
    }
    EXPECT_TRUE(sent.get().written) << when;
    for (int i = 0; i < 10 && decoded < first + at_least; ++i) {
      auto line = peer.wait_for("frames ", 1s);
      if (line.rfind("frames ", 0) == 0) note(line);
    }
  }
  EXPECT_GE(decoded, first + at_least) << when << ": decoded " << first << " then " << decoded;
}

Task<std::string> restart_offer(Ours o) {
  auto r = co_await o.pc->restart_ice();
  if (!r) throw std::runtime_error(r.error().message);
  co_return co_await offer(o);
}

// With the rebind flag on, our ICE restart binds new sockets, gathers again and renegotiates
// with Chromium; the channels go on over the new pair and, with `track_after`, Chromium
// decodes the frames we write after it.
void restart_against_chromium(bool track_after) {
  Reactor reactor;
  auto rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  rtc::e2e::Child peer;
  rtc::e2e::spawn(peer, chromium_argv("answer"));
  BuildOptions rebinding;
  rebinding.video = true;
  rebinding.rebind_on_ice_restart = true;
  Ours o = run_step(reactor, build_ours(rt, rebinding), "build");
  auto video = run_step(reactor, add_video(o), "add the video track");
  auto first = connect_to_chromium(reactor, peer, o);
  // One numbering across the restart, as the session's track has.
  auto packetizer = video_packetizer();
  expect_decoding(reactor, peer, rt, video, packetizer, 45, 15, "before the restart");

  auto again = run_step(reactor, restart_offer(o), "restart and gather again");
  peer.write_line(again);
  auto a = parse_desc_line(peer.wait_for("desc answer", 60s));
  ASSERT_TRUE(a) << "no answer to the restart";
  ASSERT_TRUE(run_step(reactor, apply_answer(o, *a), "apply the restart's answer"));
  std::set<uint16_t> before, after;
  for (const auto& c : candidates_of(first.ours)) before.insert(c.port);
  for (const auto& c : candidates_of(again)) after.insert(c.port);
  ASSERT_FALSE(after.empty());
  for (uint16_t p : after) EXPECT_FALSE(before.count(p)) << "port " << p << " was not rebound";
  // The channels first: once their bulk has crossed, the new pair carries the connection, and
  // the frames that follow are not lost to the switch.
  bulk(reactor, o);
  if (track_after)
    expect_decoding(reactor, peer, rt, video, packetizer, 90, 30, "after the restart");
  // The old sockets are gone, so what carried the bulk is a pair on the new ones.
  auto pair = run_step(reactor, selected_pair(o.pc), "statistics");
  EXPECT_TRUE(after.count(pair.local.port)) << to_string(pair);
  close_and_see_it_there(reactor, peer, o);
}

TEST(DriverIceRestartChromium, RebindsGathersAgainAndKeepsTheChannels) {
  if (!chromium_available()) GTEST_SKIP() << "Chromium is not installed";
  restart_against_chromium(false);
}

TEST(DriverIceRestartChromium, KeepsDecodingTheTrackAfterTheRestart) {
  if (!chromium_available()) GTEST_SKIP() << "Chromium is not installed";
  restart_against_chromium(true);
}

}  // namespace
}  // namespace webrtc
