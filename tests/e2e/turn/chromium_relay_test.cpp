// Our connection and headless Chromium, both relay only through coturn on loopback, over UDP
// and over TCP: the selected pair is relay/relay at both ends (ours by its statistics), data
// crosses each way with matching SHA-256, and Chromium decodes the H.264 our track sends through
// the relay. Every step has a deadline well inside the test's time-out and names itself when it
// misses it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/peer/tests/video_settings.hpp"
#include "rtc/rtp/packetizer.hpp"
#include "tests/e2e/dtls/udp_loop.hpp"
#include "tests/e2e/peer/peer_harness.hpp"
#include "tests/e2e/peer/peer_steps.hpp"
#include "tests/e2e/turn/coturn.hpp"
#include "tests/support/subprocess.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/transport/turn_lifecycle.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using e2e::add_video;
using e2e::apply_answer;
using e2e::close_ours;
using e2e::desc_line;
using e2e::Handler;
using e2e::offer;
using e2e::Ours;
using e2e::parse_desc_line;
using e2e::pattern;
using e2e::Reactor;
using e2e::sha256_hex;
using e2e::source;

struct Bulk {
  std::string sent_sha, sink_reply;  // what we sent; the peer's "sha <hex> <bytes>"
  std::string received_sha, source_sha;
  size_t received = 0;
  // Progress, read by the test thread while the transfer runs.
  std::atomic<size_t> sent_so_far{0}, received_so_far{0};
};

Task<void> send_sink(std::shared_ptr<DataChannel> sink, size_t bulk, size_t message,
                     std::shared_ptr<Bulk> out) {
  std::vector<uint8_t> all;
  all.reserve(bulk);
  for (size_t sent = 0; sent < bulk; sent += message) {
    std::vector<uint8_t> m = pattern(std::min(message, bulk - sent));
    m[0] = static_cast<uint8_t>(sent / message);
    all.insert(all.end(), m.begin(), m.end());
    if (!co_await sink->send(std::move(m))) co_return;
    out->sent_so_far = sent + message;
  }
  out->sent_sha = sha256_hex(all) + " " + std::to_string(all.size());
  (void)co_await sink->send_text("end");
}

// What the peer sends on "source", up to its closing digest.
Task<bool> read_source(std::shared_ptr<DataChannel> source_dc, std::shared_ptr<Bulk> out) {
  std::vector<uint8_t> received;
  while (out->source_sha.empty()) {
    auto e = co_await source_dc->poll_event();
    if (!e) co_return false;
    if (e->kind != DataChannelEvent::Kind::Message) continue;
    if (e->message.is_string) {
      out->source_sha.assign(e->message.data.begin() + 4, e->message.data.end());
    } else {
      received.insert(received.end(), e->message.data.begin(), e->message.data.end());
      out->received_so_far = received.size();
    }
  }
  out->received = received.size();
  out->received_sha = sha256_hex(received);
  co_return true;
}

// The peer's digest of what we sent on "sink". Read beside "source" from the start: a queue
// of "sink" events nobody reads fills with buffered-amount events, and the reply parked
// behind them holds back every channel's messages, "source" too.
Task<bool> read_sink_reply(std::shared_ptr<DataChannel> sink, std::shared_ptr<Bulk> out) {
  while (out->sink_reply.empty()) {
    auto e = co_await sink->poll_event();
    if (!e) co_return false;
    if (e->kind == DataChannelEvent::Kind::Message && e->message.is_string)
      out->sink_reply.assign(e->message.data.begin() + 4, e->message.data.end());
  }
  co_return true;
}

Task<bool> start_bulk(Ours o, size_t bulk, size_t message, std::shared_ptr<Bulk> out) {
  auto sent = co_await o.channels.at("source")->send_text("go " + std::to_string(bulk));
  if (!sent) co_return false;
  auto sink = o.channels.at("sink");
  auto task = send_sink(sink, bulk, message, out);
  (void)co_await o.pc->inner()->runtime->spawn_ambient(std::move(task));
  co_return true;
}

Task<Ours> build_ours(std::shared_ptr<Runtime> rt, std::string url) {
  e2e::BuildOptions options;
  options.video = true;
  options.ice_servers = {{{url}, "alice", "secret"}};
  options.relay_only = true;
  co_return co_await e2e::build_ours(rt, options);
}

