// Two of our connections, relay only, through coturn on loopback: every candidate either end
// offers is a relay candidate, and a data channel carries data both ways intact.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstring>
#include <sstream>

#include "tests/e2e/turn/coturn.hpp"
#include "tq-base/log.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/transport/turn_lifecycle.hpp"
#include "webrtc/peer_connection/transport/turn_tcp_stream.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

class Recorder final : public PeerConnectionEventHandler {
 public:
  Recorder() {
    auto [cs, cq] = primitives::channel<rtc::ice::RTCIceCandidateInit>(1024);
    candidates_in = cs;
    candidates = cq;
    auto [ds, dq] = primitives::channel<std::shared_ptr<DataChannel>>(16);
    channels_in = ds;
    channels = dq;
  }
  Task<void> on_ice_candidate(rtc::RTCIceCandidate c) override {
    (void)candidates_in.try_send(c.to_json());
    co_return;
  }
  Task<void> on_data_channel(std::shared_ptr<DataChannel> channel) override {
    (void)channels_in.try_send(std::move(channel));
    co_return;
  }
  primitives::Sender<rtc::ice::RTCIceCandidateInit> candidates_in;
  primitives::BoundedQueue<rtc::ice::RTCIceCandidateInit> candidates;
  primitives::Sender<std::shared_ptr<DataChannel>> channels_in;
  primitives::BoundedQueue<std::shared_ptr<DataChannel>> channels;
  std::vector<std::string> seen;
};

void fail_with(std::string what) { throw std::runtime_error(what); }

Task<std::shared_ptr<PeerConnection>> build(std::shared_ptr<Runtime> rt,
                                            std::shared_ptr<Recorder> handler,
                                            rtc::RTCIceServer server, bool rebind) {
  rtc::RTCConfiguration config;
  config.ice_servers = {server};
  config.ice_transport_policy = rtc::RTCIceTransportPolicy::kRelay;
  PeerConnectionBuilder b;
  b.with_runtime(rt).with_event_handler(handler).with_udp_addrs({"127.0.0.1:0"});
  b.with_configuration(config);
  DriverSettings settings;
  settings.rebind_on_ice_restart = rebind;
  b.with_driver_settings(settings);
  auto pc = co_await b.build();
  if (!pc) fail_with(pc.error().message);
  co_return *pc;
}

Task<void> forward_all(std::shared_ptr<Recorder> from, std::shared_ptr<PeerConnection> to) {
  for (;;) {
    auto c = co_await from->candidates.recv();
    if (!c || c->candidate.empty()) co_return;
    from->seen.push_back(c->candidate);
    (void)co_await to->add_ice_candidate(*c);
  }
}

Task<std::optional<DataChannelEvent>> next_of(std::shared_ptr<DataChannel> dc,
                                              DataChannelEvent::Kind kind) {
  for (;;) {
    auto e = co_await dc->poll_event();
    if (!e || e->kind == kind) co_return e;
  }
}

