// Two agents over a simulated network on a manual clock: loss, delay, reordering, NAT and
// outages, with the invariant that a deadline never stays due after handle_timeout.
#include "rtc/ice/agent.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "rtc/ice/mdns.hpp"
#include "rtc/testing/virtual_time.hpp"

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;

SocketAddress addr(std::string_view text) { return SocketAddress::parse(text).value(); }

// One side of the connection with what drain has taken out of its agent. add_host fills
// `gathered`, and signal_candidates reads it. `selected_events` is a counter apart from `events`,
// so a test can set it to zero and wait for the next selection.
struct Peer {
  std::unique_ptr<IceAgent> agent;
  std::vector<IceEvent> events;
  std::vector<RTCIceConnectionState> states;
  std::vector<Candidate> gathered;
  int selected_events = 0;
};

// The shared virtual-time loop and network, with what ICE adds: addresses (a datagram goes to
// the peer that owns its destination), a NAT, an outage switch and an mDNS responder.
class SimNet {
 public:
  explicit SimNet(uint32_t seed = 1) : net_({}, seed) {}

  // run_until copies these three into the links when it starts, so a change takes effect with the
  // next run and not in the middle of one.
  double loss = 0;
  Duration min_delay = 5ms;
  Duration max_delay = 5ms;
  // Tested when a packet leaves an agent. Packets already handed to the network still arrive, and
  // mDNS queries are answered even during an outage.
  bool blocked = false;
  // Source rewriting for one side behind a NAT: private -> public.
  std::map<SocketAddress, SocketAddress> nat;
  // mDNS names the network's responder answers.
  std::map<std::string, SocketAddress> mdns_names;
  int mdns_queries = 0;

  // The one clock for both agents and the network. It moves forward inside run_until and run_for;
  // the other helpers act at the current moment.
  Instant now = Instant{} + 1h;
  Peer peers[2];
  std::map<SocketAddress, int> owner;  // address (private or stream local) -> peer

  // Both peers have to be made before anything else is called, since a() dereferences the pointer
  // and run_until takes both agents.
  void make(int i, bool controlling, AgentConfig cfg = {}) {
    peers[i].agent = std::make_unique<IceAgent>(generate_parameters(), controlling, cfg);
  }
  IceAgent& a(int i) { return *peers[i].agent; }

  // Registers the address in `owner` as well, without which drain would drop whatever is sent to
  // it. The key is the parsed text with its scope, which the candidate's own address string leaves
  // out.
  void add_host(int i, std::string_view text, Protocol proto = Protocol::kUdp,
                TcpType tcp = TcpType::kNone) {
    auto c = make_host_candidate(addr(text), proto, tcp).value();
    ASSERT_TRUE(a(i).add_local_candidate(c, now));
    owner[addr(text)] = i;
    peers[i].gathered.push_back(c);
  }
  // Gives each agent the credentials of the other. A failed ASSERT here leaves just this helper,
  // and the calling test goes on.
  void exchange_parameters() {
    ASSERT_TRUE(a(0).set_remote_parameters(a(1).local_parameters(), now));
    ASSERT_TRUE(a(1).set_remote_parameters(a(0).local_parameters(), now));
  }
  // Passes on what add_host has gathered so far, so hosts added later need another call.
  void signal_candidates(int from) {
    for (const auto& c : peers[from].gathered)
      ASSERT_TRUE(a(1 - from).add_remote_candidate(c, now));
  }

  // Runs both agents until `done` holds or `limit` has passed, and the tests take the result as
  // whether `done` was reached. The link is described by a base delay and a spread: 10ms and 80ms
  // become 10ms plus up to 70ms. Both directions get the same link.
  bool run_until(const std::function<bool()>& done, Duration limit = 60s) {
    const testing::LinkConfig link{loss, min_delay, max_delay - min_delay};
    net_.set_link(0, link);
    net_.set_link(1, link);
    IceAgent* const agents[2] = {&a(0), &a(1)};
    return testing::run_virtual_time<IceAgent>(
        now, net_, std::span<IceAgent* const, 2>(agents), [&](int i) { drain(i); },
        [&](int to, TaggedPacket packet) {
          // drain stamped the packet with the time of sending. The receiver has to be given the
          // time of arrival, or its clock would seem to step back by the network delay.
          packet.now = now;
          (void)a(to).handle_receive(packet.now, packet);
        },
        done, limit);
  }
  // Time passes for `d` whether or not anything is left to happen.
  void run_for(Duration d) {
    // Taken before the run, because run_until moves `now`.
    const Instant end = now + d;
    run_until([] { return false; }, d);
    // The loop may stop early when no deadline or packet is left, so the clock is brought up to
    // the end by hand. The maximum keeps it from going backwards.
    now = std::max(now, end);
  }
  bool connected(int i) { return a(i).connection_state() == RTCIceConnectionState::kConnected; }
  bool both_connected() { return connected(0) && connected(1); }

