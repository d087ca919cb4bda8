#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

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
// senders wake and fail, the driver's sockets go, and close() stops waiting. Nothing calls the
// handler any more, so the connection lets it go: a handler that still holds a channel or a
// track it was given (one the application never took) holds the connection through it, and
// the two would keep each other for good.
void finish(PeerConnectionInner& inner, std::unique_ptr<Driver>& driver, DriverDone& done) {
  inner.closed.store(true);
  inner.writable_notify->notify_all();
  driver.reset();
  inner.event_handler.reset();
  done.finished.store(true);
  done.notify.notify_all();
}

// Nothing reaches a channel's or a track's queue once the driver has gone. The sending ends
// go, so that every reader sees its queue end: a task left waiting on one would keep its
// handle, and with it the connection and all it holds, for good. Its own task, since the
// driver's may be cancelled already.
Task<void> release_queues(std::shared_ptr<PeerConnectionInner> inner) {
  {
    auto queues = co_await inner->data_channel_queues->lock();
    queues->clear();
  }
  {
    auto tracks = co_await inner->remote_tracks->lock();
    tracks->clear();
  }
  {
    auto rtcp = co_await inner->local_track_rtcp->lock();
    rtcp->clear();
  }
}

// An abort shows as a cancelled wait, alone or inside a race of several.
bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::asio::multiple_exceptions& m) {
    return is_abort(m.first_exception());
  } catch (const boost::system::system_error& s) {
    return s.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace

Task<void> run_peer_connection_driver(DriverFactory factory, DriverContext context,
                                      std::shared_ptr<DriverDone> done) {
  std::shared_ptr<PeerConnectionInner> inner = context.inner;
  auto executor = co_await boost::asio::this_coro::executor;
  // Before the driver reports its start, so that every handle the build returns sees it.
  inner->record_driver_executor(io_context_of(executor));
  std::unique_ptr<Driver> driver = factory(std::move(context));
  std::optional<rtc::Result<void>> result;
  std::exception_ptr failure;
  try {
    result = co_await driver->run();
  } catch (...) {
    failure = std::current_exception();
  }
  auto log = tq::base::logger("webrtc::peer_connection");
  if (result && !*result) log->error("I/O error: {}", result->error().message);
  if (failure && !is_abort(failure)) log->error("I/O error: {}", what_of(failure));
  finish(*inner, driver, *done);
  boost::asio::co_spawn(executor, release_queues(std::move(inner)), boost::asio::detached);
}

}  // namespace webrtc
