#pragma once
// A small test driver: a connection core over the tests' loopback UDP socket, on the real
// clock. It adds the socket's host candidate, hands every datagram in, sends what the core
// gives and keeps the core's events. Used by the end-to-end tests and the data-channel
// benchmark.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rtc/peer/peer_connection.hpp"
#include "tests/support/loopback_udp.hpp"

namespace rtc::test {

class UdpPeer {
 public:
  explicit UdpPeer(PeerConnectionSettings settings = {});
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  RTCPeerConnection& pc() { return *pc_; }
  const SocketAddress& local() const { return socket_.local(); }
  static Instant now() { return std::chrono::steady_clock::now(); }

  // The host candidate of the socket and the end marker (after set_local_description).
  void gather();
  // Runs the socket loop until `done` holds or the time runs out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Runs until `done` holds; false once `progress` (any count that grows while work gets
  // done) stays the same for `idle`. Deadlines of this kind hold on a loaded machine.
  bool run_while_progressing(const std::function<bool()>& done,
                             const std::function<uint64_t()>& progress,
                             std::chrono::milliseconds idle);

  // Every received message goes here; unset, messages are kept in `messages`.
  std::function<void(ChannelMessage&)> on_message;
  std::vector<ChannelMessage> messages;
  // A lossy link of our own: outgoing datagrams it returns true for are not sent.
  std::function<bool(const TaggedPacket&)> drop;
  std::vector<CoreEvent> events;

  std::optional<ChannelId> find_label(std::string_view label) const;
  bool channel_open(ChannelId id) const;
  bool saw(ChannelId id, datachannel::ChannelEventKind kind) const;

 private:
  void flush();
  tq::test::LoopbackUdp socket_{8 << 20};
  std::optional<RTCPeerConnection> pc_;
};

}  // namespace rtc::test