 private:
  // Empties the agent's output queue into the network and then its event queue into the Peer. A
  // packet passes the mDNS branch, the outage switch, source rewriting, destination rewriting and
  // the owner lookup, in that order.
  void drain(int i) {
    while (auto p = a(i).poll_transmit()) {
      // Port 5353 marks an mDNS query. It goes to the responder and not to the other peer, and
      // does so before the outage test.
      if (p->transport.peer.port() == 5353) {
        answer_mdns(i, *p);
        continue;
      }
      if (blocked) continue;
      SocketAddress src = p->transport.local;
      if (auto n = nat.find(src); n != nat.end()) src = n->second;
      SocketAddress dst = p->transport.peer;
      for (const auto& [priv, pub] : nat)
        if (pub == dst) dst = priv;
      auto it = owner.find(dst);
      // A destination nobody owns loses the packet silently, as a real network would. So does one
      // that belongs to the sender itself.
      if (it == owner.end() || it->second == i) continue;
      // The context is written from the receiver's side: the destination becomes its local address
      // and the source, after the NAT, becomes its peer.
      net_.send(
          i, now,
          TaggedPacket{now, TransportContext{dst, src, p->transport.protocol, {}}, p->payload});
    }
    while (auto e = a(i).poll_event()) {
      // States are kept in order and not just the latest, so that tests can check which state came
      // before a failure.
      if (auto* s = std::get_if<event::ConnectionState>(&*e)) peers[i].states.push_back(s->state);
      if (std::holds_alternative<event::SelectedPair>(*e)) ++peers[i].selected_events;
      peers[i].events.push_back(*e);
    }
  }
  // Replies with a message for each known name, whatever name the query asked for; the agent has
  // to pick out its own. With no names registered the query is counted and stays unanswered.
  void answer_mdns(int from, const TaggedPacket& query) {
    ++mdns_queries;
    // The agent asks both groups. Answering the IPv4 query alone gives one set of answers per
    // round, while the counter above has already included the IPv6 one.
    if (!query.transport.peer.is_v4()) return;
    EXPECT_EQ(query.transport.peer, kMdnsGroupV4);
    for (const auto& [name, address] : mdns_names) {
      MdnsRecord rec{name, address, 120};
      // Records carry an address without a port; the port comes from the candidate that is being
      // resolved.
      rec.address.set_port(0);
      TaggedPacket in{now, TransportContext{addr("0.0.0.0:5353"), kMdnsGroupV4, Protocol::kUdp, {}},
                      build_mdns_answer(std::span(&rec, 1)), true};
      // Injected with its own arrival time, 1ms from now, and not sent over the link with its
      // configured delay.
      net_.inject(from, now + 1ms, std::move(in));
    }
  }

  testing::BasicSimNetwork<TaggedPacket> net_;
};

// One host candidate each; `signal` says whose candidates reach the other side.
void setup_simple(SimNet& net, bool controlling0, bool controlling1, bool signal0 = true,
                  bool signal1 = true) {
  net.make(0, controlling0);
  net.make(1, controlling1);
  net.add_host(0, "10.0.0.1:5000");
  net.add_host(1, "10.0.0.2:6000");
  net.exchange_parameters();
  if (signal0) net.signal_candidates(0);
  if (signal1) net.signal_candidates(1);
}

// Two hosts on each side, one IPv4 and one IPv6, with everything signalled both ways. The agents
// therefore have a choice of path, which setup_simple does not offer. Peer 0 is the controlling
// side.
void setup_pair(SimNet& net, AgentConfig cfg = {}) {
  net.make(0, true, cfg);
  net.make(1, false, cfg);
  net.add_host(0, "10.0.0.1:5000");
  net.add_host(0, "[fd00::1]:5000");
  net.add_host(1, "10.0.0.2:6000");
  net.add_host(1, "[fd00::2]:6000");
  net.exchange_parameters();
  net.signal_candidates(0);
  net.signal_candidates(1);
}

struct NetCase {
  const char* name;
  double loss;
  Duration min_delay, max_delay;
};

class AgentConnect : public ::testing::TestWithParam<NetCase> {};

