#pragma once
// Addresses as the driver handles them. The sockets speak Asio endpoints, the sans-IO stack
// speaks rtc::SocketAddress; the driver keys its tables by the latter and converts at the
// socket edge. A FourTuple keys streams, allocations and STUN clients.

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "rtc/common/net.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

rtc::SocketAddress to_rtc(const SocketAddr& addr);
SocketAddr to_asio(const rtc::SocketAddress& addr);

struct FourTuple {
  rtc::SocketAddress local_addr;
  rtc::SocketAddress peer_addr;
  bool operator==(const FourTuple&) const = default;
  auto operator<=>(const FourTuple&) const = default;
  // "FourTuple { local_addr: 127.0.0.1:5000, peer_addr: 127.0.0.1:6000 }"
  std::string to_string() const;
};

// Logs one line per occurrence for the first few, then every 1024th: a flood of bad packets
// must not flood the log, but the first ones say what went wrong.
class LogLimiter {
 public:
  bool allow() {
    uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    return n <= 16 || n % 1024 == 0;
  }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> count_{0};
};

}  // namespace webrtc

template <>
struct std::hash<webrtc::FourTuple> {
  size_t operator()(const webrtc::FourTuple& t) const noexcept {
    std::hash<rtc::SocketAddress> h;
    return h(t.local_addr) * 31 ^ h(t.peer_addr);
  }
};

template <>
struct fmt::formatter<rtc::SocketAddress> : fmt::formatter<std::string> {
  auto format(const rtc::SocketAddress& a, format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<webrtc::FourTuple> : fmt::formatter<std::string> {
  auto format(const webrtc::FourTuple& t, format_context& ctx) const {
    return fmt::formatter<std::string>::format(t.to_string(), ctx);
  }
};
