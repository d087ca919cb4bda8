// The host service with its real signaling client against the real embedded server; viewers
// are npm ws clients. The host runs on a manual clock (backoff, reconnection, lockout window);
// the server on the steady clock.

#include <gtest/gtest.h>

#include "tests/e2e/host/host_fixture.hpp"
#include "tests/e2e/host/own_network.hpp"
#include "tests/e2e/signal/server_fixture.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-core/ice_fetch/ice_choice.hpp"

namespace tq::core {
namespace {

using namespace testing;
using namespace e2e;

// One burst of viewers; they keep their connections until the object goes.
class Viewers {
 public:
  // One node process stands for all `count` viewers. Its stdin is piped only so that the
  // destructor can close it; its stdout carries the lines that await_answers reads.
  Viewers(uint16_t port, int count, const std::string& auth_kind)
      : process_({"node", tq::test::source_dir() + "/tests/e2e/host/viewers.js", ws_url(port),
                  "123456789", std::to_string(count), auth_kind},
                 options()) {}
  // Runs before `process_` itself is destroyed, so the child sees the end of its input first.
  ~Viewers() { process_.close_stdin(); }

  // Reads until `n` viewers have their answer (a ConnectionResponse or the server's Error).
  bool await_answers(size_t n) {
    // `answers_` is kept between calls, so `n` is a total since construction: await_answers(25)
    // and then await_answers(30) reads five more. The 60 s limit holds for each line, not for the
    // whole call.
    while (answers_.size() < n) {
      auto line = process_.read_line(60s);
      if (!line) return false;
      if (line->rfind("MSG ", 0) != 0) continue;
      // A line is "MSG ", one more field, a space and the message. The search starts at 4, behind
      // the prefix: in "MSG 12 {...}" it finds the space at 6, and the message starts at 7.
      size_t space = line->find(' ', 4);
      auto m = parse_signaling_message(line->substr(space + 1));
      if (!m) continue;
      // A response without a reason is filed as "accepted", any other under its reason text, so
      // count() can be asked with constants such as kHostDeclined.
      if (auto* r = std::get_if<msg::ConnectionResponse>(&*m))
        answers_.push_back(r->reason.value_or("accepted"));
      // The prefix keeps errors of the server apart from refusals that the host sent.
      if (auto* e = std::get_if<msg::Error>(&*m)) answers_.push_back("Error " + e->code);
    }
    return true;
  }
  // Looks only at answers that await_answers has already read, so await the expected number first.
  size_t count(const std::string& answer) const {
    return static_cast<size_t>(std::count(answers_.begin(), answers_.end(), answer));
  }
  size_t answered() const { return answers_.size(); }

 private:
  static tq::test::SubprocessOptions options() {
    tq::test::SubprocessOptions o;
    o.capture_stdout = true;
    o.pipe_stdin = true;
    return o;
  }
  tq::test::Subprocess process_;
  std::vector<std::string> answers_;
};

// Each test starts with a fresh server and a host that has registered once; registered() therefore
// reads 2 after one reconnection.
class HostE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!signal::e2e::have_node_modules())
      GTEST_SKIP() << "npm packages missing: run scripts/setup";
    // The fixed port is used only inside the test's own namespace; on the machine's shared
    // loopback, 0 picks a free one.
    server_ = std::make_unique<Server>(g_own_network ? 3000 : 0);
    port_ = server_->port();
    host_ = std::make_unique<Host>(ws_url(port_));
    ASSERT_TRUE(eventually([&] { return host_->registered() == 1; }, 60s));
  }
  void TearDown() override {
    // The host goes first, so it shuts down while its server still runs. After a skip in SetUp
    // both pointers are null and the resets do nothing.
    host_.reset();
    server_.reset();
  }
  // Waits until the shell has been asked `n` times, and stays there for a moment.
  bool asked_exactly(size_t n) {
    // requests() keeps decided requests too, so `n` counts from the start of the test. The second
    // half catches a surplus request that arrives late.
    return eventually([&] { return host_->events->requests().size() >= n; }) &&
           stays_false([&] { return host_->events->requests().size() > n; });
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::unique_ptr<Host> host_;
};

