#pragma once
// An AppState on a manual clock over a real host service whose signaling connections the test
// plays, with the page's events recorded and the commands called through the dispatcher.

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "desktop/shell/dispatcher.hpp"
#include "desktop/shell/shell_events.hpp"
#include "desktop/shell/tests/temp_home.hpp"
#include "tq-core/host/tests/host_test_util.hpp"

namespace desktop::testing {

using namespace std::chrono_literals;
using tq::core::testing::eventually;

struct Event {
  std::string name;
  std::string payload;
  bool operator==(const Event&) const = default;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Event> events;
  std::optional<tq::base::TimePoint> press;
};

class Shell {
 public:
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  explicit Shell(PersistedIdentity identity = {"123456789", "abc234", std::nullopt,
                                               "0123456789abcdef0123456789abcdef", std::nullopt}) {
    ShellServices s;
    s.executor = loop.io().get_executor();
    s.blocking = pool.get_executor();
    s.clock = &loop.clock;
    // Late events of tasks still on the loop land in the recorder, which outlives the shell.
    s.emit = [rec = rec_](std::string_view name, std::string payload) {
      std::lock_guard lock(rec->mutex);
      rec->events.push_back({std::string(name), std::move(payload)});
    };
    s.data_folder = home.path();
    s.last_press = [rec = rec_] {
      std::lock_guard lock(rec->mutex);
      return rec->press;
    };
    s.computer_name = [] { return std::string("test-host"); };
    s.list_monitors = [] {
      return tq::Result<std::vector<tq::proto::MonitorInfo>>(std::vector<tq::proto::MonitorInfo>{
          {1, "DP-1", 1920, 1080, 1.0, false}, {2, "HDMI-1 (Primary)", 2560, 1440, 1.5, true}});
    };
    // A connection attempt the host starts late may run after the shell: the connector stays
    // while any host service holds it.
    s.host_services = [c = connector_] {
      tq::core::HostServices h;
      h.connect = [c, connect = c->connector()](std::string url, auto inbound) {
        return connect(std::move(url), std::move(inbound));
      };
      return h;
    };
    s.embedded_server_started = &embedded;
    s.start_embedded_server = [this] { ++embedded_starts; };
    s.default_signal_url = "wss://signal.example/ws";
    s.stun_hosts = {"stun.example"};
    app = std::make_shared<AppState>(std::move(s), std::move(identity));
  }
  // Every host stops and its manager ends before the connector and the loop go.
  ~Shell() {
    note_host();
    if (app) {
      std::lock_guard lock(app->running_host_mutex);
      app->running_host.reset();
    }
    // Waiting decisions end too (60 s), so no task is left behind.
    int rounds = 0;
    eventually([&] {
      loop.clock.advance(20s);
      loop.sync();
      if (++rounds < 4) return false;
      for (auto& h : hosts_)
        if (!h.expired()) return false;
      return true;
    });
    loop.sync();
    pool.join();
  }
  void note_host() {
    if (!app) return;
    if (auto h = app->host()) hosts_.push_back(h->shared());
  }

  // Calls a command; the answer of a task is waited for (the clock does not move).
  Answer call(const std::string& name, const std::string& args = "{}") {
    auto f = call_async(name, args);
    if (f.wait_for(30s) != std::future_status::ready) return tq::fail("no answer");
    note_host();
    return f.get();
  }
  std::future<Answer> call_async(const std::string& name, const std::string& args = "{}") {
    auto done = std::make_shared<std::promise<Answer>>();
    auto f = done->get_future();
    bool known = invoke_handler(
        app, Invocation{name, args, [done](Answer a) { done->set_value(std::move(a)); }});
    if (!known) done->set_value(tq::fail("Command " + name + " not found"));
    return f;
  }

  void press_at(tq::base::TimePoint t) {
    std::lock_guard lock(rec_->mutex);
    rec_->press = t;
  }
  std::vector<Event> events() {
    std::lock_guard lock(rec_->mutex);
    return rec_->events;
  }
  std::vector<Event> events_named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  HostState& host() { return app->host()->state(); }
  // Starts hosting and lets the first connection register.
  std::shared_ptr<tq::core::testing::FakeConnection> start_online(
      const std::string& url = "ws://10.9.9.9:5000/ws") {
    connector.then_connect();
    auto r = call("start_host_session", R"({"args":{"signalUrl":")" + url + R"("}})");
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    auto c = connector.connection(connections_made++);
    note_host();
    EXPECT_TRUE(eventually([&] { return tq::core::is_signaling_connected(host()); }));
    return c;
  }

  TempHome home;
  tq::core::testing::NetLoop loop;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<tq::core::testing::ScriptedConnector> connector_ =
      std::make_shared<tq::core::testing::ScriptedConnector>(loop.clock);
  tq::core::testing::ScriptedConnector& connector = *connector_;
  std::atomic<bool> embedded{false};
  std::atomic<int> embedded_starts{0};
  std::shared_ptr<AppState> app;

 private:
  size_t connections_made = 0;
  std::vector<std::weak_ptr<HostState>> hosts_;
};

inline tq::core::SessionInfo session_info(std::string viewer, std::string auth, std::string kind,
                                          bool connected = false) {
  tq::core::SessionInfo i;
  i.viewer_id = std::move(viewer);
  i.caller_name = "V";
  i.auth_type = std::move(auth);
  i.session_kind = std::move(kind);
  i.started_at = 7;
  i.connected = connected;
  return i;
}

inline std::string error_of(const Answer& a) { return a ? "(ok) " + *a : a.error().display(); }

}  // namespace desktop::testing
