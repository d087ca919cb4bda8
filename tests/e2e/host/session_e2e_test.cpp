// Real sessions through the real host service and the real embedded server: an aiortc viewer
// with the key exchange through the whole path to "stop sharing", and the relay limit across
// sessions of npm ws viewers. The capture is scripted (no X server); everything else is real.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/e2e/host/host_fixture.hpp"
#include "tests/e2e/signal/server_fixture.hpp"
#include "tests/e2e/turn/coturn.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-core/ice_fetch/ice_choice.hpp"
#include "tq-core/session/host_session.hpp"
#include "tq-core/session/tests/scripted_capture.hpp"
#include "tq-core/webrtc_util/host_peer.hpp"

namespace tq::core {
namespace {

using namespace e2e;
using testing::LogCapture;

tq::test::SubprocessOptions piped() {
  tq::test::SubprocessOptions o;
  o.capture_stdout = true;
  o.pipe_stdin = true;
  return o;
}

// Sessions as the host program runs them, with a capture that answers but sends no picture.
class RealSessions {
 public:
  SessionStarter starter() {
    session::SessionEnvironment env;
    env.hooks.start_capture =
        [](platform::CaptureSource, platform::CaptureSettings,
           platform::FrameSink) -> Result<std::shared_ptr<session::SessionCapture>> {
      auto c = std::make_shared<session::testing::ScriptedCapture>();
      c->area = platform::DesktopRect{0, 0, 1920, 1080};
      return std::shared_ptr<session::SessionCapture>(c);
    };
    env.control.list_monitors = []() -> Result<std::vector<proto::MonitorInfo>> {
      return std::vector<proto::MonitorInfo>{find_primary_display({})};
    };
    env.blocking_pool = blocking_.get_executor();
    return session::host_session_starter(std::move(env));
  }
  ~RealSessions() {
    blocking_.stop();
    blocking_.join();
  }

 private:
  boost::asio::thread_pool blocking_{2};
};

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(g_own_network ? 3000 : 0);
    url_ = ws_url(server_->port());
  }
  void start_host(HostOptions options, bool steady = true) {
    options.steady_clock = steady;
    options.start_session = sessions_.starter();
    host_ = std::make_unique<Host>(url_, std::move(options));
    ASSERT_TRUE(eventually([&] { return host_->registered() == 1; }, 60s));
  }
  void TearDown() override {
    host_.reset();
    server_.reset();
  }
  std::optional<SessionInfo> only_session() {
    auto infos = list_session_infos(*host_->state);
    if (infos.size() != 1) return std::nullopt;
    return infos.front();
  }

  RealSessions sessions_;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::unique_ptr<Host> host_;
};

std::unique_ptr<tq::test::Subprocess> pin_viewer(const std::string& url) {
  return std::make_unique<tq::test::Subprocess>(
      std::vector<std::string>{"/usr/bin/python3",
                               tq::test::source_dir() + "/tests/e2e/host/session_viewer.py", url,
                               "123456789", "pin", "abc234"},
      piped());
}

TEST_F(SessionE2E, FullPathFromTheRequestToStopSharing) {
  if (!g_veth_pair) GTEST_SKIP() << "needs a network namespace with a veth pair";
  start_host({});
  auto viewer_process = pin_viewer(url_);
  tq::test::Subprocess& viewer = *viewer_process;

  ASSERT_TRUE(eventually([&] { return host_->events->requests().size() == 1; }, 60s));
  IncomingRequest request = host_->events->requests().front();
  EXPECT_EQ(request.caller_name, "Full Path");
  EXPECT_EQ(request.auth_type, "pin");
  EXPECT_EQ(request.session_kind, "desktop");
  const std::string viewer_id = request.viewer_id;
  SessionPermissions granted;
  granted.keyboard_mouse = true;
  ASSERT_TRUE(host_->events->decide(viewer_id, IncomingDecision::accept(granted)));

  EXPECT_EQ(viewer.read_line(60s), "RESPONSE accepted");
  ASSERT_EQ(host_->events->started().size(), 1u);
  EXPECT_EQ(host_->events->started().front().viewer_id, viewer_id);
  EXPECT_TRUE(host_->events->started().front().permissions.keyboard_mouse);
  ASSERT_EQ(viewer.read_line(60s), "ANSWERED");

  ASSERT_TRUE(
      eventually([&] { return host_->events->count("session_connected " + viewer_id) == 1; }, 60s));
  ASSERT_TRUE(eventually([&] { return only_session() && only_session()->connected; }));
  EXPECT_EQ(only_session()->viewer_id, viewer_id);
  ASSERT_EQ(viewer.read_line(60s), "PROVED True");
  EXPECT_TRUE(eventually([&] { return only_session() && only_session()->authenticated; }));
  {
    // Proved: the attempt weighs nothing any more.
    std::lock_guard lock(host_->state->auth_failures_mutex);
    EXPECT_TRUE(host_->state->auth_failures.outstanding.empty());
    EXPECT_TRUE(host_->state->auth_failures.entries.empty());
  }

  stop_host_service(*host_->state);
  // StopSession and EndSession may come in either order; the viewer reports them in this one.
  EXPECT_EQ(viewer.read_line(60s), "STOP");
  EXPECT_EQ(viewer.read_line(60s), "END Host stopped sharing");
  EXPECT_TRUE(eventually([&] { return list_session_infos(*host_->state).empty(); }, 60s));
  EXPECT_TRUE(eventually([&] { return host_->manager_finished(); }));
  EXPECT_TRUE(eventually([&] {
    return host_->events->count("session_ended " + viewer_id + " Host stopped sharing") == 1;
  }));
  viewer.close_stdin();
}

