// STUN decoding, integrity and fingerprint checks, attribute readers, and the ICE agent's
// handling of whatever arrives.
#include <cstddef>
#include <cstdint>

#include "rtc/ice/agent.hpp"
#include "rtc/stun/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtc;
  std::span<const uint8_t> input(data, size);
  if (auto m = stun::Message::decode(input)) {
    (void)m->check_integrity(stun::short_term_key("VOkJxbRl1RmTxUk/WvJxBt"));
    (void)m->check_fingerprint();
    (void)m->get_xor_address(stun::attr::kXorMappedAddress);
    (void)m->get_address(stun::attr::kMappedAddress);
    (void)m->get_error_code();
    (void)m->get_unknown_attributes();
    (void)m->get_string(stun::attr::kUsername);
    (void)m->unknown_required();
    // STUN's length field has 16 bits, and the two added attributes take 24 and 8 bytes.
    if (size < 60000) {  // room for the integrity and fingerprint added on re-encoding
      auto again = stun::Message::decode(m->encode(stun::short_term_key("k")));
      if (!again || again->transaction_id() != m->transaction_id() ||
          !again->check_integrity(stun::short_term_key("k")) || !again->check_fingerprint())
        __builtin_trap();
    }
  }
  // Built once and kept for all inputs, so its state carries over and a failure may depend on
  // inputs run earlier in the same process.
  static ice::IceAgent* agent = [] {
    auto* a = new ice::IceAgent({"evtj", "VOkJxbRl1RmTxUk/WvJxBt", false}, false);
    (void)a->add_local_candidate(
        ice::make_host_candidate(SocketAddress::parse("10.0.0.1:5000").value(), Protocol::kUdp)
            .value(),
        Instant{});
    (void)a->set_remote_parameters({"h6vY", "remote-password-123456", false}, Instant{});
    return a;
  }();
  // Addressed to the agent's own host candidate, so the packet arrives on a local address it
  // knows. The raw input is the payload, whether or not it decoded above.
  TaggedPacket p{Instant{},
                 {SocketAddress::parse("10.0.0.1:5000").value(),
                  SocketAddress::parse("10.0.0.2:6000").value(),
                  Protocol::kUdp,
                  {}},
                 {data, data + size}};
  (void)agent->handle_receive(p.now, p);
  // Both queues are emptied so that output from one input does not pile up in the shared agent.
  while (agent->poll_transmit()) {
  }
  while (agent->poll_event()) {
  }
  return 0;
}