std::string sha256_of_pattern(size_t total, uint8_t seed) {
  std::vector<uint8_t> all(total);
  for (size_t i = 0; i < total; ++i) all[i] = static_cast<uint8_t>(i * 31 + seed);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(all.data(), all.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

Task<void> send_pattern(std::shared_ptr<DataChannel> dc, size_t total, uint8_t seed) {
  constexpr size_t kMessage = 16 * 1024;
  for (size_t at = 0; at < total; at += kMessage) {
    std::vector<uint8_t> m(std::min(kMessage, total - at));
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>((at + i) * 31 + seed);
    auto r = co_await dc->send(std::move(m));
    if (!r) fail_with(r.error().message);
  }
}

Task<std::string> receive_hash(std::shared_ptr<DataChannel> dc, size_t total) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  size_t got = 0;
  while (got < total) {
    auto m = co_await next_of(dc, DataChannelEvent::Kind::Message);
    if (!m) break;
    EVP_DigestUpdate(ctx, m->message.data.data(), m->message.data.size());
    got += m->message.data.size();
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  co_return std::string(reinterpret_cast<char*>(md), len);
}

// The release tasks run on the connections' runtime: keep it turning until they end.
Task<void> wait_for_release_tasks(std::shared_ptr<Runtime> rt) {
  for (int i = 0; i < 500 && running_release_tasks() > 0; ++i) co_await rt->sleep(10ms);
}

// Writers of closed TURN streams end once what they hold is written.
Task<void> wait_for_stream_writers(std::shared_ptr<Runtime> rt) {
  for (int i = 0; i < 500 && running_turn_stream_writers() > 0; ++i) co_await rt->sleep(10ms);
}

struct Outcome {
  std::vector<std::string> a_candidates, b_candidates;
  std::string at_b, at_a;
  std::string after_restart_at_b, after_restart_at_a;
};

// One offer and answer, then the candidates of both ends to the other until each ends them.
Task<void> negotiate(std::shared_ptr<Runtime> rt, std::shared_ptr<PeerConnection> a,
                     std::shared_ptr<Recorder> ha, std::shared_ptr<PeerConnection> b,
                     std::shared_ptr<Recorder> hb, bool restart) {
  std::optional<rtc::RTCOfferOptions> options;
  if (restart) options = rtc::RTCOfferOptions{true};
  auto offer = co_await a->create_offer(options);
  if (!offer) fail_with("create_offer");
  (void)co_await a->set_local_description(*offer);
  (void)co_await b->set_remote_description(rtc::RTCSessionDescription::offer(offer->sdp));
  auto answer = co_await b->create_answer(std::nullopt);
  (void)co_await b->set_local_description(*answer);
  (void)co_await a->set_remote_description(rtc::RTCSessionDescription::answer(answer->sdp));
  (void)co_await rt->spawn_ambient(forward_all(ha, b));
  (void)co_await rt->spawn_ambient(forward_all(hb, a));
}

Task<Outcome> relayed_exchange(std::shared_ptr<Runtime> rt, std::string url, size_t total,
                               bool restart) {
  auto ha = std::make_shared<Recorder>();
  auto hb = std::make_shared<Recorder>();
  const rtc::RTCIceServer server{{url}, "alice", "secret"};  // named: no temporaries in co_await
  auto a = co_await build(rt, ha, server, restart);
  auto b = co_await build(rt, hb, server, restart);
  auto dca = co_await a->create_data_channel("data", std::nullopt);
  if (!dca) fail_with("create_data_channel");
  co_await negotiate(rt, a, ha, b, hb, false);
  auto dcb = co_await hb->channels.recv();
  if (!dcb) fail_with("no remote channel");
  (void)co_await next_of(*dca, DataChannelEvent::Kind::Open);
  Outcome out;
  (void)co_await rt->spawn_ambient(send_pattern(*dca, total, 1));
  out.at_b = co_await receive_hash(*dcb, total);
  (void)co_await rt->spawn_ambient(send_pattern(*dcb, total, 2));
  out.at_a = co_await receive_hash(*dca, total);
  out.a_candidates = ha->seen;
  out.b_candidates = hb->seen;
  if (restart) {
    // Both ends release their relays, allocate from new sockets, and the channel goes on.
    co_await negotiate(rt, a, ha, b, hb, true);
    (void)co_await rt->spawn_ambient(send_pattern(*dca, total, 3));
    out.after_restart_at_b = co_await receive_hash(*dcb, total);
    (void)co_await rt->spawn_ambient(send_pattern(*dcb, total, 4));
    out.after_restart_at_a = co_await receive_hash(*dca, total);
    out.a_candidates = ha->seen;
    out.b_candidates = hb->seen;
  }
  (void)co_await a->close();
  (void)co_await b->close();
  co_return out;
}

class RelayOnly : public ::testing::TestWithParam<const char*> {};

TEST_P(RelayOnly, TwoOfOursThroughCoturn) {
  if (!tq::test::coturn_installed()) GTEST_SKIP() << "coturn is not installed";
  tq::test::Coturn server;
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_ready());
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto relayer_log = tq::base::logger("webrtc::peer_connection::transport::turn_relayer");
  relayer_log->sinks().push_back(sink);
  relayer_log->set_level(spdlog::level::debug);
  testing::Loop loop;
  auto rt = std::make_shared<AsioRuntime>();
  constexpr size_t kTotal = 4 << 20;
  auto out = loop.run(relayed_exchange(rt, server.url(GetParam()), kTotal, false), 2);
  // Closing released both allocations through the release task, which ends once coturn
  // confirmed them (2 s at most).
  loop.run(wait_for_release_tasks(rt), 2);
  relayer_log->sinks().pop_back();
  EXPECT_EQ(running_release_tasks(), 0u);
  size_t confirmed = 0;
  for (size_t at = 0;
       (at = lines.str().find("released (the server confirmed)", at)) != std::string::npos; ++at)
    ++confirmed;
  // Over TCP the release task takes the streams over and the answers come back through them.
  EXPECT_EQ(confirmed, 2u) << lines.str();
  ASSERT_FALSE(out.a_candidates.empty());
  ASSERT_FALSE(out.b_candidates.empty());
  for (const auto& c : out.a_candidates) EXPECT_NE(c.find("typ relay"), std::string::npos) << c;
  for (const auto& c : out.b_candidates) EXPECT_NE(c.find("typ relay"), std::string::npos) << c;
  EXPECT_EQ(out.at_b, sha256_of_pattern(kTotal, 1));
  EXPECT_EQ(out.at_a, sha256_of_pattern(kTotal, 2));
}

// A time-limited credential: the user name is the expiry and the user, the password the
// Base64 of its HMAC-SHA1 under the server's secret.
rtc::RTCIceServer rest_credential(const std::string& url, std::chrono::seconds valid) {
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + valid)
                          .count();
  const std::string user = std::to_string(expiry) + ":alice";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), tq::test::kTurnRestSecret, static_cast<int>(strlen(tq::test::kTurnRestSecret)),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &len);
  std::string password(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(password.data()), mac,
                                static_cast<int>(len));
  password.resize(static_cast<size_t>(n));
  return {{url}, user, password};
}

