// H.264 sent by the connection core over SRTP, decoded by headless Chromium and by aiortc
// (PyAV). Each peer reports "frames <decoded>" as it goes.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/interceptor/nack.hpp"
#include "rtc/interceptor/reports.hpp"
#include "rtc/peer/tests/video_settings.hpp"
#include "rtc/rtcp/rtcp_packet.hpp"
#include "tests/e2e/peer/scenario.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::test {
namespace {

using rtc::testing::video_settings;

struct VideoOutcome {
  uint64_t peer_nacks = 0;  // as the peer reports them
  int nacks = 0;            // RTCP the sender got back, by kind
  int receiver_reports = 0;
  int keyframe_requests = 0;  // PLI or FIR
  int remb = 0;
  double round_trip = 0;  // seconds, from the statistics
};

// Offers one video track, sends 30 frames a second for four seconds (the fixture over and
// over), and expects the peer's decoded count to keep rising.
void send_video_into(e2e::Child& peer, PeerConnectionSettings settings,
                     std::function<bool(const TaggedPacket&)> drop, VideoOutcome& outcome);

VideoOutcome send_video(e2e::Child& peer, PeerConnectionSettings settings = video_settings(),
                        std::function<bool(const TaggedPacket&)> drop = {}) {
  VideoOutcome outcome;
  send_video_into(peer, std::move(settings), std::move(drop), outcome);
  return outcome;
}

void send_video_into(e2e::Child& peer, PeerConnectionSettings settings,
                     std::function<bool(const TaggedPacket&)> drop, VideoOutcome& outcome) {
  ::setenv("TQ_SOURCE_DIR", tq::test::source_dir().c_str(), 0);
  const auto units = h264::test::read_access_units(h264::test::fixture_path());
  ASSERT_FALSE(units.empty());
  PeerOutput out{peer, {}};
  UdpPeer us(std::move(settings));
  us.drop = std::move(drop);
  auto sender = us.pc().add_track({"video-track-0", "video-stream-0", RtpCodecKind::kVideo});
  ASSERT_TRUE(sender);
  negotiate(us, peer, true);
  ASSERT_TRUE(us.run_until(
      [&] { return us.pc().connection_state() == RTCPeerConnectionState::kConnected; }, 20s));
  ASSERT_EQ(us.pc().get_transceivers()[*sender].current_direction,
            RTCRtpTransceiverDirection::kSendonly);

  rtp::PacketizerConfig config;
  config.ssrc = us.pc().get_transceivers()[*sender].sender.ssrc;
  rtp::Packetizer packetizer(config, std::make_unique<h264::H264Payloader>(),
                             rtp::random_sequencer());
  size_t frame = 0;
  auto next = UdpPeer::now();
  uint64_t decoded = 0, half_way = 0;
  ASSERT_TRUE(us.run_until(
      [&] {
        while (UdpPeer::now() >= next && frame < 120) {
          auto packets = packetizer.packetize(UdpPeer::now(), units[frame % units.size()], 3000);
          EXPECT_TRUE(packets);
          for (auto& p : *packets) EXPECT_TRUE(us.pc().write_rtp(*sender, p, UdpPeer::now()));
          ++frame;
          next += std::chrono::milliseconds(33);
        }
        out.pump();
        for (const auto& l : out.lines) {
          if (l.rfind("frames ", 0) != 0) continue;
          uint64_t n = std::stoull(l.substr(7));
          if (frame >= 60 && half_way == 0 && n > 0) half_way = n;
          decoded = std::max(decoded, n);
          std::istringstream rest(l.substr(7));
          uint64_t d = 0, freezes = 0, nacks = 0;
          if (rest >> d >> freezes >> nacks)
            outcome.peer_nacks = std::max(outcome.peer_nacks, nacks);
        }
        out.lines.clear();
        for (const auto& m : us.pc().take_media()) {
          if (!m.rtcp || !m.for_sender) continue;
          auto packets = rtcp::parse(m.data);
          if (!packets) continue;
          for (const auto& p : *packets) {
            outcome.nacks += std::holds_alternative<rtcp::TransportLayerNack>(p);
            outcome.receiver_reports += std::holds_alternative<rtcp::ReceiverReport>(p);
            outcome.keyframe_requests += std::holds_alternative<rtcp::PictureLossIndication>(p) ||
                                         std::holds_alternative<rtcp::FullIntraRequest>(p);
            outcome.remb += std::holds_alternative<rtcp::ReceiverEstimatedMaximumBitrate>(p);
          }
        }
        return frame >= 120 && decoded >= 90;
      },
      20s))
      << "frames sent " << frame << ", decoded " << decoded;
  EXPECT_GT(decoded, half_way);  // still rising in the second half: no freeze
  for (const auto& e : us.pc().get_stats(UdpPeer::now()).entries)
    if (auto* pair = std::get_if<CandidatePairStats>(&e.stats))
      outcome.round_trip = pair->current_round_trip_time;
}

TEST(Video, ChromiumDecodesTheH264WeSend) {
  const std::string dir = tq::test::source_dir() + "/tests/e2e/peer/chromium";
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(dir + "/node_modules/playwright-core"))
    GTEST_SKIP() << "chromium or playwright-core is not installed";
  e2e::Child peer;
  e2e::spawn(peer, {"/usr/bin/node", dir + "/peer.mjs", "answer"});
  send_video(peer);
}

// Three percent of our RTP lost on the way: Chromium's NACKs reach the sender and are
// answered from the NACK responder's history; its receiver reports arrive too.
TEST(Video, ChromiumNacksOverALossyLinkAreAnswered) {
  const std::string dir = tq::test::source_dir() + "/tests/e2e/peer/chromium";
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(dir + "/node_modules/playwright-core"))
    GTEST_SKIP() << "chromium or playwright-core is not installed";
  auto settings = video_settings();
  settings.interceptors = [] {
    interceptor::Registry r;
    r.add(std::make_unique<interceptor::NackResponder>());
    r.add(std::make_unique<interceptor::SenderReportInterceptor>(interceptor::WallClockReference{
        std::chrono::steady_clock::now(), std::chrono::system_clock::now()}));
    return r.build();
  };
  uint32_t state = 12345;
  auto lossy = [&state](const TaggedPacket& p) {
    if (p.payload.size() < 2 || p.payload[0] < 128 || p.payload[0] > 191) return false;
    if (p.payload[1] >= 192 && p.payload[1] <= 223) return false;  // RTCP passes
    state = state * 1103515245u + 12345u;
    return (state >> 16) % 100 < 3;
  };
  e2e::Child peer;
  e2e::spawn(peer, {"/usr/bin/node", dir + "/peer.mjs", "answer"});
  auto outcome = send_video(peer, settings, lossy);
  EXPECT_GT(outcome.peer_nacks, 0u);
  EXPECT_GT(outcome.nacks, 0);
  EXPECT_GT(outcome.receiver_reports, 0);
  EXPECT_GT(outcome.round_trip, 0.0);
  std::cout << "keyframe requests " << outcome.keyframe_requests << ", REMB " << outcome.remb
            << ", round trip " << outcome.round_trip << " s\n";
}

TEST(Video, AiortcDecodesTheH264WeSend) {
  if (!tq::test::run_and_capture({tq::test::kSystemPython, "-c", "import aiortc, av"}))
    GTEST_SKIP() << "python3-aiortc is not installed";
  e2e::Child peer;
  e2e::spawn(peer, {tq::test::kSystemPython,
                    tq::test::source_dir() + "/tests/e2e/peer/aiortc_peer.py", "answer"});
  send_video(peer);
}

}  // namespace
}  // namespace rtc::test
