// Commands to one connection's real driver on loopback sockets: media commands that name no
// sender or receiver, and the end of candidates once per gathering.
#include <gtest/gtest.h>

#include "webrtc/peer_connection/tests/driver_pair_util.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using namespace testing;

Task<std::shared_ptr<PeerConnection>> build_alone(std::shared_ptr<Runtime> rt,
                                                  std::shared_ptr<Recorder> handler,
                                                  rtc::RTCIceTransportPolicy policy) {
  PeerConnectionBuilder b;
  rtc::RTCConfiguration configuration;
  configuration.ice_transport_policy = policy;
  b.with_runtime(rt).with_event_handler(handler).with_udp_addrs({"127.0.0.1:0"});
  b.with_configuration(configuration);
  auto pc = co_await b.build();
  if (!pc) throw std::runtime_error(pc.error().message);
  co_return *pc;
}

bool logged(const LiveLog& log, const std::string& text) { return log.has(text); }

Task<std::string> send_unknown_ids(std::shared_ptr<Runtime> rt, std::shared_ptr<LiveLog> log) {
  auto pc =
      co_await build_alone(rt, std::make_shared<Recorder>(), rtc::RTCIceTransportPolicy::kAll);
  auto& events = pc->inner()->driver_events;
  (void)co_await events.send(driver_event::SenderRtp{RTCRtpSenderId(7), {}});
  (void)co_await events.send(driver_event::SenderRtcp{RTCRtpSenderId(8), {}});
  (void)co_await events.send(driver_event::ReceiverRtcp{RTCRtpReceiverId(9), {}});
  // The commands are handled in order: once the last one is logged, all are.
  for (int i = 0; i < 100000 && !logged(*log, "RTCRtpReceiverId(9)"); ++i) co_await rt->yield_now();
  (void)co_await pc->close();
  co_return log->text();
}

TEST(DriverCommands, MediaCommandsForUnknownIdsAreLoggedWithTheirIds) {
  Loop loop;
  std::shared_ptr<Runtime> rt = std::make_shared<AsioRuntime>();
  auto log = std::make_shared<LiveLog>("webrtc::peer_connection::driver");
  auto text = loop.run(send_unknown_ids(rt, log), 2);
  for (const char* line :
       {"Failed to send RTP due to unknown sender id RTCRtpSenderId(7)",
        "Failed to send RTCP feedback due to unknown sender id RTCRtpSenderId(8)",
        "Failed to send RTCP feedback due to unknown receiver id "
        "RTCRtpReceiverId(9)"})
    EXPECT_TRUE(text.find(line) != std::string::npos) << line << "\n" << text;
}

struct Gatherings {
  size_t markers = 0;     // end-of-candidates markers seen, the last after close
  size_t candidates = 0;  // candidates that were not the marker
};

// A gathering waited for up to its end marker, then a second one that finds both gatherers
// complete; whatever else comes is counted after the connection has closed.
Task<Gatherings> gather_twice(std::shared_ptr<Runtime> rt, rtc::RTCIceTransportPolicy policy) {
  Gatherings out;
  auto h = std::make_shared<Recorder>();
  auto pc = co_await build_alone(rt, h, policy);
  (void)co_await pc->create_data_channel("control", std::nullopt);
  auto offer = co_await pc->create_offer(std::nullopt);
  (void)co_await pc->set_local_description(*offer);
  for (;;) {
    auto c = co_await h->candidates.recv();
    if (!c) co_return out;
    if (c->candidate.empty()) {
      ++out.markers;
      break;
    }
    ++out.candidates;
  }
  // The agent reports its end once until a restart: what the second gathering brings is
  // counted at close.
  (void)co_await pc->inner()->driver_events.send(driver_event::IceGathering{});
  (void)co_await pc->close();
  while (auto c = h->candidates.try_recv()) ++(c->candidate.empty() ? out.markers : out.candidates);
  co_return out;
}

class EndOfCandidates : public ::testing::TestWithParam<rtc::RTCIceTransportPolicy> {};

TEST_P(EndOfCandidates, ComesWithoutServersAndOnce) {
  Loop loop;
  std::shared_ptr<Runtime> rt = std::make_shared<AsioRuntime>();
  auto out = loop.run(gather_twice(rt, GetParam()), 2);
  EXPECT_EQ(out.markers, 1u);
  if (GetParam() == rtc::RTCIceTransportPolicy::kRelay)
    EXPECT_EQ(out.candidates, 0u);  // no host candidates, and no relay without servers
  else
    EXPECT_GE(out.candidates, 1u);  // the host candidate
}

INSTANTIATE_TEST_SUITE_P(Policies, EndOfCandidates,
                         ::testing::Values(rtc::RTCIceTransportPolicy::kAll,
                                           rtc::RTCIceTransportPolicy::kRelay),
                         [](const auto& param_info) {
                           return param_info.param == rtc::RTCIceTransportPolicy::kRelay
                                      ? std::string("Relay")
                                      : std::string("All");
                         });

}  // namespace
}  // namespace webrtc
