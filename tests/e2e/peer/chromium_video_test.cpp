// H.264 sent by the connection core over SRTP is decoded by headless Chromium.

#include <gtest/gtest.h>

#include <filesystem>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/peer/tests/video_settings.hpp"
#include "rtc/rtp/extensions.hpp"
#include "tests/e2e/peer/scenario.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::test {
namespace {

using rtc::testing::video_settings;

// Streams the H.264 fixture to a browser peer and judges success by the decoded-frame counts that
// the peer prints. The track is added before negotiation so that our offer contains it, and
// packets flow only once the connection is up. From then on a single polling predicate does
// everything: it sends the frames that are due, reads the peer's lines and decides when to stop.
TEST(ChromiumVideo, DecodesTheH264WeSend) {
  const std::string dir = tq::test::source_dir() + "/tests/e2e/peer/chromium";
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(dir + "/node_modules/playwright-core"))
    GTEST_SKIP() << "chromium or playwright-core is not installed";
  ::setenv("TQ_SOURCE_DIR", tq::test::source_dir().c_str(), 0);
  const auto units = h264::test::read_access_units(h264::test::fixture_path());
  ASSERT_FALSE(units.empty());

  e2e::Child peer;
  e2e::spawn(peer, {"/usr/bin/node", dir + "/peer.mjs", "answer"});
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
  config.payload_type = rtp::PayloadType(102);
  // The packets must bear the SSRC that the connection gave this sender, so it is read back and
  // not chosen here.
  config.ssrc = us.pc().get_transceivers()[*sender].sender.ssrc;
  rtp::Packetizer packetizer(config, std::make_unique<h264::H264Payloader>(),
                             rtp::random_sequencer());
  // 30 frames a second for four seconds, the fixture over and over.
  size_t frame = 0;
  auto next = UdpPeer::now();
  uint64_t decoded = 0, first_decoded = 0;
  ASSERT_TRUE(us.run_until(
      [&] {
        // Sends every frame whose time has come, so a late call catches up: 100 ms after the first
        // due time, the frames for 0, 33, 66 and 99 ms go out together. The schedule thus doesn't
        // drift with the polling interval.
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
          // Remembers the first non-zero count seen after at least 60 frames were sent, as the
          // mark that the final count must exceed.
          if (frame >= 60 && first_decoded == 0 && n > 0) first_decoded = n;
          decoded = std::max(decoded, n);
        }
        // Lines already counted are dropped so that the next call doesn't parse them again.
        out.lines.clear();
        // Asking for 90 of 120 leaves room for 30 frames that the peer never reports as decoded,
        // such as any sent before its decoder got going.
        return frame >= 120 && decoded >= 90;
      },
      20s))
      << "frames sent " << frame << ", decoded " << decoded;
  // Still rising in the second half: no freeze.
  EXPECT_GT(decoded, first_decoded);
}

}  // namespace
}  // namespace rtc::test
