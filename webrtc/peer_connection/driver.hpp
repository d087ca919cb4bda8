#pragma once
// The seam between a connection and the driver that owns its sockets, timers and event loop.
// The driver task's frame (peer_connection_driver_task.cpp) makes the driver object with the
// factory in the driver settings, runs it, then marks the connection closed, releases the
// driver and signals its end.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/peer/configuration.hpp"
#include "webrtc/peer_connection/driver_event.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

struct PeerConnectionInner;

// The cryptography the driver's transports use; the default serves every connection.
class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;
};
std::shared_ptr<CryptoProvider> default_crypto_provider();

// The driver's start result, sent once on the start channel (capacity 1).
using DriverStartResult = rtc::Result<void>;

// Everything the driver task owns.
struct DriverContext {
  std::vector<std::string> udp_addrs;
  std::vector<std::string> tcp_addrs;
  // Copied out of the new connection; the driver's own server-reflexive and relay gathering
  // uses them.
  std::vector<rtc::RTCIceServer> ice_servers;
  rtc::RTCIceTransportPolicy ice_transport_policy = rtc::RTCIceTransportPolicy::kUnspecified;
  bool rebind_on_ice_restart = false;
  std::shared_ptr<PeerConnectionInner> inner;
  std::shared_ptr<CryptoProvider> crypto_provider;
  primitives::BoundedQueue<DriverEvent> events;
  primitives::Sender<DriverStartResult> start;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Binds its transports, reports the outcome on the start channel without waiting (ending
  // at once after a failure), then runs its loop until it stops. An error it returns is
  // logged by the task frame.
  virtual Task<rtc::Result<void>> run() = 0;
};

using DriverFactory = std::function<std::unique_ptr<Driver>(DriverContext context)>;

struct DriverSettings {
  bool rebind_on_ice_restart = false;
  // Unset: default_driver_factory().
  DriverFactory factory;
};

// The connection driver every build uses unless its settings name another.
DriverFactory default_driver_factory();

// One connection's driver task: runs the driver, logs "I/O error: " with the error it ended
// with, sets `closed` and wakes the data-channel senders, releases the driver, then marks
// `done`.
struct DriverDone;
Task<void> run_peer_connection_driver(DriverFactory factory, DriverContext context,
                                      std::shared_ptr<DriverDone> done);

}  // namespace webrtc
