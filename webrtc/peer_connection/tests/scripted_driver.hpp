#pragma once
// A stand-in for the connection driver, for the layer's tests: it reports its start (or a
// start error, or ends without a word), records every command it takes, ends when told to
// (with or without an error), can ignore Close, and delivers data-channel events that the
// test hands it into the registered queues, parking those that find a queue full until a
// reader makes room. It owns no sockets.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/peer_connection/driver.hpp"
#include "webrtc/peer_connection/peer_connection_inner.hpp"

namespace webrtc::testing {

struct DriverScript {
  enum class Start { Ok, Fail, Vanish };
  Start start = Start::Ok;
  std::string start_error = "no udp_sockets or tcp_listeners available";
  // A driver that does not react to being closed: neither the Close command nor the
  // connection's closed flag ends it.
  bool ignore_close = false;

  // What the driver did, read by the test.
  std::vector<DriverEvent> commands() const {
    std::lock_guard lock(mutex);
    return commands_;
  }
  std::vector<std::string> command_names() const {
    std::vector<std::string> out;
    for (const auto& c : commands()) out.emplace_back(name_of(c));
    return out;
  }
  size_t turns() const { return turns_.load(); }
  bool running() const { return running_.load(); }
  bool released() const { return released_.load(); }

  // Ends the loop at its next turn with `result`.
  void end(rtc::Result<void> result = {}) {
    {
      std::lock_guard lock(mutex);
      end_ = std::move(result);
    }
    wake.notify_all();
  }
  // Queued for the channel's registered queue at the driver's next turn.
  void deliver(uint64_t channel, DataChannelEvent event) {
    {
      std::lock_guard lock(mutex);
      deliveries_.emplace_back(channel, std::move(event));
    }
    wake.notify_all();
  }
  size_t parked() const {
    std::lock_guard lock(mutex);
    return deliveries_.size();
  }

  mutable std::mutex mutex;
  primitives::Notify wake;
  std::vector<DriverEvent> commands_;
  std::optional<rtc::Result<void>> end_;
  std::deque<std::pair<uint64_t, DataChannelEvent>> deliveries_;
  std::atomic<size_t> turns_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> released_{false};
};

class ScriptedDriver final : public Driver {
 public:
  ScriptedDriver(std::shared_ptr<DriverScript> script, DriverContext context)
      : script_(std::move(script)), context_(std::move(context)) {}
  ~ScriptedDriver() override {
    script_->running_.store(false);
    script_->released_.store(true);
  }

  Task<rtc::Result<void>> run() override {
    using namespace boost::asio::experimental::awaitable_operators;
    auto& script = *script_;
    auto& inner = *context_.inner;
    switch (script.start) {
      case DriverScript::Start::Vanish:
        co_return rtc::Result<void>{};
      case DriverScript::Start::Fail:
        (void)context_.start.try_send(
            tq::Unexpected(rtc::Error{rtc::ErrorKind::kGeneral, script.start_error}));
        co_return rtc::Result<void>{};
      case DriverScript::Start::Ok:
        (void)context_.start.try_send(rtc::Result<void>{});
        break;
    }
    script.running_.store(true);
    while (true) {
      if (inner.closed.load() && !script.ignore_close) co_return rtc::Result<void>{};
      inner.write_pending.store(false);
      auto woken = script.wake.listen();
      auto backlog = inner.driver_wake->listen();
      {
        std::lock_guard lock(script.mutex);
        if (script.end_) co_return *script.end_;
      }
      co_await flush_deliveries();
      std::optional<DriverEvent> command;
      auto next = co_await (context_.events.recv() || woken->wait() || backlog->wait());
      if (next.index() == 0) {
        command = std::move(std::get<0>(next));
        if (!command) co_return rtc::Result<void>{};  // every sender has gone
      }
      ++script.turns_;
      if (command) {
        const bool is_close = std::holds_alternative<driver_event::Close>(*command);
        {
          std::lock_guard lock(script.mutex);
          script.commands_.push_back(*command);
        }
        if (is_close && !script.ignore_close) co_return rtc::Result<void>{};
      }
      if (inner.data_channel_send_limit != kNoSendLimit) inner.writable_notify->notify_all();
    }
  }

 private:
  // Delivers in order until an event finds its queue full; that one and those behind it wait
  // for a reader to make room.
  Task<void> flush_deliveries() {
    auto& script = *script_;
    auto& inner = *context_.inner;
    auto queues = co_await inner.data_channel_queues->lock();
    std::lock_guard lock(script.mutex);
    while (!script.deliveries_.empty()) {
      auto& [id, event] = script.deliveries_.front();
      auto found = queues->find(id);
      if (found == queues->end()) {
        script.deliveries_.pop_front();
        continue;
      }
      auto refused = found->second.try_send(std::move(event));
      if (refused && refused->kind == primitives::TrySendError<DataChannelEvent>::Kind::Full) {
        event = std::move(refused->item);
        break;
      }
      script.deliveries_.pop_front();
    }
    inner.event_backlog.store(!script.deliveries_.empty());
  }

  std::shared_ptr<DriverScript> script_;
  DriverContext context_;
};

inline DriverFactory scripted(std::shared_ptr<DriverScript> script) {
  return [script](DriverContext context) -> std::unique_ptr<Driver> {
    return std::make_unique<ScriptedDriver>(script, std::move(context));
  };
}

}  // namespace webrtc::testing