// Connects under the given network with five seeds, then keeps the connection for a minute of
// virtual time. The seed is part of the failure messages so that a failing run can be repeated.
TEST_P(AgentConnect, BothSidesSelectTheSamePath) {
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    SimNet net(seed);
    net.loss = GetParam().loss;
    net.min_delay = GetParam().min_delay;
    net.max_delay = GetParam().max_delay;
    setup_pair(net);
    ASSERT_TRUE(net.run_until([&] { return net.both_connected(); })) << "seed " << seed;
    auto t0 = net.a(0).selected_transport().value();
    auto t1 = net.a(1).selected_transport().value();
    // The two views have to mirror each other: what one side calls local is the other side's peer.
    EXPECT_EQ(t0.local, t1.peer);
    EXPECT_EQ(t0.peer, t1.local);
    // IPv6 host pairs outrank IPv4 ones; with loss an earlier valid pair may win the race.
    if (GetParam().loss == 0) {
      EXPECT_FALSE(t0.local.is_v4());
    }
    EXPECT_TRUE(net.a(0).accepts_from(TransportContext{t0.local, t0.peer, Protocol::kUdp, {}}));
    // The address is in the same network but was never validated, so belonging to a plausible
    // range is not enough to be accepted.
    EXPECT_FALSE(
        net.a(0).accepts_from(TransportContext{t0.local, addr("[fd00::9]:1"), Protocol::kUdp, {}}));
    EXPECT_TRUE(net.a(0).selected_rtt().has_value());
    EXPECT_EQ(net.a(0).role(), RTCIceRole::kControlling);
    EXPECT_EQ(net.a(1).role(), RTCIceRole::kControlled);
    EXPECT_EQ(net.peers[0].states.front(), RTCIceConnectionState::kChecking);
    // Consent keeps it up for a while on the lossy network too. A run of lost consent checks
    // may show as a short "disconnected" (the agent times its checks at random), never as a
    // failure, and the connection comes back.
    net.run_for(60s);
    for (const auto& peer : net.peers)
      for (auto state : peer.states)
        EXPECT_NE(state, RTCIceConnectionState::kFailed) << "seed " << seed;
    // The minute may end during a short "disconnected", so the state is given up to 10s to return
    // and is not tested at once.
    EXPECT_TRUE(net.run_until([&] { return net.both_connected(); }, 10s)) << "seed " << seed;
    auto rtt = net.a(0).selected_rtt().value();
    // A round trip crosses the link twice, so the lossy case has to lie between 20ms and 161ms.
    // The extra millisecond is tolerance on the upper bound.
    EXPECT_GE(rtt, 2 * GetParam().min_delay);
    EXPECT_LE(rtt, 2 * GetParam().max_delay + 1ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, AgentConnect,
                         ::testing::Values(NetCase{"clean", 0, 5ms, 5ms},
                                           NetCase{"lossy", 0.2, 10ms, 80ms},
                                           NetCase{"reordering", 0.05, 1ms, 150ms}),
                         [](const ::testing::TestParamInfo<NetCase>& p) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return std::string(p.param.name);
                         });

// The first measurement comes from 5ms each way, so about 10ms. After the delay rises to 100ms
// there are no new connectivity checks to select a pair, and the figure can reach 200ms only if
// consent checks update it.
TEST(Agent, ConsentKeepsTheRoundTripTimeCurrent) {
  SimNet net;
  setup_pair(net);
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }));
  EXPECT_LE(net.a(0).selected_rtt().value(), 11ms);
  net.min_delay = net.max_delay = 100ms;
  net.run_for(10s);
  EXPECT_TRUE(net.both_connected());
  EXPECT_GE(net.a(0).selected_rtt().value(), 200ms);
  EXPECT_GE(net.a(1).selected_rtt().value(), 200ms);
}

// Starts with both sides controlling and then with both controlled. Which side gives way is not
// fixed, so the test asks only that the roles differ in the end.
TEST(Agent, RoleConflictLeavesExactlyOneControllingSide) {
  for (bool controlling : {true, false}) {
    SimNet net;
    setup_simple(net, controlling, controlling);
    ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }));
    EXPECT_NE(net.a(0).role(), net.a(1).role());
  }
}

TEST(Agent, LearnsPeerReflexiveCandidatesBehindNat) {
  SimNet net;
  net.make(0, true);
  net.make(1, false);
  net.add_host(0, "192.0.2.1:5000");
  net.add_host(1, "10.0.0.2:6000");
  net.nat[addr("10.0.0.2:6000")] = addr("198.51.100.7:40000");
  net.exchange_parameters();
  net.signal_candidates(0);  // peer 0 never learns peer 1's (private, useless) address
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }));
  auto remotes = net.a(0).remote_candidates();
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].type, CandidateType::kPeerReflexive);
  EXPECT_EQ(remotes[0].address, "198.51.100.7");
  EXPECT_EQ(net.a(0).selected_transport()->peer, addr("198.51.100.7:40000"));
}

// Goes through a short outage that ends in time and a long one that does not. The second also
// shows that a failed connection can return without an ICE restart.
TEST(Agent, ConsentLossDisconnectsThenFailsAndRecoveryReconnects) {
  SimNet net;
  setup_pair(net);
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }));
  net.blocked = true;
  ASSERT_TRUE(net.run_until(
      [&] { return net.a(0).connection_state() == RTCIceConnectionState::kDisconnected; }, 10s));
  // The outage ends while the agent is still only disconnected, so the selected path has to
  // recover without passing through failure.
  net.blocked = false;
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 10s));

  Instant cut = net.now;
  net.blocked = true;
  ASSERT_TRUE(net.run_until(
      [&] { return net.a(0).connection_state() == RTCIceConnectionState::kFailed; }, 40s));
  // The last successful consent check may be somewhat older than the cut, so failure can come
  // sooner after the cut than the full consent lifetime. The lower bound leaves room for that.
  EXPECT_GE(net.now - cut, 25s);
  EXPECT_FALSE(net.a(0).selected_transport());  // consent expired: no more sending
  auto& states = net.peers[0].states;
  EXPECT_EQ(states.back(), RTCIceConnectionState::kFailed);
  // Failure must not be reported straight from "connected"; the state just before it has to be
  // "disconnected".
  EXPECT_EQ(states[states.size() - 2], RTCIceConnectionState::kDisconnected);

  // Only consent checks go out while it is lost, long after the last check of before gave up;
  // when the path comes back, so does consent.
  net.run_for(30s);
  EXPECT_EQ(net.a(0).connection_state(), RTCIceConnectionState::kFailed);
  net.blocked = false;
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 10s));
  EXPECT_TRUE(net.a(0).selected_transport());
}