Task<Ours> open_bulk_channels(Ours o) {
  for (const char* label : {"sink", "source"}) {
    auto dc = co_await o.pc->create_data_channel(label, std::nullopt);
    if (!dc) throw std::runtime_error("create_data_channel");
    o.channels[label] = *dc;
  }
  co_return o;
}

Task<bool> wait_channels_open(Ours o) {
  for (auto& [label, dc] : o.channels) {
    for (;;) {
      auto e = co_await dc->poll_event();
      if (!e) co_return false;
      if (e->kind == DataChannelEvent::Kind::Open) break;
    }
  }
  co_return true;
}

// The relay candidates our end offered, from the description it sent.
std::vector<std::string> candidate_types(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(" typ ");
    if (line.rfind("a=candidate:", 0) == 0 && at != std::string::npos)
      out.push_back(line.substr(at + 5, line.find_first_of(" \r", at + 5) - at - 5));
  }
  return out;
}

// Frames paced at 30 a second from the fixture (a keyframe every 30 frames).
Task<size_t> send_frames(std::shared_ptr<Runtime> rt, std::shared_ptr<TrackLocalStaticRtp> video,
                         size_t frames) {
  const auto units = rtc::h264::test::read_access_units(rtc::h264::test::fixture_path());
  rtc::rtp::PacketizerConfig config;
  config.ssrc = rtc::rtp::Ssrc(0x51525354);
  rtc::rtp::Packetizer packetizer(config, std::make_unique<rtc::h264::H264Payloader>(),
                                  rtc::rtp::random_sequencer());
  size_t n = 0;
  for (; n < frames && !units.empty(); ++n) {
    auto packets = packetizer.packetize(rt->now(), units[n % units.size()], 3000);
    if (!packets) break;
    for (auto& p : *packets)
      if (!co_await video->write_rtp(std::move(p))) co_return n;
    co_await rt->sleep(std::chrono::milliseconds(33));
  }
  co_return n;
}

// The peer's "progress <sink bytes received> <source bytes sent>", newest first.
struct PeerProgress {
  std::string last = "none";
  void take(const std::string& line) {
    if (line.rfind("progress ", 0) == 0) last = line.substr(9);
  }
};

// Waits for the bulk transfer while either end still moves: it fails, naming how far each
// direction got, once nothing has moved for `stall` or after `limit` in all.
bool wait_bulk(std::future<bool>& source_done, std::future<bool>& sink_done, const Bulk& b,
               rtc::e2e::Child& peer, std::chrono::seconds stall, std::chrono::seconds limit) {
  PeerProgress progress;
  const auto start = std::chrono::steady_clock::now();
  auto moved_at = start;
  std::string seen;
  for (;;) {
    if (source_done.wait_for(0s) == std::future_status::ready &&
        sink_done.wait_for(0s) == std::future_status::ready)
      return source_done.get() && sink_done.get();
    if (auto line = peer.process->read_line(200ms)) progress.take(*line);
    const std::string now_seen = std::to_string(b.sent_so_far) + "/" +
                                 std::to_string(b.received_so_far) + "/" + progress.last;
    const auto now = std::chrono::steady_clock::now();
    if (now_seen != seen) {
      seen = now_seen;
      moved_at = now;
    }
    if (now - moved_at > stall || now - start > limit) {
      ADD_FAILURE() << "the bulk transfer did not finish: we sent " << b.sent_so_far
                    << " bytes and received " << b.received_so_far
                    << "; the peer's last progress (sink received, source sent): " << progress.last;
      return false;
    }
  }
}

class ChromiumRelay : public ::testing::TestWithParam<const char*> {};

