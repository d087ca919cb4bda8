/*
 * Blocks the calling thread for as long as the server runs; after a failure, `started` is already
 * clear when `host_log` is called.
 */
#include "services/signal/embedded.hpp"

#include "services/signal/server.hpp"

namespace tq::signal {

void run_embedded_signaling_task(std::atomic<bool>& started,
                                 const std::function<void(const std::string&)>& host_log) {
  auto r = serve_embedded_signaling(3000);
  if (!r) {
    started.exchange(false);
    host_log("[APP] embedded signaling server not started: " + r.error().display());
  }
}

}  // namespace tq::signal