// Link-local peers on two hosts: each side sees the other through its own interface index,
// which the NAT table of the simulated network stands for.
TEST(Agent, ConnectsOverIpv6LinkLocalWithScopes) {
  SimNet net;
  net.make(0, true);
  net.make(1, false);
  net.add_host(0, "[fe80::1%2]:5000");
  net.add_host(1, "[fe80::2%7]:6000");
  // Peer 0 is on interface 2 of its host, and peer 1 reaches it through interface 7. A packet from
  // fe80::1%2 therefore shows up as fe80::1%7, and a reply to %7 is mapped back to %2.
  net.nat[addr("[fe80::1%2]:5000")] = addr("[fe80::1%7]:5000");
  net.nat[addr("[fe80::2%7]:6000")] = addr("[fe80::2%2]:6000");
  net.exchange_parameters();
  net.signal_candidates(0);
  net.signal_candidates(1);
  EXPECT_EQ(net.peers[0].gathered[0].address, "fe80::1");  // the SDP form has no scope
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }));
  // The signalled address had no scope, yet the selected peer has one, and it is the index of the
  // agent's own interface: 2 here and 7 on the other side.
  EXPECT_EQ(net.a(0).selected_transport()->peer, addr("[fe80::2%2]:6000"));
  EXPECT_EQ(net.a(1).selected_transport()->peer, addr("[fe80::1%7]:5000"));
  EXPECT_TRUE(net.a(0).accepts_from(
      TransportContext{addr("[fe80::1%2]:5000"), addr("[fe80::2%2]:6000"), Protocol::kUdp, {}}));
  // The same address and port on interface 3 is a different host on a different link, so it has to
  // be refused.
  EXPECT_FALSE(net.a(0).accepts_from(
      TransportContext{addr("[fe80::1%2]:5000"), addr("[fe80::2%3]:6000"), Protocol::kUdp, {}}));
}

// Seven bases of one agent that would be easy to rank alike: two IPv4 addresses, one of them with
// two ports, and several kinds of IPv6 address.
TEST(Agent, EveryLocalBaseHasAPriorityOfItsOwn) {
  IceAgent agent(generate_parameters(), true);
  Instant now{};
  const char* bases[] = {"192.0.2.2:5000",  "198.51.100.4:5000",  "192.0.2.2:5001",
                         "[fd00::2]:5000",  "[2001:db8::2]:5000", "127.0.0.1:5000",
                         "[fe80::2%2]:5000"};
  for (auto base : bases)
    ASSERT_TRUE(
        agent.add_local_candidate(make_host_candidate(addr(base), Protocol::kUdp).value(), now));
  // Candidates with equal priority would overwrite each other in the map, so finding seven entries
  // proves that the priorities are distinct.
  std::map<uint32_t, std::string> by_priority;
  for (const auto& c : agent.local_candidates()) by_priority[c.priority] = c.address;
  EXPECT_EQ(by_priority.size(), std::size(bases));
  // The order stays: global IPv6, IPv4, link-local, loopback.
  std::vector<std::string> order;
  // The map sorts upwards, so walking it from the back puts the highest priority first.
  for (auto it = by_priority.rbegin(); it != by_priority.rend(); ++it) order.push_back(it->second);
  // A colon tells IPv6 from IPv4. Only the kind is tested for the first two places, since the
  // order between the two global addresses is not part of the rule.
  EXPECT_EQ(order[0].find(':') != std::string::npos, true);
  EXPECT_EQ(order[1].find(':') != std::string::npos, true);
  EXPECT_EQ(order[5], "fe80::2");
  EXPECT_EQ(order[6], "127.0.0.1");
  // The candidates signalled are the ones with the unique priorities.
  std::vector<uint32_t> signalled;
  // The event that ends gathering carries no candidate and is passed over. Comparing with the
  // stored list catches a priority that was changed after it had been announced.
  while (auto e = agent.poll_event())
    if (auto* c = std::get_if<event::LocalCandidate>(&*e); c && c->candidate)
      signalled.push_back(c->candidate->priority);
  std::vector<uint32_t> kept;
  for (const auto& c : agent.local_candidates()) kept.push_back(c.priority);
  EXPECT_EQ(signalled, kept);
}

