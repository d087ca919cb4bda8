// quorvane-signal: the embedded signaling server on its own, on port 3000.

#include <cstdio>

#include "services/signal/server.hpp"

int main() {
  constexpr uint16_t kPort = 3000;
  std::printf("Signaling server on ws://0.0.0.0:%u/ws (health on http://localhost:%u/health)\n",
              kPort, kPort);
  std::fflush(stdout);
  auto r = tq::signal::serve_embedded_signaling(kPort);
  if (!r) {
    std::fprintf(stderr, "embedded signaling server not started: %s\n",
                 r.error().display().c_str());
    return 1;
  }
  return 0;
}