TEST_F(HostE2E, ReconnectsWhenTheServerComesBackAndSessionsKeepGoing) {
  EXPECT_EQ(host_->events->calls().front(), "signaling true");
  EXPECT_TRUE(is_signaling_connected(*host_->state));
  {
    std::lock_guard lock(host_->state->sessions_mutex);
    SessionInfo info;
    info.viewer_id = "viewer-running";
    // An entry put in by hand, with no peer or running session behind it: enough to show that
    // losing the signaling connection leaves the session table alone.
    host_->state->sessions[info.viewer_id] =
        std::make_shared<SessionEntry>(CommandSender(std::make_shared<CommandQueue>()),
                                       QueueSender(std::make_shared<MessageQueue>()), info);
  }
  // The destructor joins the server's threads before it returns; `port_` is then bound again by
  // the new server, where the host looks for it.
  server_.reset();
  ASSERT_TRUE(eventually([&] { return host_->events->count("signaling false") == 1; }));
  EXPECT_FALSE(is_signaling_connected(*host_->state));
  host_->clock.advance(kReconnectAfterClose);  // a refused attempt, then the backoff
  server_ = std::make_unique<Server>(port_);
  ASSERT_TRUE(eventually(
      [&] {
        // The manual clock moves only when told to, so each poll adds a second until the backoff
        // has run out, whatever its length.
        host_->clock.advance(1s);
        return host_->registered() == 2;
      },
      60s));
  EXPECT_EQ(host_->events->count("signaling true"), 2u);
  EXPECT_TRUE(is_signaling_connected(*host_->state));
  EXPECT_EQ(list_session_infos(*host_->state).size(), 1u);
}

TEST_F(HostE2E, CodeBurstStopsAtFiveOutstandingAttempts) {
  Viewers viewers(port_, 30, "pin");
  // Of 30 requests, 25 are refused at once and 5 wait for a decision. Awaiting more than 25 before
  // decline_all would block on those five.
  ASSERT_TRUE(viewers.await_answers(25));
  EXPECT_EQ(viewers.count(kTooManyWrongCodes), 25u);
  EXPECT_TRUE(asked_exactly(5));
  EXPECT_EQ(host_->decline_all(), 5u);
  ASSERT_TRUE(viewers.await_answers(30));
  EXPECT_EQ(viewers.count(kHostDeclined), 5u);
}

TEST_F(HostE2E, SixteenRecordedLetOneMorePassUntilTheWindowHasPassed) {
  // Four calls of 4 make the sixteen. That leaves room for one of the ten requests, and the other
  // nine are refused.
  for (int i = 0; i < 4; ++i) record_auth_failure(*host_->state, 4);
  Viewers first(port_, 10, "unattended");
  ASSERT_TRUE(first.await_answers(9));
  EXPECT_EQ(first.count(kTooManyWrongCodes), 9u);
  EXPECT_TRUE(asked_exactly(1));
  host_->decline_all();
  ASSERT_TRUE(first.await_answers(10));

  // The recorded failures expire without real waiting. Five of the next ten pass again, so the
  // shell has been asked 1 + 5 = 6 times in all.
  host_->clock.advance(kFailureWindow);
  Viewers later(port_, 10, "help");
  ASSERT_TRUE(later.await_answers(5));
  EXPECT_EQ(later.count(kTooManyWrongCodes), 5u);
  EXPECT_TRUE(asked_exactly(6));
}

TEST_F(HostE2E, PromptIsNeverLockedOut) {
  // Twenty recorded, four more than the sixteen that left room for a single request in the test
  // above.
  for (int i = 0; i < 5; ++i) record_auth_failure(*host_->state, 4);
  Viewers viewers(port_, 10, "prompt");
  // The server itself lets six prompts a minute through to a host.
  ASSERT_TRUE(viewers.await_answers(4));
  EXPECT_EQ(viewers.count("Error TOO_MANY_ATTEMPTS"), 4u);
  // No request is decided here, so the six that got through stay unanswered and only the server's
  // four errors can be awaited.
  EXPECT_TRUE(asked_exactly(6));
  EXPECT_EQ(viewers.count(kTooManyWrongCodes), 0u);
}