// After the restart the state is still "connected" on the old path, so both_connected cannot tell
// when the new one is ready. The test waits for fresh selection events instead.
TEST(Agent, IceRestartKeepsTheOldPathUntilTheNewOneIsSelected) {
  SimNet net;
  setup_pair(net);
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }));
  auto old_transport = net.a(0).selected_transport().value();
  auto old_ufrag = net.a(0).local_parameters().username_fragment;

  for (int i = 0; i < 2; ++i) {
    net.a(i).restart(generate_parameters());
    // Without this, signal_candidates would send the candidates of the earlier generation again,
    // among them the IPv6 ones that the new generation is meant to lack.
    net.peers[i].gathered.clear();
    net.peers[i].selected_events = 0;
  }
  EXPECT_NE(net.a(0).local_parameters().username_fragment, old_ufrag);
  EXPECT_EQ(net.a(0).selected_transport(), old_transport);
  // Asked of peer 1, so the two addresses of peer 0's transport change places.
  EXPECT_TRUE(net.a(1).accepts_from(
      TransportContext{old_transport.peer, old_transport.local, Protocol::kUdp, {}}));
  // Only the IPv4 hosts are added again. The old path was IPv6, as the preferred kind on a clean
  // network, so an IPv4 selection afterwards can only come from the new generation.
  net.add_host(0, "10.0.0.1:5000");
  net.add_host(1, "10.0.0.2:6000");
  net.exchange_parameters();
  net.signal_candidates(0);
  net.signal_candidates(1);
  ASSERT_TRUE(net.run_until(
      [&] { return net.peers[0].selected_events > 0 && net.peers[1].selected_events > 0; }));
  EXPECT_TRUE(net.both_connected());
  EXPECT_TRUE(net.a(0).selected_transport()->local.is_v4());
  // Once the new pair is selected the old path loses its permission to deliver.
  EXPECT_FALSE(net.a(1).accepts_from(
      TransportContext{old_transport.peer, old_transport.local, Protocol::kUdp, {}}));
}

TEST(Agent, ResolvesMdnsCandidatesThroughTheOutputQueue) {
  SimNet net;
  // Peer 0's candidate is signalled and peer 1's is held back, so that it can be handed over below
  // with a name in place of its address.
  setup_simple(net, true, false, true, false);
  auto hidden = net.peers[1].gathered[0];
  hidden.address = "0f3c1a2b-aaaa-bbbb-cccc-0123456789ab.local";
  ASSERT_TRUE(net.a(0).add_remote_candidate(hidden, net.now));
  // The responder supplies the IP address alone. Port 6000 in the final check comes from the
  // candidate, which kept it when its address was replaced.
  net.mdns_names["0f3c1a2b-aaaa-bbbb-cccc-0123456789ab.local"] = addr("10.0.0.2:0");
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }));
  EXPECT_GE(net.mdns_queries, 1);
  EXPECT_EQ(net.a(0).selected_transport()->peer, addr("10.0.0.2:6000"));
}

// The usual order with a browser: its checks come first and make a peer-reflexive candidate;
// its ".local" name resolves later to the same address, whether the name was signalled before
// the checks or after. The selected pair's remote candidate becomes the signalled host
// candidate, and no second candidate or pair appears.
TEST(Agent, ResolvedMdnsNameTakesOverThePeerReflexiveCandidate) {
  for (bool name_first : {true, false}) {
    SCOPED_TRACE(name_first ? "name signalled before the checks" : "name signalled after them");
    SimNet net;
    setup_simple(net, true, false, true, false);
    auto hidden = net.peers[1].gathered[0];
    hidden.address = "0f3c1a2b-aaaa-bbbb-cccc-0123456789ab.local";
    // A value the agent would not be expected to make up, so finding it later shows that the
    // signalled candidate took over and not just its type.
    hidden.foundation = "4242";
    // Until the responder knows the name, the queries go unanswered.
    if (name_first) {
      ASSERT_TRUE(net.a(0).add_remote_candidate(hidden, net.now));
    }
    // Peer 1 knows peer 0's address and its checks are enough to connect. The responder has no
    // names yet, so the remote candidate has to be peer-reflexive at this point.
    ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }));
    ASSERT_EQ(net.a(0).selected_pair()->remote.type, CandidateType::kPeerReflexive);
    const auto before = net.a(0).selected_transport();
    if (!name_first) {
      ASSERT_TRUE(net.a(0).add_remote_candidate(hidden, net.now));
    }
    net.mdns_names[hidden.address] = addr("10.0.0.2:0");
    // Earlier queries went out before the name was registered and got no answer. One more has to
    // be sent from here on, and the 3s after it leave time for the answer and the takeover.
    const int queries = net.mdns_queries;
    ASSERT_TRUE(net.run_until([&] { return net.mdns_queries > queries; }));
    net.run_for(3s);
    auto remotes = net.a(0).remote_candidates();
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0].type, CandidateType::kHost);
    EXPECT_EQ(remotes[0].address, "10.0.0.2");
    EXPECT_EQ(remotes[0].foundation, "4242");
    EXPECT_EQ(remotes[0].priority, hidden.priority);
    auto pair = net.a(0).selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->remote, remotes[0]);
    EXPECT_EQ(net.a(0).selected_transport(), before);
    EXPECT_TRUE(net.both_connected());
    // The takeover changes the description of the remote candidate and not the path, so it must
    // not be announced as a second selection.
    EXPECT_EQ(net.peers[0].selected_events, 1);
  }
}