// The signaling server (its own process, so that its end closes every socket) goes and comes
// back while a proved session runs: the host registers again and the session goes on over
// its own connection (StopSession reaches the viewer on "control" at the end).
TEST_F(SessionE2E, ARunningSessionOutlivesTheServersRestart) {
  if (!g_veth_pair) GTEST_SKIP() << "needs a network namespace with a veth pair";
  server_.reset();  // port 3000 goes to the program
  tq::test::SubprocessOptions quiet;
  quiet.quiet = true;
  auto program =
      std::make_unique<tq::test::Subprocess>(std::vector<std::string>{TQ_SIGNAL_PROGRAM}, quiet);
  start_host({});
  auto viewer = pin_viewer(url_);
  ASSERT_TRUE(eventually([&] { return host_->events->requests().size() == 1; }, 60s));
  const std::string viewer_id = host_->events->requests().front().viewer_id;
  host_->events->decide(viewer_id, IncomingDecision::accept({}));
  ASSERT_EQ(viewer->read_line(60s), "RESPONSE accepted");
  ASSERT_EQ(viewer->read_line(60s), "ANSWERED");
  ASSERT_EQ(viewer->read_line(60s), "PROVED True");

  program.reset();
  ASSERT_TRUE(eventually([&] { return host_->events->count("signaling false") == 1; }, 60s));
  program =
      std::make_unique<tq::test::Subprocess>(std::vector<std::string>{TQ_SIGNAL_PROGRAM}, quiet);
  ASSERT_TRUE(eventually([&] { return host_->registered() == 2; }, 60s));
  EXPECT_EQ(host_->events->count("signaling true"), 2u);
  auto session = only_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->viewer_id, viewer_id);
  EXPECT_TRUE(session->connected);
  EXPECT_TRUE(session->authenticated);
  EXPECT_EQ(host_->events->count("session_ended " + viewer_id + " Host stopped sharing"), 0u);

  stop_host_service(*host_->state);
  EXPECT_EQ(viewer->read_line(60s), "STOP");
  EXPECT_TRUE(eventually([&] { return list_session_infos(*host_->state).empty(); }, 60s));
  viewer->close_stdin();
}

// One npm ws viewer that asks for a session and never answers: what it receives, as read.
class SilentViewer {
 public:
  SilentViewer(uint16_t port, const std::string& auth_kind)
      : process_({"node", tq::test::source_dir() + "/tests/e2e/host/viewers.js", ws_url(port),
                  "123456789", "1", auth_kind},
                 piped()) {}
  ~SilentViewer() { process_.close_stdin(); }

  // Reads until a message holds `pred`; false when the viewer stops first.
  bool wait_for(const std::function<bool(const SignalingMessage&)>& pred) {
    for (const auto& m : received_)
      if (pred(m)) return true;
    while (auto line = process_.read_line(60s)) {
      if (line->rfind("MSG ", 0) != 0) continue;
      auto m = parse_signaling_message(line->substr(line->find(' ', 4) + 1));
      if (!m) continue;
      received_.push_back(*m);
      if (pred(*m)) return true;
    }
    return false;
  }
  std::string viewer_id() const {
    for (const auto& m : received_)
      if (auto* r = std::get_if<msg::ConnectionResponse>(&m)) return r->viewer_id;
    return {};
  }

 private:
  tq::test::Subprocess process_;
  std::vector<SignalingMessage> received_;
};

bool is_offer(const SignalingMessage& m) { return std::holds_alternative<msg::Offer>(m); }
bool is_relay_candidate(const SignalingMessage& m) {
  auto* c = std::get_if<msg::IceCandidate>(&m);
  return c && c->candidate.find(" typ relay") != std::string::npos;
}

