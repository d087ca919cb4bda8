// The ICE agent driven by a script of signed checks, answers, candidates, restarts and time
// steps, so that fuzzing reaches past the integrity checks. Invariant: after handle_timeout
// nothing is due.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "rtc/ice/agent.hpp"
#include "rtc/ice/mdns.hpp"

namespace {

using namespace rtc;

struct Script {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  // Reading past the end gives 0, so an operation cut short still runs: a last byte of 9 is op 2
  // with arg 0, a time step of 0 ms.
  uint8_t next() { return pos < size ? data[pos++] : 0; }
  bool done() const { return pos >= size; }
};

SocketAddress peer_address(uint8_t n) {
  return SocketAddress::v4({10, 0, 1, static_cast<uint8_t>(n % 4)},
                           static_cast<uint16_t>(6000 + n % 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s{data, size};
  ice::RTCIceParameters local{"localufrag", "local-password-0123456789", false};
  ice::RTCIceParameters remote{"remoteufrag", "remote-password-0123456789", false};
  ice::IceAgent agent(local, s.next() & 1);
  Instant now = Instant{} + std::chrono::hours(1);
  const auto here = SocketAddress::v4({10, 0, 0, 1}, 5000);
  (void)agent.add_local_candidate(ice::make_host_candidate(here, Protocol::kUdp).value(), now);
  std::deque<TaggedPacket> sent;
  while (!s.done()) {
    uint8_t op = s.next() % 7;
    uint8_t arg = s.next();
    switch (op) {
      case 0: {  // a signed check from a peer address
        stun::Message m = stun::Message::request(stun::Method::kBinding);
        // The receiver's name comes first, and the message is signed with the receiver's password,
        // as ICE requires for a check.
        m.add_string(stun::attr::kUsername,
                     local.username_fragment + ":" + remote.username_fragment);
        m.add_u32(stun::attr::kPriority, arg * 1000u);
        // Whichever role the agent holds, one value of this bit claims the same role and leads
        // into conflict handling.
        if (arg & 1)
          m.add_u64(stun::attr::kIceControlling, arg);
        else
          m.add_u64(stun::attr::kIceControlled, arg);
        if (arg & 2) m.add_flag(stun::attr::kUseCandidate);
        // Types below 0x8000 must be understood by the receiver, so this reaches the handling of
        // unknown required attributes.
        if (arg & 4) m.add_u32(static_cast<uint16_t>(0x7000 + s.next()), 0);
        auto bytes = m.encode(stun::short_term_key(local.password), true);
        (void)agent.handle_receive(
            now, {now, {here, peer_address(s.next()), Protocol::kUdp, {}}, bytes});
        break;
      }
      case 1: {  // an answer to something we sent, perhaps from elsewhere, perhaps an error
        if (sent.empty()) break;
        auto out = sent.front();
        sent.pop_front();
        auto request = stun::Message::decode(out.payload);
        if (!request || request->cls() != stun::Class::kRequest) break;
        // The request's transaction id ties the answer to it, and the remote password signs it.
        stun::Message r(stun::Method::kBinding,
                        arg & 1 ? stun::Class::kError : stun::Class::kSuccess,
                        request->transaction_id());
        // An arg of 1 gives 400; 3 gives 487, the role conflict error.
        if (arg & 1) r.add_error_code(arg & 2 ? 487 : 400, "x");
        r.add_xor_address(stun::attr::kXorMappedAddress, out.transport.local);
        auto from = arg & 4 ? peer_address(s.next()) : out.transport.peer;
        (void)agent.handle_receive(now, {now,
                                         {out.transport.local, from, Protocol::kUdp, {}},
                                         r.encode(stun::short_term_key(remote.password), true)});
        break;
      }
      case 2:  // time passes
        now += std::chrono::milliseconds(arg * 20);
        agent.handle_timeout(now);
        // A deadline equal to now counts as due: a driver would otherwise wake again at once
        // without end.
        if (auto t = agent.poll_timeout(); t && *t <= now) __builtin_trap();
        break;
      case 3: {  // a remote candidate, sometimes an mDNS name
        auto c = ice::make_host_candidate(peer_address(arg), Protocol::kUdp).value();
        // The names match those answered in case 6: 130 gives "peer1.local", which an answer with
        // arg 1 resolves.
        if (arg & 0x80) c.address = "peer" + std::to_string(arg % 3) + ".local";
        (void)agent.add_remote_candidate(c, now);
        break;
      }
      case 4:
        (void)agent.set_remote_parameters(remote, now);
        break;
      case 5:
        // The password stays and the local copy keeps the old name, so later checks are signed
        // correctly but carry an outdated user name.
        if (arg % 8 == 0) agent.restart({"newufrag" + std::to_string(arg), local.password, false});
        break;
      case 6: {  // an mDNS answer
        ice::MdnsRecord rec{"peer" + std::to_string(arg % 3) + ".local", peer_address(arg), 120};
        // An mDNS answer carries an address without a port.
        rec.address.set_port(0);
        (void)agent.handle_receive(
            now, {now,
                  {SocketAddress::v4({0, 0, 0, 0}, 0), ice::kMdnsGroupV4, Protocol::kUdp, {}},
                  ice::build_mdns_answer(std::span(&rec, 1))});
        break;
      }
    }
    while (auto p = agent.poll_transmit()) sent.push_back(std::move(*p));
    while (sent.size() > 32) sent.pop_front();
    while (agent.poll_event()) {
    }
    // A selected path must also be one the agent accepts packets from, after every operation.
    if (auto t = agent.selected_transport(); t && !agent.accepts_from(*t)) __builtin_trap();
  }
  return 0;
}
