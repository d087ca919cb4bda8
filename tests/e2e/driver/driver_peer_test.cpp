// Our connection, through the builder, the layer and the real driver on loopback sockets,
// against headless Chromium and aiortc: the session's channels open both ways, bulk data
// crosses each way with matching SHA-256, and a close reaches the other side. The peer
// programs are the connection core's (tests/e2e/peer), with their channel rules by label.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/peer/tests/video_settings.hpp"
#include "rtc/rtp/packetizer.hpp"
#include "tests/e2e/dtls/udp_loop.hpp"
#include "tests/e2e/peer/peer_harness.hpp"
#include "tests/e2e/peer/peer_steps.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/base64.hpp"
#include "tq-base/hex.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

using e2e::add_video;
using e2e::answer;
using e2e::apply_answer;
using e2e::build_ours;
using e2e::bulk_both_ways;
using e2e::close_ours;
using e2e::desc_line;
using e2e::describe_channels;
using e2e::Handler;
using e2e::offer;
using e2e::open_channels;
using e2e::Ours;
using e2e::parse_desc_line;
using e2e::pattern;
using e2e::Reactor;
using e2e::read_pli;
using e2e::run_step;
using e2e::send_frames;
using e2e::sha256_hex;
using e2e::source;
using e2e::trace;
using e2e::wait_open;

struct PeerProgram {
  const char* name;
  std::vector<std::string> (*argv)(const std::string& mode);
  bool (*available)();
};

const PeerProgram kPeers[] = {
    {"Chromium",
     [](const std::string& mode) {
       return std::vector<std::string>{"/usr/bin/node", source("tests/e2e/peer/chromium/peer.mjs"),
                                       mode};
     },
     [] {
       return std::filesystem::exists("/usr/bin/chromium") &&
              std::filesystem::exists("/usr/bin/node") &&
              std::filesystem::exists(source("tests/e2e/chromium/node_modules/playwright-core"));
     }},
    {"Aiortc",
     [](const std::string& mode) {
       return std::vector<std::string>{tq::test::kSystemPython,
                                       source("tests/e2e/peer/aiortc_peer.py"), mode};
     },
     [] {
       return std::filesystem::exists(tq::test::kSystemPython) &&
              tq::test::run_and_capture({tq::test::kSystemPython, "-c", "import aiortc"})
                  .has_value();
     }},
};

TEST(DriverVideo, ChromiumDecodesOurH264AndItsPictureLossRequestReachesTheTrack) {
  const PeerProgram& chromium = kPeers[0];
  if (!chromium.available()) GTEST_SKIP() << "Chromium is not installed";
  ::setenv("TQ_SOURCE_DIR", tq::test::source_dir().c_str(), 0);
  Reactor reactor;
  auto rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  rtc::e2e::Child peer;
  rtc::e2e::spawn(peer, chromium.argv("answer"));
  Ours o = run_step(reactor, build_ours(rt, true), "build");
  auto video = run_step(reactor, add_video(o), "add the video track");
  peer.write_line(run_step(reactor, offer(o), "offer"));
  auto a = parse_desc_line(peer.wait_for("desc answer", 60s));
  ASSERT_TRUE(a);
  ASSERT_TRUE(run_step(reactor, apply_answer(o, *a), "apply the answer"));
  ASSERT_FALSE(peer.wait_for("state connected", 60s).empty());

  auto pli = reactor.start(read_pli(video));
  auto sent = reactor.start(send_frames(rt, video, e2e::video_packetizer(), 150, 40));
  // Chromium reports its decoded count four times a second.
  uint64_t decoded = 0, at_loss = 0;
  while (sent.wait_for(0s) != std::future_status::ready) {
    auto line = peer.process->read_line(std::chrono::milliseconds(100));
    if (!line || line->rfind("frames ", 0) != 0) continue;
    decoded = std::max<uint64_t>(decoded, std::stoull(line->substr(7)));
    if (at_loss == 0 && decoded >= 40) at_loss = decoded;
  }
  auto s = sent.get();
  EXPECT_TRUE(s.written);
  EXPECT_EQ(s.frames, 150u);
  // Decoding goes on after the loss: the keyframes that follow repair it.
  for (int i = 0; i < 20 && decoded < at_loss + 60; ++i) {
    auto line = peer.wait_for("frames ", 1s);
    if (!line.empty()) decoded = std::max<uint64_t>(decoded, std::stoull(line.substr(7)));
  }
  EXPECT_GE(decoded, at_loss + 60) << "decoded " << decoded << ", at the loss " << at_loss;
  ASSERT_EQ(pli.wait_for(10s), std::future_status::ready) << "no picture-loss request";
  EXPECT_TRUE(pli.get());
  EXPECT_TRUE(run_step(reactor, close_ours(o), "close"));
  peer.close_stdin();
}

// aiortc decodes our H.264 with PyAV: the frames it reports keep rising while we write.
// Our offer with the video track and the session's channels to aiortc, answered and open both
// ways; the peer's own channel is taken from the handler, as a session takes it.
class DriverVideoAiortc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPeers[1].available()) GTEST_SKIP() << "aiortc is not installed";
    rtc::e2e::spawn(peer, kPeers[1].argv("answer"));
    o = run_step(reactor, build_ours(rt, true), "build");
    video = run_step(reactor, add_video(o), "add the video track");
    o = run_step(reactor, open_channels(o), "open the channels");
    peer.write_line(run_step(reactor, offer(o), "offer"));
    auto a = parse_desc_line(peer.wait_for("desc answer", 60s));
    ASSERT_TRUE(a) << "no answer from aiortc";
    ASSERT_TRUE(run_step(reactor, apply_answer(o, *a), "apply the answer"));
    ASSERT_FALSE(peer.wait_for("state connected", 60s).empty()) << a->sdp;
    auto opened = run_step(reactor, wait_open(o), "channels open both ways");
    EXPECT_EQ(opened.hello, "hello from peer");
  }

  Reactor reactor;
  std::shared_ptr<AsioRuntime> rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  rtc::e2e::Child peer;
  Ours o;
  std::shared_ptr<TrackLocalStaticRtp> video;
};

