// A host session's connection steps on the scripted driver: each set-up step that fails ends
// the session with its own text and leaves nothing behind; the viewer's answer and candidates;
// the lossless overlay's two channels.

#include <gtest/gtest.h>

#include <mutex>

#include "rtc/sdp/sdp.hpp"
#include "tq-core/session/host_session.hpp"
#include "tq-core/session/sdp_text.hpp"
#include "tq-core/session/tests/session_fixture.hpp"
#include "tq-core/webrtc_util/host_peer.hpp"

namespace tq::core::session {
namespace {

using namespace std::chrono_literals;
using core::testing::eventually;
using core::testing::stays_false;
using testing::Host;
using testing::watch_shared;

// Forwards every call to the connection but the one named `fail_at` (a step, or a channel's
// label), which fails with "refused"; records the channels it opened.
class FaultyCalls final : public ConnectionCalls {
 public:
  struct Opened {
    std::string label;
    std::optional<rtc::DataChannelInit> options;
    DataChannelPtr channel;
  };
  explicit FaultyCalls(std::string fail_at = {}) : fail_at_(std::move(fail_at)) {}

  boost::asio::awaitable<rtc::Result<void>> add_track(
      Connection pc, std::shared_ptr<webrtc::TrackLocal> track) override {
    if (fail_at_ == "add_track") co_return refused();
    auto call = ConnectionCalls::add_track(std::move(pc), std::move(track));
    co_return co_await std::move(call);
  }
  boost::asio::awaitable<rtc::Result<DataChannelPtr>> create_data_channel(
      Connection pc, std::string label, std::optional<rtc::DataChannelInit> options) override {
    if (fail_at_ == label) co_return refused();
    auto call = ConnectionCalls::create_data_channel(std::move(pc), label, options);
    rtc::Result<DataChannelPtr> made = co_await std::move(call);
    if (made) {
      std::lock_guard lock(mutex_);
      opened_.push_back({label, options, *made});
    }
    co_return made;
  }
  boost::asio::awaitable<rtc::Result<rtc::RTCSessionDescription>> create_offer(
      Connection pc) override {
    if (fail_at_ == "create_offer") co_return refused();
    auto call = ConnectionCalls::create_offer(std::move(pc));
    co_return co_await std::move(call);
  }
  boost::asio::awaitable<rtc::Result<void>> set_local_description(
      Connection pc, rtc::RTCSessionDescription description) override {
    if (fail_at_ == "set_local_description") co_return refused();
    auto call = ConnectionCalls::set_local_description(std::move(pc), std::move(description));
    co_return co_await std::move(call);
  }

  std::vector<Opened> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& o : opened()) out.push_back(o.label);
    return out;
  }

 private:
  static tq::Unexpected<rtc::Error> refused() {
    return tq::Unexpected(rtc::Error{rtc::ErrorKind::kGeneral, "refused"});
  }
  std::string fail_at_;
  std::mutex mutex_;
  std::vector<Opened> opened_;
};

// A desktop session started on calls that fail at `fail_at` (nothing when empty), its record
// seen through the files task.
struct StartedSession {
  explicit StartedSession(const char* auth_type, std::string fail_at = {})
      : calls(std::make_shared<FaultyCalls>(std::move(fail_at))), h(auth_type, "desktop") {
    h.env.connection = calls;
    seen = watch_shared(h.env);
    h.start();
  }
  std::string offer() { return std::get<msg::Offer>(h.sent().front()).sdp; }

  std::shared_ptr<FaultyCalls> calls;
  Host h;
  std::shared_ptr<std::weak_ptr<SessionShared>> seen;
};

struct SetupFailure {
  const char* kind;
  const char* step;
  const char* reason;
};

class SetupFailures : public ::testing::TestWithParam<SetupFailure> {};