TEST(Agent, UnresolvedMdnsNameGivesUpAfterItsAttempts) {
  SimNet net;
  AgentConfig cfg;
  net.make(0, true, cfg);
  net.make(1, false, cfg);
  net.add_host(0, "10.0.0.1:5000");
  net.exchange_parameters();
  Candidate c = make_host_candidate(addr("10.0.0.2:6000"), Protocol::kUdp).value();
  c.address = "nobody.local";
  ASSERT_TRUE(net.a(0).add_remote_candidate(c, net.now));
  // Tells the agent that no further candidates will come. The unresolved name is then the last
  // hope, and giving up on it may fail the connection.
  net.a(0).add_remote_end_of_candidates();
  ASSERT_TRUE(net.run_until(
      [&] { return net.a(0).connection_state() == RTCIceConnectionState::kFailed; }, 20s));
  // The two groups are queried in each attempt, and the counter includes the IPv6 queries that get
  // no answer. Three attempts, for example, would make six queries.
  EXPECT_EQ(net.mdns_queries, 2 * cfg.mdns_attempts);  // IPv4 and IPv6 group each time
}

TEST(Agent, ConnectsOverIceTcp) {
  SimNet net;
  net.make(0, true);
  net.make(1, false);
  net.add_host(0, "10.0.0.1:443", Protocol::kTcp, TcpType::kPassive);
  net.add_host(1, "10.0.0.2:9", Protocol::kTcp, TcpType::kActive);
  net.exchange_parameters();
  // Only the passive side is signalled, because the connection is opened towards it. Peer 0 learns
  // of the active side from the checks on the stream.
  net.signal_candidates(0);
  // The active side's stream, as its driver connected it.
  net.owner[addr("10.0.0.2:40001")] = 1;
  // The stream's local port 40001 was chosen at connect time and differs from the candidate's port
  // 9, so the agent has to be told. The owner entry above makes replies to that port deliverable.
  net.a(1).note_tcp_stream(addr("10.0.0.2:40001"), addr("10.0.0.1:443"));
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }));
  auto t = net.a(0).selected_transport().value();
  EXPECT_EQ(t.protocol, Protocol::kTcp);
  EXPECT_EQ(t.local, addr("10.0.0.1:443"));
  EXPECT_EQ(t.peer, addr("10.0.0.2:40001"));
}

// A duplicate and an active TCP candidate both report success yet take no place. Ports 1, 2 and 3
// then fill the limit of three exactly, and port 4 is the first to be refused. Had either ignored
// candidate been counted, the loop would fail before that.
TEST(Agent, RemoteCandidatesAreDedupedCappedAndActiveTcpIgnored) {
  AgentConfig cfg;
  cfg.max_remote_candidates = 3;
  IceAgent agent(generate_parameters(), true, cfg);
  Instant now{};
  auto c = make_host_candidate(addr("10.0.0.2:1"), Protocol::kUdp).value();
  ASSERT_TRUE(agent.add_remote_candidate(c, now));
  ASSERT_TRUE(agent.add_remote_candidate(c, now));  // duplicate: dropped
  EXPECT_EQ(agent.remote_candidates().size(), 1u);
  auto active = make_host_candidate(addr("10.0.0.2:9"), Protocol::kTcp, TcpType::kActive).value();
  ASSERT_TRUE(agent.add_remote_candidate(active, now));
  EXPECT_EQ(agent.remote_candidates().size(), 1u);
  for (uint16_t port = 2; port <= 3; ++port) {
    auto more = c;
    more.port = port;
    ASSERT_TRUE(agent.add_remote_candidate(more, now));
  }
  auto extra = c;
  extra.port = 4;
  auto refused = agent.add_remote_candidate(extra, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many remote candidates");
}

// A check signed with the wrong password, or without FINGERPRINT, validates nothing; a
// response forged without the peer's password does not complete a check.
TEST(Agent, ChecksAndResponsesMustAuthenticate) {
  SimNet net;
  // Nothing is signalled, so peer 1 has no checks of its own to send and whatever it queues below
  // is a reply to the forged request.
  setup_simple(net, true, false, false, false);
  const auto ufrag = net.a(1).local_parameters().username_fragment;
  auto forge = [&](std::string_view password, bool fingerprint) {
    stun::Message m = stun::Message::request(stun::Method::kBinding);
    // The username starts with the receiver's fragment, followed by a colon and the sender's. The
    // first half is correct here, which leaves the key or the fingerprint as the sole reason for
    // refusal.
    m.add_string(stun::attr::kUsername, ufrag + ":x");
    m.add_u32(stun::attr::kPriority, 1);
    m.add_u64(stun::attr::kIceControlling, 1);
    m.add_flag(stun::attr::kUseCandidate);
    return TaggedPacket{
        net.now, TransportContext{addr("10.0.0.2:6000"), addr("10.0.0.66:1"), Protocol::kUdp, {}},
        m.encode(stun::short_term_key(password), fingerprint)};
  };
  // Handling succeeds although the check is bad: a request that fails to authenticate is answered
  // with an error and is no failure of the agent.
  ASSERT_TRUE(net.a(1).handle_receive(net.now, forge("not-the-password", true)));
  auto reply = net.a(1).poll_transmit().value();
  auto msg = stun::Message::decode(reply.payload).value();
  EXPECT_EQ(msg.cls(), stun::Class::kError);
  EXPECT_EQ(msg.get_error_code()->code, 401);
  // The password is right this time, to show that a missing FINGERPRINT alone is enough to have
  // the packet ignored.
  ASSERT_TRUE(net.a(1).handle_receive(net.now, forge(net.a(1).local_parameters().password, false)));
  EXPECT_FALSE(net.a(1).poll_transmit());  // no FINGERPRINT: silently dropped
  EXPECT_FALSE(net.a(1).accepts_from(
      TransportContext{addr("10.0.0.2:6000"), addr("10.0.0.66:1"), Protocol::kUdp, {}}));
  EXPECT_TRUE(net.a(1).remote_candidates().empty());

  // Peer 0 sends a real check; answer it with a response keyed by the wrong password.
  net.signal_candidates(1);
  net.a(0).handle_timeout(net.now);
  // Taken out by hand, this check never reaches peer 1. The exchange at the end therefore depends
  // on the agent sending another one, which the fake response must not have stopped.
  auto check = net.a(0).poll_transmit().value();
  auto request = stun::Message::decode(check.payload).value();
  // Transaction id, addresses and mapped address all match the real check, so the wrong key is the
  // one thing that can give the response away.
  stun::Message fake(stun::Method::kBinding, stun::Class::kSuccess, request.transaction_id());
  fake.add_xor_address(stun::attr::kXorMappedAddress, check.transport.local);
  ASSERT_TRUE(net.a(0).handle_receive(
      net.now, TaggedPacket{net.now,
                            TransportContext{
                                check.transport.local, check.transport.peer, Protocol::kUdp, {}},
                            fake.encode(stun::short_term_key("guess"), true)}));
  EXPECT_FALSE(net.a(0).accepts_from(
      TransportContext{check.transport.local, check.transport.peer, Protocol::kUdp, {}}));
  // The genuine exchange still completes afterwards.
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }));
}

