// make bench BENCH=host: ConnectToHost to the Offer at the viewer for auto-accepted
// "unattended" requests, our host service beside a Chromium page acting as host, both on one
// embedded server. This process runs the server and our host (real sessions, a capture that
// answers without pictures) and serves bench_host.mjs, which drives the viewers, the page and
// the table:
//   "END <viewer>..."  the host ends those sessions (which weighs nothing); answered "ENDED"
//   "LOCK"             the lockout engaged for the flood; answered "LOCKED"
// Every other line of the driver is printed as it is.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "services/signal/server.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-core/host/admission.hpp"
#include "tq-core/host/connection_manager.hpp"
#include "tq-core/host/tests/host_test_util.hpp"
#include "tq-core/session/host_session.hpp"
#include "tq-core/session/tests/scripted_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tq::core;
using namespace std::chrono_literals;

core::SessionStarter session_starter(asio::thread_pool& blocking) {
  core::session::SessionEnvironment env;
  env.hooks.start_capture =
      [](tq::platform::CaptureSource, tq::platform::CaptureSettings,
         tq::platform::FrameSink) -> tq::Result<std::shared_ptr<core::session::SessionCapture>> {
    auto c = std::make_shared<core::session::testing::ScriptedCapture>();
    c->area = tq::platform::DesktopRect{0, 0, 1920, 1080};
    return std::shared_ptr<core::session::SessionCapture>(c);
  };
  env.blocking_pool = blocking.get_executor();
  return core::session::host_session_starter(std::move(env));
}

bool end_sessions(core::HostState& state, const std::string& line) {
  std::istringstream in(line.substr(4));
  std::vector<std::string> viewers;
  for (std::string v; in >> v;) viewers.push_back(v);
  for (const auto& v : viewers) {
    std::shared_ptr<core::SessionEntry> entry;
    {
      std::lock_guard lock(state.sessions_mutex);
      auto it = state.sessions.find(v);
      if (it != state.sessions.end()) entry = it->second;
    }
    if (entry) entry->send_command(core::command::End{"Host ended the session"});
  }
  return core::testing::eventually([&] { return core::list_session_infos(state).empty(); }, 60s);
}

}  // namespace

int main(int argc, char** argv) {
  tq::base::set_log_filter("error");  // the refusals and fetches of the run would bury the table
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;

  asio::io_context server_io;
  auto bound = tq::signal::EmbeddedServer::bind(server_io, asio::ip::make_address("127.0.0.1"), 0);
  if (!bound) {
    std::fprintf(stderr, "embedded server: %s\n", bound.error().display().c_str());
    return 1;
  }
  auto server = *bound;
  server->start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { server_io.run(); });
  const std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws";

  asio::io_context host_io;
  auto work = asio::make_work_guard(host_io);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { host_io.run(); });
  asio::thread_pool blocking(2);
  core::HostConfig config;
  config.signal_url = url;
  config.device_id = "123456789";
  config.pin = "abc234";
  config.platform = "linux";
  config.hostname = "bench-host";
  config.unattended_password = "Unattended-Secret-7";
  config.display_id = 1;
  auto events = std::make_shared<core::testing::ScriptedHostEvents>(
      [](const core::IncomingRequest&, core::SessionPermissions p) {
        return core::IncomingDecision::accept(p);
      });
  core::HostServices services;
  services.executor = host_io.get_executor();
  services.start_session = session_starter(blocking);
  auto state = std::make_shared<core::HostState>(config, events, std::move(services));
  auto manager = core::start_host_connection_manager(state);
  if (!core::testing::eventually([&] { return events->count("registered 123456789") == 1; }, 60s)) {
    std::fprintf(stderr, "our host did not register\n");
    return 1;
  }

  tq::test::SubprocessOptions options;
  options.capture_stdout = true;
  options.pipe_stdin = true;
  tq::test::Subprocess driver({"node", std::string(TQ_BENCH_DIR) + "/bench_host.mjs", url,
                               "123456789", std::to_string(rounds)},
                              options);
  while (auto line = driver.read_line(600s)) {
    if (line->rfind("END ", 0) == 0) {
      bool ended = end_sessions(*state, *line);
      driver.write_stdin(ended ? "ENDED\n" : "STUCK\n");
    } else if (*line == "LOCK") {
      for (int i = 0; i < 5; ++i) core::record_auth_failure(*state, 4);
      driver.write_stdin("LOCKED\n");
    } else {
      std::printf("%s\n", line->c_str());
      std::fflush(stdout);
    }
  }
  driver.close_stdin();
  driver.wait();

  core::stop_host_service(*state);
  core::testing::eventually([&] { return manager.is_finished(); }, 30s);
  work.reset();
  host_io.stop();
  server->stop();
  server->wait_until_closed(30s);
  server_io.stop();
  for (auto& t : threads) t.join();
  blocking.join();
  return 0;
}