// Six unproven viewers within a minute get the relay (coturn's, from the configured list, as
// the embedded server has no ICE list to give); the seventh connects over STUN only. Each is
// ended from the host's side before its proof, which weighs nothing toward the lockout.
TEST_F(SessionE2E, TheSeventhUnprovenRelaySessionWithinAMinuteGetsStunOnly) {
  if (!g_own_network) GTEST_SKIP() << "needs a network namespace of its own";
  if (!tq::test::coturn_installed()) GTEST_SKIP() << "coturn missing: run scripts/setup";
  tq::test::Coturn coturn;
  ASSERT_TRUE(coturn.wait_ready());
  HostOptions options;
  options.policy = [](const IncomingRequest&, SessionPermissions p) {
    return IncomingDecision::accept(p);
  };
  options.ice_servers = {{{"stun:10.77.0.1:3478"}, std::nullopt, std::nullopt},
                         {{coturn.url()}, "alice", "secret"}};
  start_host(std::move(options), /*steady=*/false);
  LogCapture ice_log("tq_core::ice_fetch");
  LogCapture session_log("tq_core::session");

  for (int i = 1; i <= 7; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    SilentViewer viewer(server_->port(), "unattended");
    ASSERT_TRUE(viewer.wait_for(is_offer));
    const std::string label = "session " + viewer.viewer_id();
    if (i < 7) {
      EXPECT_EQ(ice_log.count("ICE for " + label + ": 2 ICE servers, TURN yes, configured list"),
                1u);
      EXPECT_TRUE(viewer.wait_for(is_relay_candidate));
    } else {
      EXPECT_EQ(ice_log.count("ICE for " + label + ": 1 ICE server, TURN no, configured list"), 1u);
      EXPECT_EQ(session_log.count("warning ICE for " + label +
                                  ": more than 6 unproven sessions used the relay within a "
                                  "minute; STUN only"),
                1u);
    }
    std::shared_ptr<SessionEntry> entry;
    {
      std::lock_guard lock(host_->state->sessions_mutex);
      ASSERT_EQ(host_->state->sessions.count(viewer.viewer_id()), 1u);
      entry = host_->state->sessions[viewer.viewer_id()];
    }
    entry->send_command(command::End{"Ended by the host"});
    // The end's drain and close wait on the host's clock.
    ASSERT_TRUE(eventually(
        [&] {
          host_->clock.advance(50ms);
          return list_session_infos(*host_->state).empty();
        },
        60s));
    EXPECT_FALSE(is_locked_out(*host_->state));
  }
}

using PeerPtr = std::shared_ptr<webrtc::PeerConnection>;

// The build's error text, or nothing when it was built (and closed again).
asio::awaitable<std::optional<std::string>> build_and_close(
    IceChoice choice, std::vector<IceServer> configured,
    std::shared_ptr<std::vector<size_t>> builds) {
  testing::FakeConnection signaling;
  auto events = std::make_shared<PeerEventQueue>();
  auto handler = std::make_shared<HostPeerHandler>("viewer-1", signaling.client,
                                                   webrtc::QueueSender<PeerEvent>(events));
  auto feedback = std::make_shared<media_feedback::FeedbackStats>();
  IceBuild<PeerPtr> build = [handler, feedback, builds](std::vector<IceServer> servers) {
    builds->push_back(servers.size());
    return build_peer_connection(std::move(servers), handler, feedback);
  };
  auto pc = co_await choose_ice_servers("session viewer-1", std::move(choice),
                                        std::move(configured), std::move(build));
  if (!pc) co_return pc.error().display();
  co_await (*pc)->close();
  co_return std::nullopt;
}

// The real stack refuses a URL it cannot parse: one warning, then a connection from the
// configured list; the configured list refused goes back as the error, without a retry.
TEST(ChooseIceServersE2E, TheStackRefusesAnInvalidUrlOnceAndTheConfiguredListIsBuilt) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  LogCapture log("tq_core::ice_fetch");
  const std::vector<IceServer> invalid{{{"stun:[not-an-address"}, std::nullopt, std::nullopt}};
  const std::vector<IceServer> configured{{{"stun:10.77.0.1:3478"}, std::nullopt, std::nullopt}};

  auto builds = std::make_shared<std::vector<size_t>>();
  auto built =
      asio::co_spawn(
          io, build_and_close({invalid, false, IceSource::FromSignalingServer}, configured, builds),
          asio::use_future)
          .get();
  EXPECT_EQ(built, std::nullopt);
  EXPECT_EQ(builds->size(), 2u);
  EXPECT_EQ(log.count("warning Peer connection for session viewer-1 refused its ICE list ("), 1u);

  builds->clear();
  auto refused =
      asio::co_spawn(io,
                     build_and_close({invalid, false, IceSource::ConfiguredList}, invalid, builds),
                     asio::use_future)
          .get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("Failed to build peer connection: ", 0), 0u);
  EXPECT_EQ(builds->size(), 1u);
  EXPECT_EQ(log.count("refused its ICE list"), 1u);
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace tq::core
