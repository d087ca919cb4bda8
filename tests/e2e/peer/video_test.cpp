// H.264 sent by the connection core over SRTP, decoded by headless Chromium and by aiortc
// (PyAV). Each peer reports "frames <decoded>" as it goes.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <unordered_map>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/interceptor/nack.hpp"
#include "rtc/interceptor/reports.hpp"
#include "rtc/peer/tests/video_settings.hpp"
#include "rtc/rtcp/rtcp_packet.hpp"
#include "rtc/rtp/extensions.hpp"
#include "tests/e2e/peer/scenario.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-core/media_feedback/feedback_interceptor.hpp"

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
  auto sender =
      us.pc().add_track({"video-track-0", "video-stream-0", RtpCodecKind::kVideo}, UdpPeer::now());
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
          const auto* packets = m.rtcp();
          if (!packets || !m.for_sender) continue;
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
      !std::filesystem::exists(dir + "/../../chromium/node_modules/playwright-core"))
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
      !std::filesystem::exists(dir + "/../../chromium/node_modules/playwright-core"))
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

bool is_idr(const std::vector<uint8_t>& unit) {
  for (auto nal : h264::split_annexb(unit))
    if (!nal.empty() && h264::nal_type(nal[0]) == h264::kNalIdr) return true;
  return false;
}

