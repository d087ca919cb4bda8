/*
 * Implements Channel in memory so that file transfers can run without a connection. The deliver
 * functions fill a queue that poll_event() drains, and the wake object joins the two; both send
 * methods pass through record(). The queue has no lock, so events have to be delivered on the
 * thread that runs the coroutines, which Runner provides with its single io_context.
 */
#pragma once
// A data channel whose events the test scripts and whose sends it records, with failures and
// a hook on every send; and a runner for tasks on one io_context with a blocking pool.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tq-core/async/wake.hpp"
#include "tq-core/files/channel.hpp"

namespace tq::core::files::testing {

struct SentMessage {
  bool is_text = false;
  std::vector<std::uint8_t> data;
  std::string text() const { return std::string(data.begin(), data.end()); }
};

class ScriptedChannel final : public Channel {
 public:
  explicit ScriptedChannel(std::string label = "files") : label_(std::move(label)) {}

  Task<Result<std::string>> label() override {
    if (label_fails) co_return fail("channel gone");
    co_return label_;
  }
  Task<Result<bool>> is_open() override { co_return open; }
  Task<std::optional<ChannelEvent>> poll_event() override {
    // Tested again after each wake, since a wake carries no event itself. Queued events come
    // before the end: after two deliveries and end_events(), two polls return events and the third
    // returns nullopt.
    while (events_.empty()) {
      if (ended_) co_return std::nullopt;
      co_await more_.wait();
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    co_return e;
  }
  Task<Result<void>> wait_writable() override {
    // The same limit as in record(), so a sender that waits first already fails here and sends
    // nothing.
    if (fail_sends_after && sent.size() >= *fail_sends_after) co_return fail("Channel closed");
    co_return Result<void>{};
  }
  Task<Result<void>> send(std::vector<std::uint8_t> bytes) override {
    co_return record(false, std::move(bytes));
  }
  Task<Result<void>> send_text(std::string text) override {
    co_return record(true, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  Task<Result<std::uint64_t>> buffered_amount() override {
    if (closed > 0 || buffered_fails) co_return fail("channel gone");
    co_return buffered;
  }
  Task<Result<void>> close() override {
    // A count, so that a test can notice a second close. From the first one on buffered_amount()
    // fails, while sends are still recorded.
    ++closed;
    co_return Result<void>{};
  }
  std::optional<boost::asio::any_io_executor> traffic_executor() const override { return traffic; }

  // --- Script ---
  void deliver(ChannelEvent e) {
    events_.push_back(std::move(e));
    more_.notify();
  }
  void deliver_text(std::string_view text) {
    deliver(ChannelEvent::of(
        webrtc::RTCDataChannelMessage{true, std::vector<std::uint8_t>(text.begin(), text.end())}));
  }
  void deliver_binary(std::vector<std::uint8_t> bytes) {
    deliver(ChannelEvent::of(webrtc::RTCDataChannelMessage{false, std::move(bytes)}));
  }
  void deliver_kind(ChannelEventKind kind) { deliver(ChannelEvent::of(kind)); }
  void end_events() {
    ended_ = true;
    more_.notify();
  }

  std::vector<SentMessage> sent;
  std::optional<std::size_t> fail_sends_after;  // sends beyond this many fail
  std::function<void(const SentMessage&)> on_send;
  bool open = true;
  bool label_fails = false;
  bool buffered_fails = false;
  std::uint64_t buffered = 0;
  int closed = 0;
  std::optional<boost::asio::any_io_executor> traffic;

 private:
  Result<void> record(bool is_text, std::vector<std::uint8_t> data) {
    // Tested before the push, so a refused message is neither kept nor shown to the hook. With a
    // limit of 2, two messages are recorded and the third fails; a limit of 0 refuses the first.
    if (fail_sends_after && sent.size() >= *fail_sends_after) return fail("Channel closed");
    sent.push_back(SentMessage{is_text, std::move(data)});
    // The hook gets a reference into the vector, valid only until something else is appended to
    // sent.
    if (on_send) on_send(sent.back());
    return {};
  }

  std::string label_;
  std::deque<ChannelEvent> events_;
  bool ended_ = false;
  async::Wake more_;
};

// Runs tasks on one thread with a separate blocking pool, until nothing is left to do.
struct Runner {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};

  template <class T>
  T run(Task<T> task) {
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    // Clears the stopped state that an earlier run() leaves behind; without it a second task on
    // the same Runner would not start.
    io.restart();
    io.run();
    return fut.get();
  }
  boost::asio::any_io_executor blocking() { return pool.get_executor(); }
};

}  // namespace tq::core::files::testing