TEST(Agent, AnswersMalformedChecksWithTheRightErrors) {
  SimNet net;
  // Peer 0 is controlled, so the controlling attribute in the requests below raises no role
  // conflict that could hide the error being tested.
  setup_simple(net, false, false, false, false);
  const auto params = net.a(0).local_parameters();
  const TransportContext from{addr("10.0.0.1:5000"), addr("10.0.0.9:1"), Protocol::kUdp, {}};
  struct Case {
    const char* name;
    std::string username;
    bool sign;
    uint16_t extra_attribute;  // 0: none
    uint16_t code;             // 0: success
  };
  // STUN splits attribute types at 0x8000: a receiver must understand those below it and may
  // ignore those above. So 0x7ABC is refused with 420 while 0xC0DE passes.
  const Case cases[] = {
      {"no integrity", params.username_fragment + ":x", false, 0, 400},
      {"wrong ufrag", "nope:x", true, 0, 401},
      {"unknown required attribute", params.username_fragment + ":x", true, 0x7ABC, 420},
      {"unknown optional attribute", params.username_fragment + ":x", true, 0xC0DE, 0},
  };
  for (const auto& c : cases) {
    stun::Message m = stun::Message::request(stun::Method::kBinding);
    m.add_string(stun::attr::kUsername, c.username);
    m.add_u32(stun::attr::kPriority, 1);
    m.add_u64(stun::attr::kIceControlling, 1);
    if (c.extra_attribute) m.add_u32(c.extra_attribute, 0);
    auto key = stun::short_term_key(params.password);
    auto bytes = c.sign ? m.encode(key, true) : m.encode({}, true);
    ASSERT_TRUE(net.a(0).handle_receive(net.now, TaggedPacket{net.now, from, bytes})) << c.name;
    auto reply = net.a(0).poll_transmit();
    ASSERT_TRUE(reply) << c.name;
    auto answer = stun::Message::decode(reply->payload).value();
    EXPECT_EQ(answer.transaction_id(), m.transaction_id()) << c.name;
    EXPECT_EQ(reply->transport.peer, from.peer) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(answer.cls(), stun::Class::kSuccess) << c.name;
      // The reply reports the source address the request was seen to come from, which is how a
      // peer behind a NAT learns its public address.
      EXPECT_EQ(answer.get_xor_address(stun::attr::kXorMappedAddress).value(), from.peer);
      EXPECT_TRUE(answer.check_integrity(key));
      EXPECT_TRUE(answer.check_fingerprint());
    } else {
      EXPECT_EQ(answer.get_error_code()->code, c.code) << c.name;
      if (c.code == 420) {
        EXPECT_EQ(answer.get_unknown_attributes().value(), std::vector<uint16_t>{0x7ABC});
      }
    }
    // A valid check can make the agent send a check of its own. Anything left in the queue would
    // be taken for the reply to the next case.
    while (net.a(0).poll_transmit()) {
    }
  }
}