// One delta frame is lost for good: its packets and every retransmission of them are
// dropped, and no keyframe follows on its own. Chromium cannot repair the picture and asks
// for a keyframe (PLI or FIR), which reaches our sender; the IDR we answer with makes its
// decoded count rise again. Every RTP packet on the wire carries abs-send-time, as the
// host's do; with goog-remb negotiated, Chromium's REMB reaches the sender too, with a
// positive bitrate.
TEST(Video, ChromiumAsksForAKeyframeAfterAnUnrepairableLossAndSendsRemb) {
  const std::string dir = tq::test::source_dir() + "/tests/e2e/peer/chromium";
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(dir + "/../../chromium/node_modules/playwright-core"))
    GTEST_SKIP() << "chromium or playwright-core is not installed";
  ::setenv("TQ_SOURCE_DIR", tq::test::source_dir().c_str(), 0);
  const auto units = h264::test::read_access_units(h264::test::fixture_path());
  ASSERT_FALSE(units.empty());
  ASSERT_TRUE(is_idr(units.front()));
  std::vector<size_t> delta;  // the units that are not IDR
  for (size_t i = 0; i < units.size(); ++i)
    if (!is_idr(units[i])) delta.push_back(i);
  ASSERT_FALSE(delta.empty());

  // The host's feedback interceptor sits last, next to the network, and reads Chromium's RTCP.
  auto feedback = std::make_shared<tq::core::media_feedback::FeedbackStats>();
  auto settings = video_settings();
  settings.interceptors = [feedback] {
    interceptor::Registry r;
    r.add(std::make_unique<interceptor::NackResponder>());
    r.add(std::make_unique<interceptor::SenderReportInterceptor>(interceptor::WallClockReference{
        std::chrono::steady_clock::now(), std::chrono::system_clock::now()}));
    r.add(
        std::make_unique<tq::core::media_feedback::FeedbackInterceptor>(feedback, UdpPeer::now()));
    return r.build();
  };
  std::set<uint16_t> lost;  // sequence numbers of the lost frame, sent or resent
  uint64_t dropped = 0, rtp_out = 0, stamped_out = 0;
  std::optional<uint8_t> send_time_id;
  auto drop = [&](const TaggedPacket& p) {
    if (p.payload.size() < 12 || p.payload[0] < 128 || p.payload[0] > 191) return false;
    if (p.payload[1] >= 192 && p.payload[1] <= 223) return false;  // RTCP passes
    // SRTP leaves the header, extensions included, in the clear.
    ++rtp_out;
    if (auto head = rtp::Packet::parse(p.payload); head && send_time_id) {
      auto value = head->header.get_extension(*send_time_id);
      stamped_out += value && value->size() == 3;
    }
    const bool hit = lost.count(static_cast<uint16_t>(p.payload[2] << 8 | p.payload[3])) > 0;
    dropped += hit;
    return hit;
  };

  e2e::Child peer;
  e2e::spawn(peer, {"/usr/bin/node", dir + "/peer.mjs", "answer"});
  PeerOutput out{peer, {}};
  UdpPeer us(std::move(settings));
  us.drop = drop;
  auto sender =
      us.pc().add_track({"video-track-0", "video-stream-0", RtpCodecKind::kVideo}, UdpPeer::now());
  ASSERT_TRUE(sender);
  negotiate(us, peer, true);
  const std::string answer = us.pc().remote_description()->sdp;
  ASSERT_NE(answer.find(std::string(rtp::kAbsSendTimeUri)), std::string::npos) << answer;
  ASSERT_NE(answer.find(" goog-remb"), std::string::npos) << answer;
  ASSERT_TRUE(us.run_until(
      [&] { return us.pc().connection_state() == RTCPeerConnectionState::kConnected; }, 20s));
  auto parameters = us.pc().get_parameters(*sender);
  ASSERT_TRUE(parameters);
  for (const auto& e : parameters->header_extensions)
    if (e.uri == rtp::kAbsSendTimeUri) send_time_id = e.id;
  ASSERT_TRUE(send_time_id);

  rtp::PacketizerConfig config;
  config.ssrc = us.pc().get_transceivers()[*sender].sender.ssrc;
  rtp::Packetizer packetizer(config, std::make_unique<h264::H264Payloader>(),
                             rtp::random_sequencer());
  enum class Phase { kClean, kStalled, kRecovering } phase = Phase::kClean;
  size_t at = 0;  // kClean and kRecovering: index in `units`; kStalled: in `delta`
  auto next = UdpPeer::now();
  uint64_t decoded = 0, pli = 0, pli_at_loss = 0, decoded_at_loss = 0, decoded_at_request = 0;
  int requests = 0, remb = 0;  // keyframe requests after the loss; REMB all the way
  float remb_bitrate = 0;
  auto send_frame = [&](const std::vector<uint8_t>& unit, bool lose) {
    auto packets = packetizer.packetize(UdpPeer::now(), unit, 3000);
    ASSERT_TRUE(packets);
    for (auto& p : *packets) {
      if (lose) lost.insert(p.header.sequence_number);
      ASSERT_TRUE(us.pc().write_rtp(*sender, p, UdpPeer::now()));
    }
  };
  auto step = [&] {
    while (UdpPeer::now() >= next) {
      next += std::chrono::milliseconds(33);
      switch (phase) {
        case Phase::kClean:
          // After a second of clean video, the next delta frame is lost.
          if (decoded >= 20 && !is_idr(units[at % units.size()])) {
            phase = Phase::kStalled;
            pli_at_loss = pli;
            decoded_at_loss = decoded;
            send_frame(units[at % units.size()], true);
            at = 0;
            break;
          }
          send_frame(units[at++ % units.size()], false);
          break;
        case Phase::kStalled:
          // Delta frames only: no keyframe until one is asked for.
          send_frame(units[delta[at++ % delta.size()]], false);
          break;
        case Phase::kRecovering:
          send_frame(units[at++ % units.size()], false);
          break;
      }
    }
    out.pump();
    for (const auto& l : out.lines) {
      std::istringstream words(l);
      std::string tag;
      uint64_t d = 0, freezes = 0, nacks = 0, p = 0;
      if (!(words >> tag >> d >> freezes >> nacks >> p) || tag != "frames") continue;
      decoded = std::max(decoded, d);
      pli = std::max(pli, p);
    }
    out.lines.clear();
    for (const auto& m : us.pc().take_media()) {
      const auto* packets = m.rtcp();
      if (!packets || !m.for_sender || m.transceiver != *sender) continue;
      for (const auto& p : *packets) {
        if (std::holds_alternative<rtcp::PictureLossIndication>(p) ||
            std::holds_alternative<rtcp::FullIntraRequest>(p))
          requests += phase == Phase::kStalled;
        if (auto* r = std::get_if<rtcp::ReceiverEstimatedMaximumBitrate>(&p)) {
          ++remb;
          remb_bitrate = std::max(remb_bitrate, r->bitrate);
        }
      }
    }
    // The request is answered with the fixture from its IDR on.
    if (phase == Phase::kStalled && requests > 0) {
      phase = Phase::kRecovering;
      decoded_at_request = decoded;
      at = 0;
    }
  };

  ASSERT_TRUE(us.run_until(
      [&] {
        step();
        return phase == Phase::kStalled;
      },
      10s))
      << "decoded " << decoded;
  ASSERT_TRUE(us.run_until(
      [&] {
        step();
        return phase == Phase::kRecovering;
      },
      10s))
      << "no keyframe request after the loss; decoded " << decoded << ", dropped " << dropped;
  EXPECT_GT(dropped, lost.size());  // the frame's packets, and resent ones
  ASSERT_TRUE(us.run_until(
      [&] {
        step();
        return decoded >= decoded_at_request + 20 && pli > pli_at_loss && remb > 0;
      },
      10s))
      << "decoded " << decoded << " (at the request " << decoded_at_request << "), pli " << pli
      << " (at the loss " << pli_at_loss << "), REMB " << remb;
  EXPECT_GT(remb_bitrate, 0.0f);
  EXPECT_GT(rtp_out, 0u);
  EXPECT_EQ(stamped_out, rtp_out);  // every RTP packet on the wire carries abs-send-time
  // What the session's tick would read: Chromium's requests, estimate, reports and round trip.
  const auto report = tq::core::media_feedback::build_feedback_report(*feedback, UdpPeer::now());
  EXPECT_GT(report.keyframe_requests, 0u);
  EXPECT_GT(report.remb_count, 0u);
  EXPECT_GT(report.packets_sent, 0u);
  EXPECT_GT(report.nacked_packets, 0u);  // Chromium NACKed the lost frame's packets
  EXPECT_TRUE(report.rtt_ms) << "no round trip from Chromium's reception reports";
  EXPECT_TRUE(report.fraction_lost_percent);
  EXPECT_GT(report.rtt_samples, 0u);
  EXPECT_GT(report.suppressed_retransmits + report.retransmitted_packets, 0u);
  std::cout << "keyframe requests " << requests << ", REMB " << remb << " up to " << remb_bitrate
            << " bit/s, lost packets dropped " << dropped << ", frames decoded " << decoded_at_loss
            << " at the loss, " << decoded_at_request << " at the request, " << decoded
            << "; feedback: round trip " << report.rtt_ms.value_or(0) << " ms, REMB "
            << report.remb_kbps.value_or(0) << " kbit/s, NACKed " << report.nacked_packets
            << ", repaired " << report.retransmitted_packets << "\n";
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
