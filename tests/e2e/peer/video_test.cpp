// H.264 sent by the connection core over SRTP, decoded by headless Chromium and by aiortc
// (PyAV). Each peer reports "frames <decoded>" as it goes.

#include <gtest/gtest.h>

#include <filesystem>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/peer/tests/video_settings.hpp"
#include "tests/e2e/peer/scenario.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::test {
namespace {

using rtc::testing::video_settings;

// Offers one video track, sends 30 frames a second for four seconds (the fixture over and
// over), and expects the peer's decoded count to keep rising.
void send_video(e2e::Child& peer) {
  ::setenv("TQ_SOURCE_DIR", tq::test::source_dir().c_str(), 0);
  const auto units = h264::test::read_access_units(h264::test::fixture_path());
  ASSERT_FALSE(units.empty());
  PeerOutput out{peer, {}};
  UdpPeer us(video_settings());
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
        }
        out.lines.clear();
        return frame >= 120 && decoded >= 90;
      },
      20s))
      << "frames sent " << frame << ", decoded " << decoded;
  EXPECT_GT(decoded, half_way);  // still rising in the second half: no freeze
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
