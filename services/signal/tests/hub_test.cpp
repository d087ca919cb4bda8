/*
 * Drives SignalHub directly, with no sockets: each simulated connection owns a message queue,
 * gives the hub an outbox over it, and learns what the hub sent by draining that queue. The
 * fixture's helpers turn a result into an optional refusal, empty on success, and keep the
 * returned id so that the next call presents it as the connection's current one. The time of each
 * connect request and the numbers behind viewer ids come from the fixture, which makes rate
 * windows and ids exact. Order matters in the tests: a host registers before a viewer can reach
 * it, and a queue is drained before a step whose messages are counted alone.
 */
#include "services/signal/hub.hpp"

#include <gtest/gtest.h>

namespace tq::signal {
namespace {

namespace msg = tq::core::msg;
using namespace std::chrono_literals;

// One connection as the hub sees it: its outbox, and what the hub pushed into it.
struct Conn {
  Conn() : queue(std::make_shared<tq::core::MessageQueue>()), outbox(queue) {}
  // Takes what is queued now and does not wait, so a second call returns just what the hub pushed
  // since the first.
  std::vector<SignalingMessage> drain() {
    std::vector<SignalingMessage> out;
    while (auto m = queue->try_pop()) out.push_back(std::move(*m));
    return out;
  }
  // Must stay declared before the outbox: members are initialised in this order, and the outbox is
  // built from the queue.
  std::shared_ptr<tq::core::MessageQueue> queue;
  SignalOutbox outbox;
  // Unset until a registration or connect succeeds; a refused call leaves the earlier id in place.
  std::optional<std::string> id;
};

class HubTest : public ::testing::Test {
 protected:
  // The hub draws through `this`, so a test can set next_draw_ between calls to choose the next
  // viewer id.
  HubTest() : hub_([this] { return next_draw_++; }) {}

  std::optional<Refusal> register_host(Conn& c, std::string id, std::string key = "",
                                       bool account = false) {
    msg::RegisterHost r;
    r.device_id = std::move(id);
    // An empty key is left out of the message altogether, not sent as an empty string.
    if (!key.empty()) r.device_key = key;
    r.account_access = account;
    auto res = hub_.register_host(r, c.outbox, c.id);
    if (!res) return res.error();
    c.id = *res;
    return std::nullopt;
  }
  std::optional<Refusal> connect(Conn& c, std::string target,
                                 std::optional<std::string> auth = std::nullopt) {
    msg::ConnectToHost r;
    r.target_id = std::move(target);
    r.auth_kind = std::move(auth);
    auto res = hub_.connect_to_host(r, c.outbox, c.id, now_);
    if (!res) return res.error();
    c.id = *res;
    return std::nullopt;
  }

  uint32_t next_draw_ = 1;
  // Moves just when a test advances it, so the requests of a test otherwise all fall at one
  // instant.
  tq::base::TimePoint now_ = tq::base::TimePoint{} + 1h;
  SignalHub hub_;
};

TEST_F(HubTest, DeviceIdDigitsAndLengths) {
  Conn c;
  EXPECT_FALSE(register_host(c, "123 456 789"));
  EXPECT_EQ(*c.id, "123456789");
  // Five digits, thirteen digits and none: one below the range, one above it, and nothing left
  // after the non-digits go.
  for (const char* id : {"12345", "1234567890123", "abc"}) {
    Conn d;
    auto r = register_host(d, id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->code, "REGISTRATION_FAILED");
    EXPECT_EQ(r->message, "Device ID must have between 6 and 12 digits");
  }
  Conn six, twelve;
  EXPECT_FALSE(register_host(six, "123456"));
  EXPECT_FALSE(register_host(twelve, "123456789012"));
  // The first registration and the two at the limits of 6 and 12; the three refused ones left no
  // record.
  EXPECT_EQ(hub_.host_count(), 3u);
}

TEST_F(HubTest, TakeoverRules) {
  Conn a, b, c;
  EXPECT_FALSE(register_host(a, "111111", " key "));
  EXPECT_FALSE(register_host(a, "111111", "key"));  // same connection: replaces
  EXPECT_FALSE(register_host(b, "111111", "key"));  // same key, white space ignored before
  auto refused = register_host(c, "111111", "other");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "This device ID is online from another connection");