// Before the side tasks run the session only drops what it built; after them (the offer's two
// steps) it stops them and closes its channels and connection. Either way the viewer and the
// host's shell get the same reason, the entry leaves the map, no wrong code is charged, and
// nothing of the session is still held.
TEST_P(SetupFailures, EndTheSessionWithTheStepsTextAndLeaveNothingWaiting) {
  const SetupFailure c = GetParam();
  Host h("pin", c.kind);
  h.env.connection = std::make_shared<FaultyCalls>(c.step);
  auto seen = watch_shared(h.env);
  const long host_refs = h.state.use_count();
  h.start();
  // The shell hears of the end last.
  const std::string ended = std::string("session_ended viewer-1 ") + c.reason;
  ASSERT_TRUE(h.pump_until([&] { return h.events->count(ended) == 1; }))
      << "the shell was not told";
  ASSERT_TRUE(h.ended());
  EXPECT_EQ(h.ended()->reason, c.reason);
  EXPECT_FALSE(h.offered());
  EXPECT_EQ(h.log.count("Sent offer to viewer"), 0u);
  {
    std::lock_guard lock(h.state->sessions_mutex);
    EXPECT_EQ(h.state->sessions.count("viewer-1"), 0u);
  }
  EXPECT_TRUE(h.weights().empty());
  EXPECT_FALSE(h.outstanding());
  EXPECT_TRUE(eventually([&] { return h.script->released(); })) << "the connection is still held";
  EXPECT_TRUE(h.pump_until([&] { return seen->expired(); })) << "a side task still runs";
  EXPECT_TRUE(eventually([&] { return h.state.use_count() == host_refs; }))
      << "the host's state is still held";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailures,
    ::testing::Values(
        SetupFailure{"desktop", "add_track", "Session error: Failed to add track: refused"},
        SetupFailure{"desktop", "control", "Session error: create control channel: refused"},
        SetupFailure{"tunnel", "input", "Session error: create input channel: refused"},
        SetupFailure{"desktop", "files", "Session error: create files channel: refused"},
        SetupFailure{"desktop", "create_offer", "Session error: create_offer: refused"},
        SetupFailure{"tunnel", "set_local_description",
                     "Session error: set_local_description: refused"}),
    [](const auto& param) {
      std::string name = std::string(param.param.kind) + "_" + param.param.step;
      std::erase(name, '-');
      return name;
    });

TEST(SessionSetup, ATunnelSessionHasNoVideoTrackButAllThreeChannels) {
  Host h("pin", "tunnel");
  auto calls = std::make_shared<FaultyCalls>("add_track");  // a desktop session would end here
  h.env.connection = calls;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.offered(); }));
  EXPECT_EQ(calls->labels(), (std::vector<std::string>{"control", "input", "files"}));
  for (const auto& o : calls->opened()) EXPECT_FALSE(o.options) << o.label << ": the defaults";
  const msg::Offer offer = std::get<msg::Offer>(h.sent().front());
  EXPECT_EQ(offer.sdp.find("m=video"), std::string::npos) << offer.sdp;
}

// The viewer's half of the connection, on the scripted driver too: it answers the host's
// offer as a browser would.
struct ViewerPeer {
  explicit ViewerPeer(Host& h) : host(h) {
    PeerBuildOptions options;
    options.runtime = h.env.peer.runtime;
    options.driver = webrtc::DriverSettings{false, webrtc::testing::scripted(script)};
    auto built =
        h.run(build_peer_connection({}, std::make_shared<webrtc::PeerConnectionEventHandler>(),
                                    std::make_shared<media_feedback::FeedbackStats>(), options));
    if (built && *built) pc = **built;
  }
  ~ViewerPeer() {
    if (pc) host.run(pc->close());
  }
  std::optional<std::string> answer(const std::string& offer) {
    if (!pc) return std::nullopt;
    auto set = host.run(pc->set_remote_description(rtc::RTCSessionDescription::offer(offer)));
    if (!set || !*set) return std::nullopt;
    auto made = host.run(pc->create_answer(std::nullopt));
    if (!made || !*made) return std::nullopt;
    auto local = host.run(pc->set_local_description(**made));
    if (!local || !*local) return std::nullopt;
    return (*made)->sdp;
  }

  Host& host;
  std::shared_ptr<webrtc::testing::DriverScript> script =
      std::make_shared<webrtc::testing::DriverScript>();
  std::shared_ptr<webrtc::PeerConnection> pc;
};

msg::IceCandidate viewer_candidate(std::string text) {
  return msg::IceCandidate{"123456789", std::move(text), std::string("0"), 0};
}

TEST(ViewerSignals, TheAnswerIsSetAndItsFingerprintKeptAndCandidatesFollowIt) {
  StartedSession session("pin");
  Host& h = session.h;
  auto& seen = session.seen;
  ASSERT_TRUE(eventually([&] { return h.offered(); }));
  const std::string offer = session.offer();
  ViewerPeer viewer(h);
  auto answer = viewer.answer(offer);
  ASSERT_TRUE(answer) << "the viewer could not answer:\n" << offer;

  // A candidate before any answer has nowhere to go: a warning, and the session goes on.
  h.inbox->push(viewer_candidate("candidate:1 1 udp 2130706431 192.0.2.9 5000 typ host"));
  ASSERT_TRUE(eventually([&] { return h.log.count("add_ice_candidate failed: ") == 1; }));
  EXPECT_EQ(h.log.count("add_ice_candidate failed: remote description is not set"), 1u);

  h.inbox->push(msg::Answer{"123456789", *answer});
  ASSERT_TRUE(eventually([&] { return h.log.count("Remote description set for viewer-1") == 1; }));
  auto shared = seen->lock();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->viewer_fingerprint.get(), sdp_fingerprint(*answer).value_or("?"));
  EXPECT_FALSE(shared->viewer_fingerprint.get().empty());
  EXPECT_NE(shared->viewer_fingerprint.get(), shared->host_fingerprint.get());
  shared.reset();

  // Now a candidate is taken; one that does not parse is only warned about. The inbox keeps
  // its order, so the second warning shows the first candidate was handled.
  h.inbox->push(viewer_candidate("candidate:1 1 udp 2130706431 192.0.2.9 5000 typ host"));
  h.inbox->push(viewer_candidate("candidate:not a candidate"));
  ASSERT_TRUE(eventually([&] { return h.log.count("add_ice_candidate failed: ") == 2; }));
  EXPECT_FALSE(h.ended());
  ASSERT_TRUE(h.loop_running());

  // A second answer is handled like the first: the connection refuses it, which ends the
  // session.
  h.inbox->push(msg::Answer{"123456789", *answer});
  ASSERT_TRUE(h.pump_until([&] { return h.ended().has_value(); }));
  const std::string reason = h.ended()->reason.value_or("");
  EXPECT_EQ(reason.rfind("Invalid answer from viewer: ", 0), 0u) << reason;
  EXPECT_GT(reason.size(), std::string("Invalid answer from viewer: ").size());
  EXPECT_EQ(h.log.count("Remote description set for viewer-1"), 1u);
}

