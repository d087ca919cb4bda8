#pragma once
// A host session on a manual clock with the scripted connection driver, as the host service
// starts it: the launch, the host's state, the signaling outbox and what the session sent.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "tq-core/host/tests/host_test_util.hpp"
#include "tq-core/session/host_session.hpp"
#include "webrtc/peer_connection/tests/scripted_driver.hpp"

namespace tq::core::session::testing {

using namespace std::chrono_literals;
using core::testing::eventually;
using core::testing::ScriptedHostEvents;

struct Host {
  explicit Host(std::string auth_type = "pin", std::string kind = "desktop") {
    auto work = std::make_shared<decltype(boost::asio::make_work_guard(io))>(
        boost::asio::make_work_guard(io));
    guard = work;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    HostConfig config;
    config.device_id = "123456789";
    config.pin = "abc234";
    config.display_id = 1;
    HostServices services;
    services.executor = io.get_executor();
    services.clock = &clock;
    state = std::make_shared<HostState>(config, events, services);
    client = std::make_shared<SignalingClient>(QueueSender(outbox),
                                               std::make_shared<std::atomic<bool>>(false));
    launch.request = {"viewer-1", "Ann", auth_type, kind, false};
    launch.state = state;
    launch.client = client;
    launch.commands = commands;
    launch.inbox = inbox;
    SessionInfo info;
    info.viewer_id = "viewer-1";
    info.auth_type = auth_type;
    info.session_kind = kind;
    launch.entry =
        std::make_shared<SessionEntry>(CommandSender(commands), QueueSender(inbox), info);
    state->sessions["viewer-1"] = launch.entry;
    if (auth_type != "prompt") state->auth_failures.outstanding.insert("viewer-1");
    // The connection runs on real time: closing it waits for its driver at most 250 ms.
    env.peer.runtime = std::make_shared<webrtc::AsioRuntime>();
    env.peer.driver = webrtc::DriverSettings{false, webrtc::testing::scripted(script)};
    env.blocking_pool = io.get_executor();
  }
  // Ends a session the test left running; a task that outlives it fails the test rather than
  // holding it.
  ~Host() {
    if (started && !ended()) {
      commands->push(command::End{"Ended by host"});
      if (!pump_until([&] { return ended().has_value(); }))
        ADD_FAILURE() << "the session did not end at the test's end";
    }
    guard.reset();
    if (!eventually([&] { return io.stopped(); })) {
      ADD_FAILURE() << "the host's threads still had work after the session ended";
      io.stop();
    }
    for (auto& t : threads) t.join();
  }

  void start() {
    started = true;
    boost::asio::co_spawn(io, run_host_session(launch, env), boost::asio::detached);
  }
  // Runs `task` on the host's threads and waits for its result (a test failure after 30 s).
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> task) {
    std::future<std::optional<T>> f =
        boost::asio::co_spawn(io, optional_of(std::move(task)), boost::asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  // use_future needs a result it can make empty.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  // Every signaling message the session sent so far.
  std::vector<SignalingMessage> sent() {
    while (auto m = outbox->try_pop()) messages.push_back(std::move(*m));
    return messages;
  }
  bool offered() {
    for (const auto& m : sent())
      if (std::holds_alternative<msg::Offer>(m)) return true;
    return false;
  }
  std::optional<msg::EndSession> ended() {
    for (const auto& m : sent())
      if (auto* e = std::get_if<msg::EndSession>(&m)) return *e;
    return std::nullopt;
  }
  // The offer goes out just before the loop starts; a command the loop has handled shows it
  // runs (and its 45 s count from before now).
  bool loop_running() {
    proto::SessionPermissions p;
    p.clipboard = true;
    commands->push(command::Permissions{p});
    return eventually([&] { return launch.entry->info().permissions.clipboard; });
  }
  // Moves the manual clock on in small steps (the end's drain and close wait on it) until
  // `pred` holds.
  bool pump_until(const std::function<bool()>& pred) {
    return eventually([&] {
      if (pred()) return true;
      clock.advance(50ms);
      return false;
    });
  }
  bool ending(const std::string& reason) {
    return log.count("Session viewer-1 ending: " + reason) > 0;
  }
  std::vector<std::int32_t> weights() {
    std::lock_guard lock(state->auth_failures_mutex);
    std::vector<std::int32_t> out;
    for (const auto& e : state->auth_failures.entries) out.push_back(e.weight);
    return out;
  }
  bool outstanding() {
    std::lock_guard lock(state->auth_failures_mutex);
    return state->auth_failures.outstanding.count("viewer-1") > 0;
  }

  core::testing::LogCapture log{"tq_core::session"};
  base::ManualClock clock;
  boost::asio::io_context io;
  std::shared_ptr<void> guard;
  std::vector<std::thread> threads;
  std::shared_ptr<ScriptedHostEvents> events = std::make_shared<ScriptedHostEvents>();
  std::shared_ptr<HostState> state;
  std::shared_ptr<MessageQueue> outbox = std::make_shared<MessageQueue>();
  std::shared_ptr<SignalingClient> client;
  std::shared_ptr<CommandQueue> commands = std::make_shared<CommandQueue>();
  std::shared_ptr<MessageQueue> inbox = std::make_shared<MessageQueue>();
  std::shared_ptr<webrtc::testing::DriverScript> script =
      std::make_shared<webrtc::testing::DriverScript>();
  SessionLaunch launch;
  SessionEnvironment env;
  std::vector<SignalingMessage> messages;
  bool started = false;
};

// The session's record, seen through the files task's start: it goes only when every task of
// the session has let go of it.
inline std::shared_ptr<std::weak_ptr<SessionShared>> watch_shared(SessionEnvironment& env) {
  auto seen = std::make_shared<std::weak_ptr<SessionShared>>();
  auto files = env.tasks.files;
  env.tasks.files = [seen, files](std::shared_ptr<SessionShared> shared, DataChannelPtr channel) {
    *seen = shared;
    return files(std::move(shared), std::move(channel));
  };
  return seen;
}

}  // namespace tq::core::session::testing