struct Rotated {
  std::string before_at_b, after_at_b, after_at_a;
};

// Up on the first credentials; both ends get new ones through set_configuration and a
// renegotiation, then outlive the allocations' short lifetime twice over before sending again.
Task<Rotated> rotated_exchange(std::shared_ptr<Runtime> rt, std::string url, size_t total) {
  auto ha = std::make_shared<Recorder>();
  auto hb = std::make_shared<Recorder>();
  const auto first = rest_credential(url, 1h);
  auto a = co_await build(rt, ha, first, false);
  auto b = co_await build(rt, hb, first, false);
  auto dca = co_await a->create_data_channel("data", std::nullopt);
  if (!dca) fail_with("create_data_channel");
  co_await negotiate(rt, a, ha, b, hb, false);
  auto dcb = co_await hb->channels.recv();
  if (!dcb) fail_with("no remote channel");
  (void)co_await next_of(*dca, DataChannelEvent::Kind::Open);
  Rotated out;
  (void)co_await rt->spawn_ambient(send_pattern(*dca, total, 1));
  out.before_at_b = co_await receive_hash(*dcb, total);
  rtc::RTCConfiguration config;
  config.ice_servers = {rest_credential(url, 2h)};
  config.ice_transport_policy = rtc::RTCIceTransportPolicy::kRelay;
  const std::vector<std::shared_ptr<PeerConnection>> both{a, b};
  for (const auto& pc : both) {
    auto set = co_await pc->set_configuration(config);
    if (!set) fail_with(set.error().message);
  }
  co_await negotiate(rt, a, ha, b, hb, false);
  co_await rt->sleep(13s);  // past two 6 s lifetimes: the relays live only by their refreshes
  (void)co_await rt->spawn_ambient(send_pattern(*dca, total, 3));
  out.after_at_b = co_await receive_hash(*dcb, total);
  (void)co_await rt->spawn_ambient(send_pattern(*dcb, total, 4));
  out.after_at_a = co_await receive_hash(*dca, total);
  (void)co_await a->close();
  (void)co_await b->close();
  co_return out;
}

