// Whatever a TURN server or a stranger sends to a client that holds an allocation, a bound
// channel and transactions in flight.
#include <cstddef>
#include <cstdint>

#include "turn-client/client.hpp"

// Each run builds a new client, so no input sees state left by an earlier one. The input is handed
// over as a single datagram that seems to come from the configured server.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace turn;
  static const auto server = *SocketAddress::parse("10.0.0.1:3478");
  TurnClientConfig config;
  config.turn_server = config.stun_server = server.to_string();
  config.username = "user";
  config.password = "secret";
  config.local_addr = *SocketAddress::parse("10.0.0.2:5000");
  auto c = turn_client_new(config).value();
  // A fixed start time instead of a clock reading makes a run depend on its input alone.
  const Instant now{};
  const auto relayed = *SocketAddress::parse("10.0.0.1:49200");
  RelayAllocation a;
  a.relayed_address = relayed;
  a.integrity_key = rtc::stun::long_term_key("user", "r", "secret");
  // The allocation and its permission go straight into the client's tables, so no server exchange
  // has to succeed first.
  c.allocations.emplace(relayed, a);
  const auto peer = *SocketAddress::parse("10.0.0.3:7000");
  c.allocations.at(relayed).permissions[peer] = PermissionState::Granted;
  (void)relay_write_to(c, relayed, now, std::vector<uint8_t>{1}, peer);
  (void)turn_start_allocate(c, now);
  (void)turn_refresh_allocation(c, relayed, now, std::chrono::seconds(600));
  (void)turn_handle_inbound(c, {data, size}, server, now);
  turn_handle_timeout(c, now + std::chrono::seconds(1));
  while (turn_pop_transmit(c)) {
  }
  while (turn_pop_event(c)) {
  }
  return 0;
}