TEST_F(DriverVideoAiortc, DecodesOurH264) {
  // No frame is lost on purpose: aiortc is a decoding peer here, not a repairing one.
  auto sent = reactor.start(send_frames(rt, video, e2e::video_packetizer(), 90, SIZE_MAX));
  uint64_t decoded = 0;
  auto note = [&](const std::string& line) {
    if (line.rfind("frames ", 0) == 0)
      decoded = std::max<uint64_t>(decoded, std::stoull(line.substr(7)));
  };
  while (sent.wait_for(0s) != std::future_status::ready)
    if (auto line = peer.process->read_line(100ms)) note(*line);
  EXPECT_TRUE(sent.get().written);
  for (int i = 0; i < 20 && decoded < 60; ++i) note(peer.wait_for("frames ", 1s));
  EXPECT_GE(decoded, 60u) << "aiortc decoded " << decoded << " of 90 frames";
  EXPECT_TRUE(run_step(reactor, close_ours(o), "close"));
  peer.close_stdin();
}

// aiortc asks for a picture when a lost packet keeps a frame open until its jitter buffer
// (128 packets) overflows; nothing answers its NACK, so the request comes, and reaches the
// track's RTCP.
TEST_F(DriverVideoAiortc, PictureLossRequestReachesOurTrack) {
  auto pli = reactor.start(read_pli(video));
  auto sent = reactor.start(send_frames(rt, video, e2e::video_packetizer(), 240, 20));
  while (sent.wait_for(100ms) != std::future_status::ready) (void)peer.process->read_line(0ms);
  EXPECT_TRUE(sent.get().written);
  ASSERT_EQ(pli.wait_for(10s), std::future_status::ready) << "no picture-loss request";
  EXPECT_TRUE(pli.get());
  EXPECT_TRUE(run_step(reactor, close_ours(o), "close"));
  peer.close_stdin();
}

struct Case {
  const PeerProgram* peer;
  bool we_offer;
};

class DriverAgainstPeer : public ::testing::TestWithParam<Case> {};

TEST_P(DriverAgainstPeer, SessionChannelsOpenBulkCrossesEachWayAndACloseReachesThePeer) {
  const Case c = GetParam();
  if (!c.peer->available()) GTEST_SKIP() << c.peer->name << " is not installed";
  const bool chromium = std::string(c.peer->name) == "Chromium";
  // A message over 64 KiB goes to Chromium; aiortc is a correctness peer, not a speed one.
  const size_t bulk = chromium ? (16u << 20) : (4u << 20);
  const size_t message = chromium ? 65536 + 4096 : 16384;
  Reactor reactor;
  auto rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  rtc::e2e::Child peer;
  rtc::e2e::spawn(peer, c.peer->argv(c.we_offer ? "answer" : "offer"));
  Ours o = run_step(reactor, build_ours(rt), "build");
  if (c.we_offer) {
    o = run_step(reactor, open_channels(o), "open the channels");
    peer.write_line(run_step(reactor, offer(o), "offer"));
    auto a = parse_desc_line(peer.wait_for("desc answer", 60s));
    ASSERT_TRUE(a);
    ASSERT_TRUE(run_step(reactor, apply_answer(o, *a), "apply the answer"));
  } else {
    auto remote = parse_desc_line(peer.wait_for("desc offer", 60s));
    ASSERT_TRUE(remote);
    peer.write_line(run_step(reactor, answer(o, *remote), "answer"));
    ASSERT_FALSE(peer.wait_for("state connected", 60s).empty());
    o = run_step(reactor, open_channels(o), "open the channels");
  }
  auto opened = run_step(reactor, wait_open(o), "channels open both ways");
  EXPECT_TRUE(opened.ours_open);
  EXPECT_EQ(opened.hello, "hello from peer");

  auto describe = [&] {
    auto f = reactor.start(describe_channels(o));
    if (f.wait_for(5s) != std::future_status::ready) trace("our channels do not answer");
    while (auto line = peer.process->read_line(std::chrono::milliseconds(200)))
      trace("the peer said: " + *line);
  };
  auto b = run_step(reactor, bulk_both_ways(o, bulk, message), "bulk both ways", 200s, describe);
  EXPECT_EQ(b->received, bulk);
  EXPECT_EQ(b->received_sha, b->source_sha);
  EXPECT_FALSE(b->sent_sha.empty());
  EXPECT_EQ(b->sink_reply, b->sent_sha);

  EXPECT_TRUE(run_step(reactor, close_ours(o), "close"));
  EXPECT_FALSE(peer.wait_for("closed sink", 30s).empty());
  peer.close_stdin();
}

INSTANTIATE_TEST_SUITE_P(Peers, DriverAgainstPeer,
                         ::testing::Values(Case{&kPeers[0], true}, Case{&kPeers[0], false},
                                           Case{&kPeers[1], true}, Case{&kPeers[1], false}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.peer->name) +
                                  (param_info.param.we_offer ? "WeOffer" : "WeAnswer");
                         });

}  // namespace
}  // namespace webrtc
