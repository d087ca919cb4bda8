// The driver a build uses when its settings name none. Until the connection driver with its
// sockets is linked in here, it reports a start failure, so that a build fails cleanly.
#include "webrtc/peer_connection/driver.hpp"

namespace webrtc {

namespace {

class UnavailableDriver final : public Driver {
 public:
  explicit UnavailableDriver(DriverContext context) : context_(std::move(context)) {}
  Task<rtc::Result<void>> run() override {
    (void)context_.start.try_send(tq::Unexpected(
        rtc::Error{rtc::ErrorKind::kGeneral, "no udp_sockets or tcp_listeners available"}));
    co_return rtc::Result<void>{};
  }

 private:
  DriverContext context_;
};

}  // namespace

DriverFactory default_driver_factory() {
  return [](DriverContext context) -> std::unique_ptr<Driver> {
    return std::make_unique<UnavailableDriver>(std::move(context));
  };
}

}  // namespace webrtc
