#pragma once
// A small test driver around an ICE agent, with the real clock: the tests' loopback UDP socket, or
// one ICE-TCP passive listener whose accepted streams carry RFC 4571 frames. Non-STUN packets
// are application data, kept only when the agent accepts their 5-tuple.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rtc/ice/agent.hpp"
#include "tests/support/loopback_udp.hpp"

namespace rtc::ice::test {

class UdpIceDriver {
 public:
  UdpIceDriver(bool controlling, AgentConfig config, Protocol protocol = Protocol::kUdp);
  ~UdpIceDriver();

  IceAgent& agent() { return agent_; }
  const SocketAddress& local() const { return local_; }
  // Runs the socket loop until `done` holds or the time runs out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Sends application data on the selected pair.
  bool send_data(std::string_view text);
  // ICE restart with new local credentials; the socket's candidate is gathered again.
  void restart(RTCIceParameters local);

  std::vector<std::string> data;  // received from an accepted 5-tuple
  int refused_data = 0;           // received from anywhere else
  std::vector<IceEvent> events;

  static Instant now() { return std::chrono::steady_clock::now(); }
  // One datagram from a fresh socket that took part in no check.
  static void send_stray(const SocketAddress& to, std::string_view text);

 private:
  struct Stream {
    int fd = -1;
    std::vector<uint8_t> buffer;
  };
  void flush();
  void gather();
  bool send(const TransportContext& t, std::span<const uint8_t> payload);
  void receive(const TransportContext& t, std::vector<uint8_t> payload);
  void read_udp();
  void accept_streams();
  void read_stream(const SocketAddress& peer, Stream& s);

  IceAgent agent_;
  Protocol protocol_;
  std::optional<tq::test::LoopbackUdp> udp_;
  int listener_ = -1;  // ICE-TCP
  SocketAddress local_;
  std::map<SocketAddress, Stream> streams_;
};

}  // namespace rtc::ice::test