  // Without keys, the second connection is refused while the first one's queue still has its
  // receiver. Once that is closed the id can be taken, although disconnect_client was never called
  // for the first.
  Conn d, e;
  EXPECT_FALSE(register_host(d, "222222"));
  EXPECT_TRUE(register_host(e, "222222"));  // empty stored key never matches
  d.queue->close_receiver();                // d's writer ended
  EXPECT_FALSE(register_host(e, "222222"));
}

TEST_F(HubTest, OldConnectionCleanupLeavesTakenOverRecord) {
  Conn a, b, viewer;
  ASSERT_FALSE(register_host(a, "333333", "k"));
  ASSERT_FALSE(register_host(b, "333333", "k"));
  // Both connections hold the id 333333 by now, so the outbox is what tells the hub that this
  // cleanup comes from the old one.
  hub_.disconnect_client(*a.id, a.outbox);
  EXPECT_EQ(hub_.host_count(), 1u);
  ASSERT_FALSE(connect(viewer, "333333", "pin"));
  EXPECT_EQ(b.drain().size(), 1u);  // the request reaches the new connection
  EXPECT_TRUE(a.drain().empty());
}

TEST_F(HubTest, ReRegisteringAnotherIdReleasesTheOldOne) {
  Conn a, viewer, other;
  ASSERT_FALSE(register_host(a, "444444"));
  ASSERT_FALSE(connect(viewer, "444444", "pin"));
  a.drain();
  // The call presents 444444 as the current id, so the hub can drop that record and tell its
  // viewer before it stores 555555.
  ASSERT_FALSE(register_host(a, "555555"));
  EXPECT_EQ(hub_.host_count(), 1u);
  EXPECT_EQ(hub_.viewer_count(), 0u);
  auto notices = viewer.drain();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::get<msg::EndSession>(notices[0]),
            (msg::EndSession{"444444", "Host went offline"}));
  EXPECT_FALSE(register_host(other, "444444"));  // no stale record swallows the id
}

TEST_F(HubTest, ViewerReconnectReleasesItsEarlierPairing) {
  Conn h1, h2, viewer;
  ASSERT_FALSE(register_host(h1, "600001"));
  ASSERT_FALSE(register_host(h2, "600002"));
  ASSERT_FALSE(connect(viewer, "600001", "pin"));
  // Copied because the second connect may replace the viewer's id, while the first host must be
  // told the id it was given.
  std::string first = *viewer.id;
  ASSERT_FALSE(connect(viewer, "600002", "pin"));
  EXPECT_EQ(hub_.viewer_count(), 1u);
  auto to_h1 = h1.drain();
  // The first message is the connection request itself, the second the notice that the pairing
  // ended.
  ASSERT_EQ(to_h1.size(), 2u);
  EXPECT_EQ(std::get<msg::EndSession>(to_h1[1]), (msg::EndSession{first, "Viewer disconnected"}));
}

TEST_F(HubTest, DrawnViewerIdInUseIsDrawnAgain) {
  Conn h, v1, v2;
  ASSERT_FALSE(register_host(h, "700000"));
  ASSERT_FALSE(connect(v1, "700000", "pin"));
  // The next draw gives 1 again, which the first viewer holds; the hub draws once more and gets 2.
  next_draw_ = 1;  // the generator repeats itself
  ASSERT_FALSE(connect(v2, "700000", "pin"));
  EXPECT_EQ(*v1.id, "viewer-1");
  EXPECT_EQ(*v2.id, "viewer-2");
  EXPECT_EQ(hub_.viewer_count(), 2u);
}

TEST_F(HubTest, ConnectRequestAndRefusals) {
  Conn h, v;
  ASSERT_FALSE(register_host(h, "800000"));
  msg::ConnectToHost r;
  r.target_id = "800 000";
  r.caller_name = "Ann";
  r.session_kind = " Files ";
  r.pin = "1234";
  r.token = "tok";
  ASSERT_TRUE(hub_.connect_to_host(r, v.outbox, std::nullopt, now_));
  auto got = h.drain();
  ASSERT_EQ(got.size(), 1u);
  // The target matched without its space, the missing auth kind became "prompt" and " Files "
  // became "files". The last field stays empty although the request carried a pin and a token.
  EXPECT_EQ(std::get<msg::IncomingConnectionRequest>(got[0]),
            (msg::IncomingConnectionRequest{"viewer-1", "prompt", "Ann", "files", std::nullopt}));

  Conn x;
  auto offline = connect(x, "no digits");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->code, "CONNECTION_FAILED");
  // Two spaces, because the text shows the target's digits and "no digits" has none.
  EXPECT_EQ(offline->message, "Device  is offline or not found");
}