TEST_F(HostE2E, MixedBurstNeverHoldsMoreThanEight) {
  Viewers prompts(port_, 6, "prompt");
  ASSERT_TRUE(asked_exactly(6));
  auto requests = host_->events->requests();
  // Three accepted sessions and three waiting prompts fill six of the eight places. Two of the ten
  // code requests get in, fewer than the five that would bring the wrong-code refusal, and eight
  // are told the host is busy. The shell has then been asked 6 + 2 = 8 times.
  for (int i = 0; i < 3; ++i)
    host_->events->decide(requests[i].viewer_id, IncomingDecision::accept({}));
  ASSERT_TRUE(prompts.await_answers(3));
  EXPECT_EQ(prompts.count("accepted"), 3u);
  Viewers codes(port_, 10, "pin");
  ASSERT_TRUE(codes.await_answers(8));
  EXPECT_EQ(codes.count(kHostBusy), 8u);
  EXPECT_TRUE(asked_exactly(8));
  EXPECT_EQ(list_session_infos(*host_->state).size(), 3u);
}

// The server draws a viewer id again once its first holder has gone: the second request
// under it comes while the first still waits for its decision, and is dropped unanswered
// (a later request shows that the host has read it). One decision, one session.
TEST_F(HostE2E, ARepeatedViewerIdGetsNoAnswerAndNeverASecondSession) {
  host_.reset();
  server_.reset();
  // Shared and atomic because the server runs on two threads and copies of the function must use
  // one counter.
  auto draws = std::make_shared<std::atomic<uint32_t>>(0);
  server_ = std::make_unique<Server>(port_, [draws] {
    uint32_t n = draws->fetch_add(1);
    // Draws 0 and 1 both give 7 and draw 2 gives 102, hence "viewer-7" twice and then
    // "viewer-102".
    return n < 2 ? 7u : 100u + n;
  });
  host_ = std::make_unique<Host>(ws_url(port_));
  ASSERT_TRUE(eventually([&] { return host_->registered() == 1; }, 60s));

  auto first = std::make_unique<Viewers>(port_, 1, "prompt");
  ASSERT_TRUE(asked_exactly(1));
  ASSERT_EQ(host_->events->requests().front().viewer_id, "viewer-7");
  first.reset();
  ASSERT_TRUE(eventually([&] { return server_->viewers() == 0; }, 30s));
  Viewers repeated(port_, 1, "prompt");
  // `repeated` must have its id before `later` connects, or `later` could take the second 7.
  ASSERT_TRUE(eventually([&] { return server_->viewers() == 1; }, 30s));
  Viewers later(port_, 1, "prompt");
  // Two, not three: the requests of `first` and `later`. The one from `repeated` never reached the
  // shell.
  ASSERT_TRUE(asked_exactly(2));
  EXPECT_EQ(host_->events->requests().back().viewer_id, "viewer-102");

  host_->events->decide("viewer-7", IncomingDecision::accept({}));
  ASSERT_TRUE(repeated.await_answers(1));  // the server routes the answer by the id
  EXPECT_EQ(repeated.count("accepted"), 1u);
  EXPECT_TRUE(stays_false([&] { return repeated.answered() > 1; }));
  EXPECT_EQ(host_->launches(), 1u);
  EXPECT_EQ(list_session_infos(*host_->state).size(), 1u);
}

const std::vector<IceServer> kConfigured{{{"stun:10.0.0.1:3478"}, std::nullopt, std::nullopt},
                                         {{"turn:10.0.0.1:3478"}, "user", "pass"}};

// The Node "/api/ice" endpoint, answering with `body`.
class IceApi {
 public:
  explicit IceApi(const std::string& body)
      : process_({"node", tq::test::source_dir() + "/tests/e2e/host/ice_api.js", body}, options()) {
    auto line = process_.read_line(30s);
    // Any other first line, or none in time, leaves `url_` empty, which the tests check before
    // they go on.
    if (line && line->rfind("PORT ", 0) == 0) url_ = "ws://127.0.0.1:" + line->substr(5) + "/ws";
  }
  ~IceApi() { process_.close_stdin(); }
  const std::string& signaling_url() const { return url_; }
  std::optional<std::string> next_request() { return process_.read_line(30s); }

