// The viewer end of a port tunnel as a program the tunnel tests drive:
//
//   tunnel_probe --signal-url URL --device-id ID --forwards JSON [--auth-kind KIND]
//
// The code comes from TQ_TUNNEL_CODE (the command line is readable by every user). ICE
// servers: none, so only host candidates are gathered. Prints "tunnel://ready" once every
// listener is up or "tunnel://failed <text>", then reads commands on standard input:
// "snapshot" prints "tunnel://info <json>", "shutdown" stops the tunnel and prints
// "tunnel://shut"; the end of input stops it and exits.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "tq-core/tunnel/tunnel_client.hpp"

namespace tunnel = tq::core::tunnel;

namespace {

std::optional<std::string> option(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return std::string(argv[i + 1]);
  return std::nullopt;
}

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

using Outcome = tq::Result<std::shared_ptr<tunnel::TunnelHandle>>;

boost::asio::awaitable<void> start(tunnel::TunnelClientConfig config,
                                   std::shared_ptr<std::promise<Outcome>> done) {
  done->set_value(co_await tunnel::run_tunnel_client(std::move(config)));
}

}  // namespace

int main(int argc, char** argv) {
  auto url = option(argc, argv, "--signal-url");
  auto device = option(argc, argv, "--device-id");
  auto forwards_text = option(argc, argv, "--forwards");
  if (!url || !device || !forwards_text) {
    std::fprintf(stderr, "usage: tunnel_probe --signal-url URL --device-id ID --forwards JSON\n");
    return 2;
  }
  auto forwards = tunnel::parse_tunnel_forwards(*forwards_text);
  if (!forwards) {
    std::fprintf(stderr, "bad forwards\n");
    return 2;
  }
  tunnel::TunnelClientConfig config;
  config.signal_url = *url;
  config.target_device_id = *device;
  config.target_name = "test host";
  config.caller_name = "Tunnel Probe";
  config.forwards = std::move(*forwards);
  config.auth_kind = option(argc, argv, "--auth-kind");
  if (const char* code = std::getenv("TQ_TUNNEL_CODE")) config.password = code;

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto done = std::make_shared<std::promise<Outcome>>();
  auto outcome = done->get_future();
  boost::asio::co_spawn(io, start(std::move(config), done), [done](std::exception_ptr e) {
    if (e) done->set_value(tq::fail("the tunnel task threw"));
  });
  auto result = outcome.get();
  std::shared_ptr<tunnel::TunnelHandle> handle;
  if (result) {
    handle = *result;
    print("tunnel://ready");
  } else {
    print("tunnel://failed " + result.error().message);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!handle) continue;
    if (line == "snapshot") {
      print("tunnel://info " + tunnel::tunnel_info_to_json(tunnel::snapshot_tunnel(*handle)));
    } else if (line == "shutdown") {
      tunnel::shutdown_tunnel(*handle);
      print("tunnel://shut");
    }
  }
  if (handle && handle->active.load()) tunnel::shutdown_tunnel(*handle);
  // The writer sends what is queued (EndSession) before the process ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  handle.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
