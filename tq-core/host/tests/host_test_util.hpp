#pragma once
// The host service on a manual clock: a scripted shell, scripted signaling connections and a
// log capture. Waits poll for progress in real time; only the manual clock moves timers.

#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tq-base/log.hpp"
#include "tq-core/host/host_state.hpp"
#include "tq-core/signaling/tests/net_test_util.hpp"

namespace tq::core::testing {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `limit` of real time has passed.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
// A short real wait in which `pred` must stay false: it can miss an early change on a slow
// machine, never invent one.
inline bool stays_false(const std::function<bool()>& pred) {
  for (int i = 0; i < 30; ++i) {
    if (pred()) return false;
    std::this_thread::sleep_for(1ms);
  }
  return !pred();
}

// The lines logged to one target while it lives.
class LogCapture {
 public:
  explicit LogCapture(const char* target = "tq_core::host") : logger_(tq::base::logger(target)) {
    tq::base::set_log_filter("info");
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
  }
  std::string text() {
    logger_->flush();
    std::lock_guard lock(mutex_);
    return stream_.str();
  }
  size_t count(const std::string& needle) {
    std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::mutex mutex_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The shell stand-in: records every call; decides by `policy`, or keeps the reply for the test.
class ScriptedHostEvents : public HostEvents {
 public:
  using Policy =
      std::function<std::optional<IncomingDecision>(const IncomingRequest&, SessionPermissions)>;
  explicit ScriptedHostEvents(Policy policy = {}) : policy_(std::move(policy)) {}

  PendingDecision incoming(const IncomingRequest& request, SessionPermissions defaults) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    calls_.push_back("incoming " + request.viewer_id);
    if (policy_) {
      if (auto d = policy_(request, defaults)) return PendingDecision::decided(*d);
    }
    auto [pending, reply] = make_pending_decision();
    replies_[request.viewer_id] = std::move(reply);
    return pending;
  }
  void session_started(const SessionInfo& info) override {
    std::lock_guard lock(mutex_);
    started_.push_back(info);
    calls_.push_back("session_started " + info.viewer_id);
  }
  void session_connected(const SessionInfo& info) override {
    record("session_connected " + info.viewer_id);
  }
  void session_ended(const std::string& viewer_id, const std::string& reason) override {
    record("session_ended " + viewer_id + " " + reason);
  }
  void registered(const std::string& device_id) override { record("registered " + device_id); }
  void signaling_changed(bool connected) override {
    record(connected ? "signaling true" : "signaling false");
  }
  void call_signal(const std::string& viewer_id, const proto::JsonValue&) override {
    record("call_signal " + viewer_id);
  }

  // Settles a kept reply; false when there is none for the viewer.
  bool decide(const std::string& viewer_id, IncomingDecision decision) {
    std::lock_guard lock(mutex_);
    auto it = replies_.find(viewer_id);
    if (it == replies_.end()) return false;
    it->second.push(decision);
    replies_.erase(it);
    return true;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t count(const std::string& call) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  std::vector<IncomingRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<SessionInfo> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  Policy policy_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<IncomingRequest> requests_;
  std::vector<SessionInfo> started_;
  std::map<std::string, DecisionReply> replies_;
};

// A signaling connection the test plays the server of.
struct FakeConnection {
  std::shared_ptr<MessageQueue> outbox = std::make_shared<MessageQueue>();
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  QueueSender inbound;  // the server's side: what the host receives
  std::shared_ptr<SignalingClient> client =
      std::make_shared<SignalingClient>(QueueSender(outbox), closed);

  void deliver(SignalingMessage m) { inbound.push(std::move(m)); }
  // The server goes: the host's reader sees the queue end.
  void close() { inbound.reset(); }
  // Everything the host has sent so far.
  std::vector<SignalingMessage> sent() {
    while (auto m = outbox->try_pop()) sent_.push_back(std::move(*m));
    return sent_;
  }
  template <class T>
  std::vector<T> sent_of() {
    std::vector<T> out;
    for (auto& m : sent())
      if (auto* v = std::get_if<T>(&m)) out.push_back(*v);
    return out;
  }

 private:
  std::vector<SignalingMessage> sent_;
};

// Attempts in order: an error text, or a connection (made for the attempt). Attempts beyond
// the script fail with "no server".
class ScriptedConnector {
 public:
  struct Step {
    std::optional<std::string> error;
    std::chrono::milliseconds takes{0};  // on the manual clock
  };
  explicit ScriptedConnector(tq::base::Clock& clock) : clock_(clock) {}

  void then_fail(std::string error) { push({std::move(error), 0ms}); }
  void then_connect(std::chrono::milliseconds takes = 0ms) { push({std::nullopt, takes}); }

  SignalingConnector connector() {
    return [this](std::string url, QueueSender inbound) { return attempt(url, inbound, this); };
  }
  size_t attempts() {
    std::lock_guard lock(mutex_);
    return urls_.size();
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  // The connection of the n-th successful attempt (from 0), once made.
  std::shared_ptr<FakeConnection> connection(size_t n) {
    std::shared_ptr<FakeConnection> c;
    eventually([&] {
      std::lock_guard lock(mutex_);
      if (connections_.size() <= n) return false;
      c = connections_[n];
      return true;
    });
    return c;
  }

 private:
  void push(Step s) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(s));
  }
  static boost::asio::awaitable<tq::Result<std::shared_ptr<SignalingClient>>> attempt(
      std::string url, QueueSender inbound, ScriptedConnector* self) {
    Step step{std::string("no server"), 0ms};
    {
      std::lock_guard lock(self->mutex_);
      self->urls_.push_back(url);
      if (!self->steps_.empty()) {
        step = self->steps_.front();
        self->steps_.pop_front();
      }
    }
    if (step.takes > 0ms) {
      webrtc::ClockTimer t(co_await boost::asio::this_coro::executor, self->clock_);
      t.expires_after(step.takes);
      co_await t.async_wait();
    }
    if (step.error) co_return tq::fail(*step.error);
    auto c = std::make_shared<FakeConnection>();
    c->inbound = std::move(inbound);
    {
      std::lock_guard lock(self->mutex_);
      self->connections_.push_back(c);
    }
    co_return c->client;
  }

  tq::base::Clock& clock_;
  std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<std::string> urls_;
  std::vector<std::shared_ptr<FakeConnection>> connections_;
};

inline HostConfig test_config() {
  HostConfig c;
  c.signal_url = "ws://127.0.0.1:1/ws";
  c.device_id = "123 456 789";
  c.pin = "abc234";
  c.hostname = "test-host";
  c.platform = "linux";
  c.device_key = "device-key";
  return c;
}

}  // namespace tq::core::testing