TEST_F(HubTest, PromptLimiterWindow) {
  Conn h;
  ASSERT_FALSE(register_host(h, "900000"));
  const std::optional<std::string> kinds[] = {std::nullopt, "", "prompt", "PIN", "Help", "x"};
  // Each request comes from a new connection, so the refusal of the seventh shows that the count
  // does not belong to one viewer.
  for (const auto& k : kinds) {
    Conn v;
    EXPECT_FALSE(connect(v, "900000", k));
  }
  Conn seventh;
  auto r = connect(seventh, "900000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "TOO_MANY_ATTEMPTS");
  Conn pin;
  EXPECT_FALSE(connect(pin, "900000", " pin "));  // no limiter for pin
  now_ += 59s;
  Conn still;
  EXPECT_TRUE(connect(still, "900000"));
  // The burst is now exactly 60 s old and a request passes again; at 59 s it was still refused.
  now_ += 1s;
  Conn fresh;
  EXPECT_FALSE(connect(fresh, "900000"));
}

TEST_F(HubTest, AccountLimiterBeforeAccessCheck) {
  Conn no_key, with_key;
  ASSERT_FALSE(register_host(no_key, "100001", "", true));
  ASSERT_FALSE(register_host(with_key, "100002", "k", true));
  Conn v;
  auto unavailable = connect(v, "100001", "account");
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->code, "ACCOUNT_ACCESS_UNAVAILABLE");
  // With the attempt above this makes ten, all refused for lack of access yet still counted; the
  // eleventh meets the limiter instead. The second host then accepts the same viewer, so the count
  // is per target.
  for (int i = 0; i < 9; ++i) connect(v, "100001", "account");
  auto limited = connect(v, "100001", "account");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->code, "TOO_MANY_ATTEMPTS");
  EXPECT_FALSE(connect(v, "100002", "account"));
}

TEST_F(HubTest, RelayWithinPairing) {
  Conn h, v, other_host, other_viewer;
  ASSERT_FALSE(register_host(h, "200000"));
  ASSERT_FALSE(register_host(other_host, "200001"));
  ASSERT_FALSE(connect(v, "200000", "pin"));
  ASSERT_FALSE(connect(other_viewer, "200001", "pin"));
  h.drain();
  other_host.drain();

  hub_.relay_message(*h.id, h.outbox, msg::ConnectionResponse{*v.id, true, std::nullopt});
  hub_.relay_message(*h.id, h.outbox, msg::Offer{*v.id, "sdp", std::vector<tq::core::IceServer>{}});
  // A viewer's target is not used for routing: "anything" still reaches the paired host, and the
  // host sees the viewer's own id in its place.
  hub_.relay_message(*v.id, v.outbox, msg::Answer{"anything", "ans"});
  hub_.relay_message(*v.id, v.outbox, msg::IceCandidate{"x", "cand", std::nullopt, std::nullopt});
  hub_.relay_message(*h.id, h.outbox, msg::EndSession{*v.id, "bye"});
  // Not in that session: dropped.
  hub_.relay_message(*h.id, h.outbox, msg::ConnectionResponse{*other_viewer.id, true, {}});
  hub_.relay_message(*h.id, h.outbox, msg::Offer{*other_viewer.id, "sdp", std::nullopt});
  hub_.relay_message(*v.id, v.outbox, msg::ConnectionResponse{*v.id, true, {}});
  hub_.relay_message(*h.id, h.outbox, msg::Error{"c", "m"});

  auto to_v = v.drain();
  ASSERT_EQ(to_v.size(), 3u);
  EXPECT_EQ(std::get<msg::ConnectionResponse>(to_v[0]).viewer_id, *v.id);
  // The offer's id changes from the viewer's to the host's on the way, and the empty server list
  // arrives as an absent one.
  EXPECT_EQ(std::get<msg::Offer>(to_v[1]), (msg::Offer{"200000", "sdp", std::nullopt}));
  EXPECT_EQ(std::get<msg::EndSession>(to_v[2]), (msg::EndSession{"200000", "bye"}));
  auto to_h = h.drain();
  ASSERT_EQ(to_h.size(), 2u);
  EXPECT_EQ(std::get<msg::Answer>(to_h[0]), (msg::Answer{*v.id, "ans"}));
  EXPECT_EQ(std::get<msg::IceCandidate>(to_h[1]).target_id, *v.id);
  EXPECT_TRUE(other_viewer.drain().empty());
}

TEST_F(HubTest, DisconnectNotices) {
  Conn h, v1, v2;
  ASSERT_FALSE(register_host(h, "300000"));
  ASSERT_FALSE(connect(v1, "300000", "pin"));
  ASSERT_FALSE(connect(v2, "300000", "pin"));
  h.drain();
  hub_.disconnect_client(*v1.id, v1.outbox);
  auto to_h = h.drain();
  ASSERT_EQ(to_h.size(), 1u);
  EXPECT_EQ(std::get<msg::EndSession>(to_h[0]), (msg::EndSession{*v1.id, "Viewer disconnected"}));
  // The first viewer has already left, so the notice for the host going offline is due to the
  // second one alone.
  hub_.disconnect_client(*h.id, h.outbox);
  EXPECT_EQ(hub_.viewer_count(), 0u);
  EXPECT_EQ(hub_.host_count(), 0u);
  auto to_v2 = v2.drain();
  ASSERT_EQ(to_v2.size(), 1u);
  EXPECT_EQ(std::get<msg::EndSession>(to_v2[0]), (msg::EndSession{"300000", "Host went offline"}));
  // The unpaired viewer's later messages find no peer.
  hub_.relay_message(*v2.id, v2.outbox, msg::Answer{"300000", "x"});
  EXPECT_TRUE(h.drain().empty());
}

}  // namespace
}  // namespace tq::signal
