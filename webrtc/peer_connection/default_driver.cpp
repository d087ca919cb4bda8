// The driver a build uses when its settings name none: the connection driver with its sockets.
#include "webrtc/peer_connection/driver.hpp"
#include "webrtc/peer_connection/peer_connection_driver.hpp"

namespace webrtc {

DriverFactory default_driver_factory() {
  return [](DriverContext context) -> std::unique_ptr<Driver> {
    return make_peer_connection_driver(std::move(context));
  };
}

}  // namespace webrtc
