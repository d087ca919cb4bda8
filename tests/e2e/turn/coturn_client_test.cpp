// The sans-IO TURN client against coturn over UDP on loopback: allocation, permission, data
// both ways through the relay (Send indication first, ChannelData once bound), refreshes of a
// short lifetime, stale nonces, and a confirmed release.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/e2e/turn/coturn.hpp"
#include "turn-client/client.hpp"

namespace turn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ClientOverUdp {
  tq::test::LoopbackUdp socket;
  TurnClient client;
  std::vector<TurnEvent> events;
  std::vector<Error> errors;
  size_t channel_data_sent = 0;

  explicit ClientOverUdp(const tq::test::Coturn& server) {
    TurnClientConfig config;
    config.stun_server = config.turn_server = server.address().to_string();
    config.username = "alice";
    config.password = "secret";
    config.local_addr = socket.local();
    client = turn_client_new(config).value();
  }
  tq::test::SansIoSide side() {
    return {[this] {
              while (auto t = turn_pop_transmit(client)) {
                if (is_channel_data(t->payload)) ++channel_data_sent;
                socket.send_to(t->destination, t->payload);
              }
              while (auto e = turn_pop_event(client)) events.push_back(std::move(*e));
            },
            [this](const tq::test::LoopbackUdp::Datagram& d, Clock::time_point now) {
              if (auto r = turn_handle_inbound(client, d.payload, d.from, now); !r)
                errors.push_back(r.error());
            },
            [this] { return turn_poll_timeout(client); },
            [this](Clock::time_point now) { turn_handle_timeout(client, now); }};
  }
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    side().flush();
    return tq::test::run_sans_io(socket, side(), done, limit);
  }
  template <class E>
  const E* find() const {
    for (const auto& e : events)
      if (auto* x = std::get_if<E>(&e)) return x;
    return nullptr;
  }
  SocketAddress allocate() {
    EXPECT_TRUE(turn_start_allocate(client, Clock::now()));
    EXPECT_TRUE(
        run([&] { return find<event::AllocateResponse>() || find<event::AllocateError>(); }));
    auto* ok = find<event::AllocateResponse>();
    EXPECT_TRUE(ok) << (find<event::AllocateError>() ? find<event::AllocateError>()->error.message
                                                     : "no answer");
    return ok ? ok->relayed : SocketAddress{};
  }
};

TEST(TurnClientAgainstCoturn, DataBothWaysThroughTheRelayThenARelease) {
  if (!tq::test::coturn_installed()) GTEST_SKIP() << "coturn is not installed";
  tq::test::Coturn server;
  ASSERT_TRUE(server.started());
  ClientOverUdp c(server);
  // coturn may take a moment to listen: the Allocate's retransmissions cover it.
  const auto relayed = c.allocate();
  ASSERT_EQ(relayed.ip_string(), "127.0.0.1");

  tq::test::LoopbackUdp peer;
  auto id = relay_ensure_permission(c.client, relayed, Clock::now(), peer.local());
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(c.run([&] { return c.find<event::CreatePermissionResponse>() != nullptr; }));

  // Relayed to the peer: the first packets as Send indications, later ones as ChannelData once
  // coturn confirmed the binding.
  std::vector<std::vector<uint8_t>> at_peer;
  const std::vector<uint8_t> hello = {'h', 'i', '!'};
  auto bound = [&] {
    auto b = c.client.bindings_by_peer.find(peer.local().to_string());
    return b != c.client.bindings_by_peer.end() && b->second.state == BindingState::Ready;
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(relay_write_to(c.client, relayed, Clock::now(), hello, peer.local()));
    ASSERT_TRUE(c.run([&] {
      while (peer.wait_readable(1ms)) {
        auto d = peer.receive();
        EXPECT_EQ(d->from, relayed);
        at_peer.emplace_back(d->payload.begin(), d->payload.end());
      }
      return at_peer.size() > static_cast<size_t>(i) && bound();
    }));
  }
  EXPECT_EQ(c.channel_data_sent, 3u);
  EXPECT_EQ(at_peer.size(), 4u);

  ASSERT_FALSE(at_peer.empty());
  EXPECT_EQ(at_peer.back(), hello);

  // The peer answers through the relayed address; it arrives as ChannelData on the channel.
  const std::vector<uint8_t> back = {'o', 'k'};
  ASSERT_TRUE(peer.send_to(relayed, back));
  ASSERT_TRUE(c.run([&] { return c.find<event::DataIndicationOrChannelData>() != nullptr; }));
  const auto* in = c.find<event::DataIndicationOrChannelData>();
  EXPECT_EQ(in->data, back);
  EXPECT_EQ(in->peer, peer.local());
  EXPECT_TRUE(in->channel);

  // LIFETIME 0: coturn confirms and the allocation is gone from the client.
  ASSERT_TRUE(turn_refresh_allocation(c.client, relayed, Clock::now(), 0s));
  ASSERT_TRUE(c.run([&] { return c.client.allocations.empty(); }));
  EXPECT_TRUE(c.errors.empty()) << c.errors.front().message;
}

TEST(TurnClientAgainstCoturn, ShortLifetimeAndStaleNoncesKeepTheAllocation) {
  if (!tq::test::coturn_installed()) GTEST_SKIP() << "coturn is not installed";
  tq::test::Coturn server({"--max-allocate-lifetime=3", "--stale-nonce=2"});
  ASSERT_TRUE(server.started());
  ClientOverUdp c(server);
  const auto relayed = c.allocate();
  ASSERT_EQ(c.client.allocations.count(relayed), 1u);
  EXPECT_EQ(c.client.allocations.at(relayed).lifetime, 3s);
  const auto first_nonce = c.client.allocations.at(relayed).nonce;
  // Refreshed within its first lifetime and kept well past it; the nonce goes stale meanwhile.
  const auto until = Clock::now() + 7s;
  c.run([&] { return Clock::now() >= until; }, 9s);
  ASSERT_EQ(c.client.allocations.count(relayed), 1u);
  EXPECT_FALSE(c.find<event::TransactionTimeout>());
  EXPECT_TRUE(c.errors.empty()) << c.errors.front().message;
  // Still alive at the server: a permission is granted on it.
  tq::test::LoopbackUdp peer;
  ASSERT_TRUE(relay_ensure_permission(c.client, relayed, Clock::now(), peer.local()));
  ASSERT_TRUE(c.run([&] { return c.find<event::CreatePermissionResponse>() != nullptr; }));
  EXPECT_NE(c.client.allocations.at(relayed).nonce, first_nonce);
}

}  // namespace
}  // namespace turn
