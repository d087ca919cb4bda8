#pragma once
// A session record on a manual clock with a scripted control channel, a host state with a
// recording shell stand-in, scripted display and window lists and scripted captures.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tq-base/log.hpp"
#include "tq-core/host/tests/host_test_util.hpp"
#include "tq-core/session/control_channel.hpp"
#include "tq-core/session/tests/scripted_capture.hpp"

namespace tq::core::session::testing {

// A channel whose events are scripted: queued ones first, then those that `answer` gives for
// each message the host sends (a viewer that replies); once both run out the queue ends.
class FakeChannel final : public SessionChannel {
 public:
  std::deque<ChannelEvent> events;
  std::function<std::vector<ChannelEvent>(const proto::ControlMessage&)> answer;
  std::vector<std::string> sent;  // every text, in order
  bool closed = false;
  // When set, an empty queue waits for this wake before it ends (tests whose other threads
  // must finish first).
  async::Wake* hold = nullptr;

  void push(std::string_view text) { events.push_back(ChannelEvent::text(text)); }
  void push(const proto::ControlMessage& m) {
    events.push_back(ChannelEvent::text(*proto::control_message_to_json(m)));
  }

  boost::asio::awaitable<Result<void>> send_text(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      sent.push_back(text);
    }
    if (answer) {
      if (auto m = proto::parse_control_message(text))
        for (auto& e : answer(*m)) events.push_back(std::move(e));
    }
    co_return Result<void>{};
  }
  boost::asio::awaitable<std::optional<ChannelEvent>> poll_event() override {
    if (events.empty() && hold) co_await hold->wait();
    if (events.empty()) co_return std::nullopt;
    ChannelEvent e = std::move(events.front());
    events.pop_front();
    co_return e;
  }
  boost::asio::awaitable<void> close() override {
    closed = true;
    co_return;
  }

  std::vector<std::string> sent_texts() {
    std::lock_guard lock(mutex_);
    return sent;
  }
  std::vector<proto::ControlMessage> messages() {
    std::vector<proto::ControlMessage> out;
    for (const auto& t : sent_texts()) out.push_back(*proto::parse_control_message(t));
    return out;
  }
  // The variant names of the messages sent, in order.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.emplace_back(proto::control_variant_name(m));
    return out;
  }
  template <class T>
  std::vector<T> all() {
    std::vector<T> out;
    for (const auto& m : messages())
      if (const auto* v = std::get_if<T>(&m)) out.push_back(*v);
    return out;
  }

 private:
  std::mutex mutex_;
};

struct SessionKind {
  std::string auth_type = "pin";
  std::string session_kind = "desktop";
};

struct ControlFixture : MediaFixture {
  std::shared_ptr<core::testing::ScriptedHostEvents> events =
      std::make_shared<core::testing::ScriptedHostEvents>();
  std::shared_ptr<HostState> host;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  ViewerRecord viewer;
  std::vector<proto::MonitorInfo> monitors{{1, "DP-1", 1920, 1080, 1.0, true},
                                           {2, "HDMI-1", 2560, 1440, 1.0, false}};
  std::vector<proto::WindowInfo> windows{{4194305, "Notes", "editor", 800, 600}};
  bool windows_fail = false;
  int list_calls = 0;
  std::deque<std::optional<std::string>> capture_failures;  // answers of the next starts
  std::vector<platform::CaptureSource> capture_starts;
  FrameSize capture_size{1280, 720};
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);

  explicit ControlFixture(SessionKind kind = {}) {
    viewer = {"viewer-7", "Ann", kind.auth_type, kind.session_kind};
    HostServices services;
    services.executor = io.get_executor();
    services.clock = &clock;
    host = std::make_shared<HostState>(core::testing::test_config(), events, services);
    SessionShared& s = *shared;
    s.is_desktop.store(kind.session_kind == "desktop");
    s.source_locked.store(kind.session_kind != "desktop");
    s.code_proven.store(kind.auth_type == "prompt");
    s.control_channel.set(channel);
    s.control_hooks.list_monitors = [this]() -> Result<std::vector<proto::MonitorInfo>> {
      ++list_calls;
      return monitors;
    };
    s.control_hooks.list_windows = [this]() -> Result<std::vector<proto::WindowInfo>> {
      if (windows_fail) return fail("EnumWindows failed: 5");
      return windows;
    };
    s.hooks.start_capture = [this](platform::CaptureSource source, platform::CaptureSettings,
                                   platform::FrameSink) -> Result<std::shared_ptr<SessionCapture>> {
      capture_starts.push_back(source);
      if (!capture_failures.empty()) {
        auto failure = capture_failures.front();
        capture_failures.pop_front();
        if (failure) return fail(*failure);
      }
      auto c = std::make_shared<ScriptedCapture>();
      c->size = capture_size;
      c->area = platform::DesktopRect{0, 0, 1920, 1080};
      return std::shared_ptr<SessionCapture>(c);
    };
    // The entry and the pending code attempt, as admission leaves them.
    SessionInfo info;
    info.viewer_id = viewer.viewer_id;
    info.caller_name = viewer.caller_name;
    info.auth_type = viewer.auth_type;
    info.session_kind = viewer.session_kind;
    info.connected = true;
    host->sessions[viewer.viewer_id] =
        std::make_shared<SessionEntry>(CommandSender(std::make_shared<CommandQueue>()),
                                       QueueSender(std::make_shared<MessageQueue>()), info);
    if (kind.auth_type != "prompt") host->auth_failures.outstanding.insert(viewer.viewer_id);

    base::set_log_filter("debug");
    base::logger("tq_core::session")->sinks().push_back(log);
  }
  ~ControlFixture() {
    auto& sinks = base::logger("tq_core::session")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
    base::set_log_filter("info");
  }

  ControlContext context() { return ControlContext{viewer, channel, shared, host}; }
  // Runs the control task over the scripted events until its queue ends.
  void run_control() { run(handle_control_channel(viewer, channel, shared, host)); }

  int count_logs(std::string_view part) {
    int n = 0;
    for (const auto& l : log->last_formatted()) n += l.find(part) != std::string::npos;
    return n;
  }
  // The weights recorded in the failure log, oldest first.
  std::vector<int32_t> weights() {
    std::vector<int32_t> out;
    std::lock_guard lock(host->auth_failures_mutex);
    for (const auto& e : host->auth_failures.entries) out.push_back(e.weight);
    return out;
  }
  bool outstanding() {
    std::lock_guard lock(host->auth_failures_mutex);
    return host->auth_failures.outstanding.count(viewer.viewer_id) > 0;
  }
  bool authenticated() { return host->sessions.at(viewer.viewer_id)->info().authenticated; }
};

}  // namespace tq::core::session::testing
