#include "tq-base/log.hpp"
#include "webrtc/peer_connection/driver.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"

namespace webrtc {

std::shared_ptr<CryptoProvider> default_crypto_provider() {
  static const auto provider = std::make_shared<CryptoProvider>();
  return provider;
}

namespace {

// Whatever ends the driver, cancellation included: the connection is closed, the waiting
// senders wake and fail, the driver's sockets go, and close() stops waiting.
void finish(PeerConnectionInner& inner, std::unique_ptr<Driver>& driver, DriverDone& done) {
  inner.closed.store(true);
  inner.writable_notify->notify_all();
  driver.reset();
  done.finished.store(true);
  done.notify.notify_all();
}

}  // namespace

Task<void> run_peer_connection_driver(DriverFactory factory, DriverContext context,
                                      std::shared_ptr<DriverDone> done) {
  std::shared_ptr<PeerConnectionInner> inner = context.inner;
  std::unique_ptr<Driver> driver = factory(std::move(context));
  std::optional<rtc::Result<void>> result;
  try {
    result = co_await driver->run();
  } catch (...) {
    finish(*inner, driver, *done);
    throw;
  }
  if (!*result)
    tq::base::logger("webrtc::peer_connection")->error("I/O error: {}", result->error().message);
  finish(*inner, driver, *done);
}

}  // namespace webrtc
