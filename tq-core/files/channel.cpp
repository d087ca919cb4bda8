/*
 * Forwards the Channel operations to a webrtc::DataChannel, which the adapter keeps alive through
 * its shared pointer, and turns that library's results into the Result type used here, while
 * events and the traffic executor pass through unchanged.
 */
#include "tq-core/files/channel.hpp"

#include "webrtc/data_channel/data_channel.hpp"

namespace tq::core::files {
namespace {

// Of an error only the message is kept. A void result has no value to move out, so its success
// takes the compile-time branch that returns an empty Result.
template <class T>
Result<T> plain(rtc::Result<T> r) {
  if (!r) return fail(r.error().message);
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

class DataChannelPort final : public Channel {
 public:
  explicit DataChannelPort(std::shared_ptr<webrtc::DataChannel> c) : c_(std::move(c)) {}

  Task<Result<std::string>> label() override { co_return plain(co_await c_->label()); }
  // A state other than kOpen is a successful false; only a failed state query comes back as an
  // error.
  Task<Result<bool>> is_open() override {
    auto state = co_await c_->ready_state();
    if (!state) co_return fail(state.error().message);
    co_return *state == rtc::datachannel::ReadyState::kOpen;
  }
  Task<std::optional<ChannelEvent>> poll_event() override { co_return co_await c_->poll_event(); }
  Task<Result<void>> wait_writable() override { co_return plain(co_await c_->wait_writable()); }
  Task<Result<void>> send(std::vector<std::uint8_t> bytes) override {
    co_return plain(co_await c_->send(std::move(bytes)));
  }
  Task<Result<void>> send_text(std::string text) override {
    co_return plain(co_await c_->send_text(std::move(text)));
  }
  Task<Result<std::uint64_t>> buffered_amount() override {
    co_return plain(co_await c_->buffered_amount());
  }
  Task<Result<void>> close() override { co_return plain(co_await c_->close()); }
  std::optional<boost::asio::any_io_executor> traffic_executor() const override {
    return c_->traffic_executor();
  }

 private:
  std::shared_ptr<webrtc::DataChannel> c_;
};

}  // namespace

std::shared_ptr<Channel> adapt_data_channel(std::shared_ptr<webrtc::DataChannel> channel) {
  return std::make_shared<DataChannelPort>(std::move(channel));
}

}  // namespace tq::core::files