size_t count_of(const std::string& all, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = all.find(needle, at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_P(RelayOnly, AnIceRestartReallocatesFromNewSockets) {
  if (!tq::test::coturn_installed()) GTEST_SKIP() << "coturn is not installed";
  tq::test::Coturn server;
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_ready());
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto relayer_log = tq::base::logger("webrtc::peer_connection::transport::turn_relayer");
  relayer_log->sinks().push_back(sink);
  relayer_log->set_level(spdlog::level::debug);
  // Allocations over a TURN stream are started and logged by the TCP module.
  auto tcp_log = tq::base::logger("webrtc::peer_connection::transport::turn_tcp");
  tcp_log->sinks().push_back(sink);
  tcp_log->set_level(spdlog::level::debug);
  testing::Loop loop;
  auto rt = std::make_shared<AsioRuntime>();
  constexpr size_t kTotal = 1 << 20;
  auto out = loop.run(relayed_exchange(rt, server.url(GetParam()), kTotal, true), 2);
  loop.run(wait_for_release_tasks(rt), 2);
  loop.run(wait_for_stream_writers(rt), 2);
  relayer_log->sinks().pop_back();
  tcp_log->sinks().pop_back();
  // The rebind ended the first TURN streams' writers too, not only the last ones.
  EXPECT_EQ(running_turn_stream_writers(), 0u);
  const std::string all = lines.str();
  // Each end: its first relay released and abandoned at the restart, a second allocation made.
  EXPECT_EQ(count_of(all, "release not confirmed before the connection closed"), 2u) << all;
  EXPECT_GE(count_of(all, "TURN allocation started from"), 4u) << all;
  EXPECT_EQ(out.at_b, sha256_of_pattern(kTotal, 1));
  EXPECT_EQ(out.after_restart_at_b, sha256_of_pattern(kTotal, 3));
  EXPECT_EQ(out.after_restart_at_a, sha256_of_pattern(kTotal, 4));
  for (const auto& c : out.a_candidates) EXPECT_NE(c.find("typ relay"), std::string::npos) << c;
}

TEST_P(RelayOnly, RestCredentialsRotatedMidCall) {
  if (!tq::test::coturn_installed()) GTEST_SKIP() << "coturn is not installed";
  tq::test::Coturn server({"--max-allocate-lifetime", "6"}, true);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_ready());
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto relayer_log = tq::base::logger("webrtc::peer_connection::transport::turn_relayer");
  relayer_log->sinks().push_back(sink);
  relayer_log->set_level(spdlog::level::debug);
  testing::Loop loop;
  auto rt = std::make_shared<AsioRuntime>();
  constexpr size_t kTotal = 1 << 20;
  auto out = loop.run(rotated_exchange(rt, server.url(GetParam()), kTotal), 2);
  loop.run(wait_for_release_tasks(rt), 2);
  relayer_log->sinks().pop_back();
  const std::string all = lines.str();
  // A new REST user name: each end's allocation keeps refreshing under its own.
  EXPECT_EQ(count_of(all, "name another user; the allocation keeps its own"), 2u) << all;
  EXPECT_EQ(count_of(all, "refresh failed"), 0u) << all;
  EXPECT_EQ(out.before_at_b, sha256_of_pattern(kTotal, 1));
  EXPECT_EQ(out.after_at_b, sha256_of_pattern(kTotal, 3));
  EXPECT_EQ(out.after_at_a, sha256_of_pattern(kTotal, 4));
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayOnly, ::testing::Values("udp", "tcp"));

}  // namespace
}  // namespace webrtc
