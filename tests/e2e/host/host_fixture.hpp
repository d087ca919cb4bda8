#pragma once
// The real embedded server and a real host service for the end-to-end tests: the server on
// the steady clock, the host on a manual clock (or the steady one where real sessions run).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <thread>

#include "services/signal/server.hpp"
#include "tests/e2e/signal/server_fixture.hpp"
#include "tq-core/host/admission.hpp"
#include "tq-core/host/connection_manager.hpp"
#include "tq-core/host/tests/host_test_util.hpp"

namespace tq::core::e2e {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScriptedHostEvents;
namespace asio = boost::asio;

// True when main moved the test into a network namespace of its own.
inline bool g_own_network = false;
// True when it also has the veth pair of add_veth_pair.
inline bool g_veth_pair = false;

// The embedded server on 127.0.0.1:`port` (0: any), served by two threads until it goes;
// `draw` as the hub's (random by default).
class Server {
 public:
  explicit Server(uint16_t port, std::function<uint32_t()> draw = {}) {
    auto bound = signal::EmbeddedServer::bind(io_, asio::ip::make_address("127.0.0.1"), port, {},
                                              tq::base::Clock::steady(), std::move(draw));
    if (!bound) throw std::runtime_error(bound.error().display());
    server_ = *bound;
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() {
    signal::e2e::stop_in_process(*server_);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return server_->port(); }
  size_t viewers() const { return server_->hub()->viewer_count(); }

 private:
  asio::io_context io_;
  std::shared_ptr<signal::EmbeddedServer> server_;
  std::vector<std::thread> threads_;
};

inline std::string ws_url(uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/ws";
}

struct HostOptions {
  bool steady_clock = false;
  // Empty: sessions are kept as started, never run.
  SessionStarter start_session;
  ScriptedHostEvents::Policy policy;
  std::vector<IceServer> ice_servers;  // the configured list
};

// A host service on two threads.
class Host {
 public:
  explicit Host(std::string url, HostOptions options = {})
      : events(std::make_shared<ScriptedHostEvents>(std::move(options.policy))) {
    HostConfig config = testing::test_config();
    config.signal_url = std::move(url);
    config.ice_servers = std::move(options.ice_servers);
    config.display_id = 1;
    HostServices services;
    services.executor = io_.get_executor();
    services.clock = options.steady_clock ? &tq::base::Clock::steady() : &clock;
    if (options.start_session) {
      services.start_session = std::move(options.start_session);
    } else {
      services.start_session = [this](SessionLaunch launch) {
        std::lock_guard lock(mutex_);
        launches_.push_back(std::move(launch));
        return webrtc::TaskHandle();
      };
    }
    state = std::make_shared<HostState>(config, events, std::move(services));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    manager_ = start_host_connection_manager(state);
  }
  ~Host() {
    stop_host_service(*state);
    eventually([&] {
      clock.advance(1s);
      return manager_.is_finished();
    });
    clock.advance(kDecisionDeadline);  // waiting requests end
    eventually([&] {
      std::lock_guard lock(state->sessions_mutex);
      return state->waiting_requests.empty();
    });
    {
      std::lock_guard lock(mutex_);
      launches_.clear();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  size_t registered() { return events->count("registered 123456789"); }
  bool manager_finished() const { return manager_.is_finished(); }
  // Declines every request still waiting; returns how many.
  size_t decline_all() {
    size_t n = 0;
    for (const auto& r : events->requests())
      n += events->decide(r.viewer_id, IncomingDecision::refuse());
    return n;
  }
  size_t launches() {
    std::lock_guard lock(mutex_);
    return launches_.size();
  }

  tq::base::ManualClock clock;
  std::shared_ptr<ScriptedHostEvents> events;
  std::shared_ptr<HostState> state;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<SessionLaunch> launches_;
  webrtc::TaskHandle manager_;
};

}  // namespace tq::core::e2e
