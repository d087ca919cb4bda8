/*
 * Hosts the embedded server inside the test process and runs outside commands against it.
 * Construction binds and starts the server before two threads run its io_context; destruction
 * closes the server's connections first, while those threads can still serve them.
 */
#include "tests/e2e/signal/server_fixture.hpp"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>

namespace tq::signal::e2e {

RunningServer::RunningServer(ServerLimits limits) {
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  auto bound = EmbeddedServer::bind(io_, boost::asio::ip::make_address("127.0.0.1"), 0, limits);
  if (!bound) throw std::runtime_error(bound.error().display());
  server_ = *bound;
  server_->start();
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

RunningServer::~RunningServer() {
  stop_in_process(*server_);
  io_.stop();
  // Destroying a std::thread that is still joinable would terminate the process.
  for (auto& t : threads_) t.join();
}

void stop_in_process(EmbeddedServer& server) {
  server.stop();
  if (!server.wait_until_closed(std::chrono::seconds(20))) {
    std::fprintf(stderr, "embedded server: %zu connections still open 20 s after its stop\n",
                 server.open_connections());
  }
}

Outcome run(std::vector<std::string> argv, std::map<std::string, std::string> env,
            std::chrono::seconds timeout) {
  tq::test::SubprocessOptions options;
  options.capture_stdout = true;
  options.env = std::move(env);
  tq::test::Subprocess p(std::move(argv), options);
  Outcome r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // All reads share one deadline: 45 s into a 60 s run, the next line gets 15 s.
  while (auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    r.output += *line + "\n";
  }
  // The exit gets its own 5 s on top of the timeout.
  r.status = p.wait(std::chrono::seconds(5));
  return r;
}

bool have_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    // Only these folders count; PATH is not consulted.
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string e2e_dir() { return tq::test::source_dir() + "/tests/e2e/signal"; }

bool have_node_modules() {
  return ::access((e2e_dir() + "/node_modules/ws/package.json").c_str(), R_OK) == 0;
}

}  // namespace tq::signal::e2e
