// The controlled agent against a controlling peer played by hand on a manual clock, so that
// each test decides which pair is nominated when, and which checks of ours get answered.
#include <gtest/gtest.h>

#include <set>

#include "rtc/ice/agent.hpp"

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;

SocketAddress addr(std::string_view text) { return SocketAddress::parse(text).value(); }

class Nominations : public ::testing::Test {
 protected:
  const SocketAddress local_ = addr("10.0.0.1:5000");
  const SocketAddress high_ = addr("10.0.0.2:6000");  // the pair of higher priority
  const SocketAddress low_ = addr("10.0.0.3:6000");

  void SetUp() override {
    ASSERT_TRUE(
        agent_.add_local_candidate(make_host_candidate(local_, Protocol::kUdp).value(), now_));
    ASSERT_TRUE(agent_.set_remote_parameters(peer_, now_));
    auto high = make_host_candidate(high_, Protocol::kUdp).value();
    auto low = make_host_candidate(low_, Protocol::kUdp).value();
    low.priority = high.priority - (100u << 8);
    ASSERT_TRUE(agent_.add_remote_candidate(high, now_));
    ASSERT_TRUE(agent_.add_remote_candidate(low, now_));
  }

  stun::Message check(bool nominate) {
    stun::Message m = stun::Message::request(stun::Method::kBinding);
    m.add_string(stun::attr::kUsername,
                 agent_.local_parameters().username_fragment + ":" + peer_.username_fragment);
    m.add_u32(stun::attr::kPriority, 1u << 30);
    m.add_u64(stun::attr::kIceControlling, 42);
    if (nominate) m.add_flag(stun::attr::kUseCandidate);
    return m;
  }
  void deliver(const SocketAddress& from, const stun::Message& m) {
    auto bytes = m.encode(stun::short_term_key(agent_.local_parameters().password), true);
    ASSERT_TRUE(agent_.handle_receive(
        now_, TaggedPacket{now_, TransportContext{local_, from, Protocol::kUdp, {}}, bytes}));
  }
  // Runs the agent's timers, answering every check it sends to a peer not in `silent_`.
  void run(Duration d) {
    const Instant end = now_ + d;
    while (now_ < end) {
      agent_.handle_timeout(now_);
      while (auto p = agent_.poll_transmit()) {
        auto m = stun::Message::decode(p->payload).value();
        if (m.cls() != stun::Class::kRequest || silent_.contains(p->transport.peer)) continue;
        stun::Message ok(stun::Method::kBinding, stun::Class::kSuccess, m.transaction_id());
        ok.add_xor_address(stun::attr::kXorMappedAddress, p->transport.local);
        ASSERT_TRUE(agent_.handle_receive(
            now_, TaggedPacket{now_, p->transport,
                               ok.encode(stun::short_term_key(peer_.password), true)}));
      }
      while (auto e = agent_.poll_event())
        if (std::holds_alternative<event::SelectedPair>(*e)) ++selections_;
      now_ += 10ms;
    }
  }
  std::optional<SocketAddress> selected_peer() const {
    auto t = agent_.selected_transport();
    return t ? std::optional(t->peer) : std::nullopt;
  }

  Instant now_ = Instant{} + 1h;
  IceAgent agent_{generate_parameters(), false};
  RTCIceParameters peer_ = generate_parameters();
  std::set<SocketAddress> silent_;
  int selections_ = 0;
};

TEST_F(Nominations, TheControlledSideFollowsTheLatestNominationEvenToALowerPair) {
  silent_.insert(low_);  // our own check of the lower pair stays unanswered for now
  const auto first = check(true);
  deliver(high_, first);
  run(1s);
  EXPECT_EQ(selected_peer(), high_);

  // The peer moves to the lower pair: we follow once our own check of it succeeds.
  deliver(low_, check(true));
  run(200ms);
  EXPECT_EQ(selected_peer(), high_);
  silent_.clear();
  run(3s);
  EXPECT_EQ(selected_peer(), low_);
  EXPECT_EQ(agent_.connection_state(), RTCIceConnectionState::kConnected);

  // A late retransmission of the first nomination, or a check without USE-CANDIDATE, does
  // not move it back; a new nomination does.
  deliver(high_, first);
  deliver(high_, check(false));
  run(500ms);
  EXPECT_EQ(selected_peer(), low_);
  deliver(high_, check(true));
  run(500ms);
  EXPECT_EQ(selected_peer(), high_);
  EXPECT_EQ(selections_, 3);
}

TEST_F(Nominations, ANominationOfAPairThatNeverValidatesLeavesTheSelection) {
  silent_.insert(low_);
  deliver(high_, check(true));
  run(1s);
  deliver(low_, check(true));
  run(20s);  // our checks of the lower pair time out
  EXPECT_EQ(selected_peer(), high_);
  EXPECT_EQ(agent_.connection_state(), RTCIceConnectionState::kConnected);
  EXPECT_EQ(selections_, 1);
}

}  // namespace
}  // namespace rtc::ice
