#pragma once
// A small test driver: one loopback UDP socket around an ICE agent, with the real clock.
// Non-STUN datagrams are application data, kept only when the agent accepts their 5-tuple.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rtc/ice/agent.hpp"

namespace rtc::ice::test {

class UdpIceDriver {
 public:
  UdpIceDriver(bool controlling, AgentConfig config);
  ~UdpIceDriver();

  IceAgent& agent() { return agent_; }
  const SocketAddress& local() const { return local_; }
  // Runs the socket loop until `done` holds or the time runs out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Sends application data on the selected pair.
  bool send_data(std::string_view text);

  std::vector<std::string> data;  // received from an accepted 5-tuple
  int refused_data = 0;           // received from anywhere else
  std::vector<IceEvent> events;

  static Instant now() { return std::chrono::steady_clock::now(); }

 private:
  void flush();
  IceAgent agent_;
  int fd_ = -1;
  SocketAddress local_;
};

}  // namespace rtc::ice::test