// Pairs of one foundation wait for the first of them (RFC 8445 frozen pairs).
TEST(Agent, PairsOfOneFoundationWaitForTheFirst) {
  IceAgent agent(generate_parameters(), false);  // controlled: no nomination check in between
  auto remote = generate_parameters();
  Instant t0 = Instant{} + 1h;
  // Two ports on one IP address share a foundation, since that depends on the address and not on
  // the port. With one remote candidate this gives two pairs in the same group.
  for (auto local : {"10.0.0.1:5000", "10.0.0.1:5001"})
    ASSERT_TRUE(
        agent.add_local_candidate(make_host_candidate(addr(local), Protocol::kUdp).value(), t0));
  ASSERT_TRUE(agent.set_remote_parameters(remote, t0));
  ASSERT_TRUE(agent.add_remote_candidate(
      make_host_candidate(addr("10.0.0.2:6000"), Protocol::kUdp).value(), t0));
  agent.handle_timeout(t0);
  auto first = agent.poll_transmit();
  ASSERT_TRUE(first);
  EXPECT_FALSE(agent.poll_transmit());
  agent.handle_timeout(t0 + 100ms);  // past Ta: the sibling stays frozen
  EXPECT_FALSE(agent.poll_transmit());

  auto request = stun::Message::decode(first->payload).value();
  // The response is keyed with the remote password, because a STUN response in ICE is protected by
  // the password of the side that answers. A success for the first pair is what thaws the second.
  stun::Message ok(stun::Method::kBinding, stun::Class::kSuccess, request.transaction_id());
  ok.add_xor_address(stun::attr::kXorMappedAddress, first->transport.local);
  ASSERT_TRUE(agent.handle_receive(
      t0 + 110ms, TaggedPacket{t0 + 110ms, first->transport,
                               ok.encode(stun::short_term_key(remote.password), true)}));
  // 50ms after the response, which leaves the pacing timer time to come round again. The second
  // check has to use the other local port towards the same remote address.
  agent.handle_timeout(t0 + 160ms);
  auto second = agent.poll_transmit();
  ASSERT_TRUE(second);
  EXPECT_NE(second->transport.local, first->transport.local);
  EXPECT_EQ(second->transport.peer, addr("10.0.0.2:6000"));
}

// The counterpart of the test above, in which the first pair gets no answer at all. Its failure
// has to release the second pair, or the agent would never try the other port.
TEST(Agent, AFailedPairReleasesItsFrozenSibling) {
  IceAgent agent(generate_parameters(), false);
  Instant now = Instant{} + 1h;
  for (auto local : {"10.0.0.1:5000", "10.0.0.1:5001"})
    ASSERT_TRUE(
        agent.add_local_candidate(make_host_candidate(addr(local), Protocol::kUdp).value(), now));
  ASSERT_TRUE(agent.set_remote_parameters(generate_parameters(), now));
  ASSERT_TRUE(agent.add_remote_candidate(
      make_host_candidate(addr("10.0.0.2:6000"), Protocol::kUdp).value(), now));
  std::set<SocketAddress> sources;
  // Jumps from one deadline to the next without waiting in real time. The limit of 200 rounds ends
  // the test if the second port never sends.
  for (int i = 0; i < 200 && sources.size() < 2; ++i) {
    auto next = agent.poll_timeout();
    ASSERT_TRUE(next);
    // A deadline may already lie in the past, and the clock must not run backwards to meet it.
    now = std::max(now, *next);
    agent.handle_timeout(now);
    while (auto p = agent.poll_transmit()) sources.insert(p->transport.local);
  }
  EXPECT_EQ(sources.size(), 2u);  // nobody answers: the first pair fails, then the second goes
}

TEST(Agent, LitePeerMakesUsControlling) {
  IceAgent agent(generate_parameters(), false);
  // The last field marks the peer as lite. Such a peer sends no checks and cannot nominate, so the
  // agent has to take the controlling role although it was built as controlled.
  ASSERT_TRUE(agent.set_remote_parameters({"abcd", "0123456789012345678901", true}, Instant{}));
  EXPECT_EQ(agent.role(), RTCIceRole::kControlling);
}

TEST(Agent, GatheringStatesAndCandidateEvents) {
  IceAgent agent(generate_parameters(), true);
  Instant now{};
  agent.start_gathering();
  ASSERT_TRUE(agent.add_local_candidate(
      make_host_candidate(addr("10.0.0.1:5000"), Protocol::kUdp).value(), now));
  agent.add_local_end_of_candidates();
  std::vector<std::string> seen;
  // Both kinds of event go into one list, because their order matters: the end marker, an event
  // without a candidate, has to come before the state that reports completion.
  while (auto e = agent.poll_event()) {
    if (auto* g = std::get_if<event::GatheringState>(&*e))
      seen.push_back("gathering " + std::to_string(static_cast<int>(g->state)));
    if (auto* c = std::get_if<event::LocalCandidate>(&*e))
      seen.push_back(c->candidate ? "candidate" : "end");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"gathering 2", "candidate", "end", "gathering 3"}));
  EXPECT_EQ(agent.gathering_state(), RTCIceGatheringState::kComplete);
  EXPECT_EQ(agent.local_candidates().size(), 1u);
  // A local candidate has to name an address that packets can be sent from, so a hostname is
  // refused here, although remote candidates may have one.
  Candidate hostname = make_host_candidate(addr("10.0.0.1:5001"), Protocol::kUdp).value();
  hostname.address = "me.local";
  EXPECT_FALSE(agent.add_local_candidate(hostname, now));
}

}  // namespace
}  // namespace rtc::ice