 private:
  static tq::test::SubprocessOptions options() {
    tq::test::SubprocessOptions o;
    o.capture_stdout = true;
    o.pipe_stdin = true;
    return o;
  }
  tq::test::Subprocess process_;
  std::string url_;
};

// Runs the coroutine on a loop of its own and blocks until the choice is there. Without a
// `request` list, or with an empty one, the list is fetched from the host of `signaling_url`.
IceChoice choose_for(std::optional<std::vector<IceServer>> request, std::string signaling_url,
                     std::vector<IceServer> configured) {
  NetLoop loop;
  auto f = loop.spawn(ice_choice_for_session(std::move(request), std::move(signaling_url),
                                             std::move(configured), loop.clock));
  return *f.get();
}

TEST(IceChoiceE2E, FetchedStunListGetsTheConfiguredTurnAppended) {
  IceApi api(R"({"iceServers":[{"urls":["stun:192.0.2.1:3478","stun:192.0.2.2:3478"]}]})");
  ASSERT_FALSE(api.signaling_url().empty());
  IceChoice choice = choose_for(std::nullopt, api.signaling_url(), kConfigured);
  EXPECT_EQ(api.next_request(), "GET 1 /api/ice");
  // Two URLs in one entry count as one server; the configured TURN entry is the second, and the
  // configured STUN entry is left out.
  ASSERT_EQ(choice.servers.size(), 2u);
  EXPECT_EQ(choice.servers[0].urls,
            (std::vector<std::string>{"stun:192.0.2.1:3478", "stun:192.0.2.2:3478"}));
  EXPECT_EQ(choice.servers[1], kConfigured[1]);
  EXPECT_TRUE(choice.has_turn);
  EXPECT_EQ(ice_choice_summary(choice), "2 ICE servers, TURN yes, fresh from /api/ice");
}

TEST(IceChoiceE2E, RequestServersAreUsedWithoutAFetch) {
  IceApi api(R"({"iceServers":[{"urls":["stun:192.0.2.9:3478"]}]})");
  ASSERT_FALSE(api.signaling_url().empty());
  std::vector<IceServer> request{{{"stun:192.0.2.1:3478"}, std::nullopt, std::nullopt}};
  IceChoice choice = choose_for(request, api.signaling_url(), kConfigured);
  // The request's single STUN entry plus the configured TURN entry make two; the list served by
  // the endpoint does not appear.
  EXPECT_EQ(ice_choice_summary(choice), "2 ICE servers, TURN yes, from the signaling server");
  // A choice that fetches: its request is the endpoint's first, so the one before made none.
  IceChoice fetched = choose_for(std::vector<IceServer>{}, api.signaling_url(), kConfigured);
  EXPECT_EQ(fetched.source, IceSource::FreshFromApi);
  EXPECT_EQ(api.next_request(), "GET 1 /api/ice");
}

TEST(IceChoiceE2E, TheEmbeddedServerHasNoIceListSoTheConfiguredOneIsUsed) {
  Server server(0);
  LogCapture log("tq_core::ice_fetch");
  IceChoice choice = choose_for(std::nullopt, ws_url(server.port()), kConfigured);
  EXPECT_EQ(choice.servers, kConfigured);
  EXPECT_EQ(choice.source, IceSource::ConfiguredList);
  // Two counts for one warning, as the reason between the parentheses may vary.
  EXPECT_EQ(log.count("warning Fetching ICE servers failed ("), 1u);
  EXPECT_EQ(log.count("); using the configured list"), 1u);
}

}  // namespace
}  // namespace tq::core

// Linux refuses a new user namespace to a process with several threads, so the move has to come
// first.
int main(int argc, char** argv) {
  // Before gtest or anything else starts a thread.
  tq::core::e2e::g_own_network = tq::core::e2e::enter_own_network();
  // The && keeps the `ip` commands from running on the machine's own network when the move failed.
  tq::core::e2e::g_veth_pair = tq::core::e2e::g_own_network && tq::core::e2e::add_veth_pair();
  ::testing::InitGoogleTest(&argc, argv);
  if (!tq::core::e2e::g_own_network)
    std::fprintf(stderr, "no network namespace of our own; using this machine's loopback\n");
  return RUN_ALL_TESTS();
}
