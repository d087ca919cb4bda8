#pragma once
// The embedded server on a loopback port chosen at run time, served by two threads, and the
// helpers to run the real peers (curl, node) against it.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/signal/server.hpp"
#include "tests/support/subprocess.hpp"

namespace tq::signal::e2e {

class RunningServer {
 public:
  explicit RunningServer(ServerLimits limits = {});
  ~RunningServer();
  uint16_t port() const { return server_->port(); }
  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }
  EmbeddedServer& server() { return *server_; }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<EmbeddedServer> server_;
  std::vector<std::thread> threads_;
};

// Stops the server while its io_context still runs and waits (20 s at most, then says so on
// stderr) until every connection has ended: stopping the io_context alone leaves them open.
void stop_in_process(EmbeddedServer& server);

struct Outcome {
  std::optional<int> status;
  std::string output;
};
// Runs a command to its end, with its stdout.
Outcome run(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
            std::chrono::seconds timeout = std::chrono::seconds(60));

bool have_tool(const std::string& name);
// The folder of these tests and its node_modules.
std::string e2e_dir();
bool have_node_modules();

}  // namespace tq::signal::e2e