TEST_P(ChromiumRelay, DataBothWaysAndOurH264DecodedThroughCoturn) {
  if (!e2e::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
  if (!tq::test::coturn_installed()) GTEST_SKIP() << "coturn is not installed";
  ::setenv("TQ_SOURCE_DIR", tq::test::source_dir().c_str(), 0);
  tq::test::Coturn server;
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_ready()) << "coturn did not answer a Binding request";
  const std::string url = server.url(GetParam());
  constexpr size_t kBulk = 4u << 20;
  Reactor reactor;
  auto rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  rtc::e2e::Child peer;
  rtc::e2e::spawn(
      peer, {"/usr/bin/node", source("tests/e2e/turn/chromium_relay.mjs"), url, "alice", "secret"});
  auto built = reactor.run_within(build_ours(rt, url), 20s, "building our connection");
  ASSERT_TRUE(built);
  Ours o = *built;
  auto video = reactor.run_within(add_video(o), 10s, "adding our video track");
  ASSERT_TRUE(video);
  auto opened = reactor.run_within(open_bulk_channels(o), 10s, "creating our channels");
  ASSERT_TRUE(opened);
  o = *opened;
  // Gathering ends within the client's transaction time-out (7.8 s) and the TCP hold-back.
  const auto our_offer = reactor.run_within(offer(o), 30s, "gathering our relayed offer");
  ASSERT_TRUE(our_offer);
  auto ours_parsed = parse_desc_line(*our_offer);
  ASSERT_TRUE(ours_parsed);
  const auto our_types = candidate_types(ours_parsed->sdp);
  ASSERT_FALSE(our_types.empty()) << "our offer carries no candidate";
  for (const auto& t : our_types) EXPECT_EQ(t, "relay");
  peer.write_line(*our_offer);
  auto a = parse_desc_line(peer.wait_for("desc answer", 60s));
  ASSERT_TRUE(a) << "Chromium gave no answer within 60 s";
  for (const auto& t : candidate_types(a->sdp)) EXPECT_EQ(t, "relay");
  auto applied = reactor.run_within(apply_answer(o, *a), 10s, "applying Chromium's answer");
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ(peer.wait_for("pair ", 60s), "pair relay relay")
      << "Chromium selected no relay pair within 60 s";
  auto open = reactor.run_within(wait_channels_open(o), 30s, "opening our channels");
  ASSERT_TRUE(open && *open);

  auto b = std::make_shared<Bulk>();
  auto source_done = reactor.start(read_source(o.channels.at("source"), b));
  auto sink_done = reactor.start(read_sink_reply(o.channels.at("sink"), b));
  auto started = reactor.run_within(start_bulk(o, kBulk, 16384, b), 10s, "starting the transfer");
  ASSERT_TRUE(started && *started);
  if (!wait_bulk(source_done, sink_done, *b, peer, 30s, 120s)) {
    (void)reactor.run_within(close_ours(o), 10s, "closing our connection after the stall");
    (void)Reactor::finish_within(source_done, 10s, "ending the source reader after the close");
    (void)Reactor::finish_within(sink_done, 10s, "ending the sink reader after the close");
    return;
  }
  EXPECT_EQ(b->received, kBulk);
  EXPECT_EQ(b->received_sha, b->source_sha);
  EXPECT_FALSE(b->sent_sha.empty());
  EXPECT_EQ(b->sink_reply, b->sent_sha);
  // Nomination may end after the channels open: our statistics are read after the bulk.
  auto pair = reactor.run_within(e2e::selected_pair(o.pc), 10s, "reading our selected pair");
  if (pair) {
    EXPECT_EQ(pair->local.candidate_type, rtc::ice::CandidateType::kRelay) << to_string(*pair);
    EXPECT_EQ(pair->remote.candidate_type, rtc::ice::CandidateType::kRelay) << to_string(*pair);
    EXPECT_EQ(pair->local.url, url) << to_string(*pair);
  }

  auto sent = reactor.start(send_frames(rt, video.value(), 90));
  uint64_t decoded = 0;
  while (sent.wait_for(0s) != std::future_status::ready || decoded < 60) {
    auto line = peer.wait_for("frames ", 2s);
    if (line.empty()) break;
    decoded = std::max<uint64_t>(decoded, std::stoull(line.substr(7)));
  }
  EXPECT_EQ(Reactor::finish_within(sent, 20s, "sending our frames"), std::optional<size_t>(90));
  EXPECT_GE(decoded, 60u) << "Chromium's decoded frames stopped at " << decoded;
  auto closed = reactor.run_within(close_ours(o), 10s, "closing our connection");
  EXPECT_TRUE(closed && *closed);
  peer.close_stdin();
  // The release task confirms both of our allocations with coturn and ends.
  for (int i = 0; i < 300 && running_release_tasks() > 0; ++i)
    (void)reactor.start(rt->sleep(10ms)).wait_for(1s);
  EXPECT_EQ(running_release_tasks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ChromiumRelay, ::testing::Values("udp", "tcp"));

}  // namespace
}  // namespace webrtc