TEST(ViewerSignals, AnAnswerThatDoesNotParseEndsTheSessionWithTheParsersText) {
  StartedSession session("pin");
  Host& h = session.h;
  ASSERT_TRUE(eventually([&] { return h.offered(); }));
  const std::string garbage = "v=0\r\nthis is no session description\r\n";
  auto parsed = rtc::sdp::parse_sdp(garbage);
  ASSERT_FALSE(parsed);
  h.inbox->push(msg::Answer{"123456789", garbage});
  ASSERT_TRUE(h.pump_until([&] { return h.ended().has_value(); }));
  EXPECT_EQ(h.ended()->reason, "Failed to parse SDP answer: " + parsed.error().message);
  EXPECT_EQ(h.log.count("Remote description set for"), 0u);
}

// A proven desktop session opens "tiles" (the defaults) and "tiles-sync" (unordered, reliable)
// on each wake-up of the overlay's notifier.
TEST(TilesChannels, OpenAsAPairOnlyOnceTheViewerHasProvedItsCode) {
  StartedSession session("pin");
  Host& h = session.h;
  auto& calls = session.calls;
  auto& seen = session.seen;
  ASSERT_TRUE(h.loop_running());
  auto shared = seen->lock();
  ASSERT_TRUE(shared);
  const std::size_t setup = calls->opened().size();
  ASSERT_EQ(setup, 3u);

  shared->lossless_notify.notify();
  EXPECT_TRUE(stays_false([&] { return calls->opened().size() > setup; }))
      << "opened before the proof";

  shared->code_proven.store(true);
  shared->lossless_notify.notify();
  ASSERT_TRUE(eventually([&] { return calls->opened().size() == setup + 2; }));
  const auto opened = calls->opened();
  EXPECT_EQ(opened[3].label, "tiles");
  EXPECT_FALSE(opened[3].options);
  EXPECT_EQ(opened[4].label, "tiles-sync");
  ASSERT_TRUE(opened[4].options);
  EXPECT_FALSE(opened[4].options->ordered);
  EXPECT_FALSE(opened[4].options->max_retransmits);
  EXPECT_FALSE(opened[4].options->max_packet_life_time);
  EXPECT_FALSE(opened[4].options->negotiated);
  EXPECT_TRUE(opened[4].options->protocol.empty());
  EXPECT_TRUE(stays_false([&] { return calls->opened().size() > setup + 2; })) << "one pair";
  shared.reset();

  h.commands->push(command::End{"Ended by host"});
  ASSERT_TRUE(h.pump_until([&] { return h.ended().has_value(); }));
  EXPECT_TRUE(h.pump_until([&] { return seen->expired(); })) << "the overlay still runs";
}

TEST(TilesChannels, AFailedSyncChannelClosesTheTilesChannelAgain) {
  StartedSession session("prompt", "tiles-sync");
  Host& h = session.h;
  auto& calls = session.calls;
  auto& seen = session.seen;
  ASSERT_TRUE(h.loop_running());
  auto shared = seen->lock();
  ASSERT_TRUE(shared);
  shared->lossless_notify.notify();
  ASSERT_TRUE(eventually([&] {
    return h.log.count("Opening the tiles-sync channel for viewer-1 failed: refused") == 1;
  }));
  const auto opened = calls->opened();
  ASSERT_EQ(opened.size(), 4u);
  ASSERT_EQ(opened[3].label, "tiles");
  auto state = h.run(opened[3].channel->ready_state());
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, rtc::datachannel::ReadyState::kClosed);
  EXPECT_EQ(h.log.count("Opening the tiles channel"), 0u);
  EXPECT_FALSE(h.ended()) << "a failed overlay does not end the session";
}

}  // namespace
}  // namespace tq::core::session
