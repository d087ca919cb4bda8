/*
 * Adapts a WebRTC data channel to the session's channel interface, translating its events and
 * errors so that callers need not know the library's types.
 */
#include "tq-core/session/session_channel.hpp"

#include "webrtc/data_channel/data_channel.hpp"

namespace tq::core::session {
namespace {

// The coroutines reach channel_ through this once awaited, so the wrapper must still exist then.
class WrappedChannel final : public SessionChannel {
 public:
  explicit WrappedChannel(std::shared_ptr<webrtc::DataChannel> channel)
      : channel_(std::move(channel)) {}

  boost::asio::awaitable<Result<void>> send_text(std::string text) override {
    auto sending = channel_->send_text(std::move(text));
    auto sent = co_await std::move(sending);
    // Only the error's display text survives; callers cannot tell error kinds apart by type.
    if (!sent) co_return fail(sent.error().display());
    co_return Result<void>{};
  }

  boost::asio::awaitable<std::optional<ChannelEvent>> poll_event() override {
    auto polling = channel_->poll_event();
    std::optional<webrtc::DataChannelEvent> event = co_await std::move(polling);
    // An empty result is passed on as it is, distinct from the default event returned for
    // unhandled kinds.
    if (!event) co_return std::nullopt;
    using K = webrtc::DataChannelEvent::Kind;
    switch (event->kind) {
      case K::Open:
        co_return ChannelEvent::open();
      // Both stages of closing map to one event, so a caller may receive it twice.
      case K::Closing:
      case K::Close:
        co_return ChannelEvent::closing();
      case K::Message:
        co_return ChannelEvent{ChannelEvent::Kind::kMessage, std::move(event->message.data),
                               event->message.is_string};
      default:
        co_return ChannelEvent{};
    }
  }

  boost::asio::awaitable<void> close() override {
    auto closing = channel_->close();
    // The outcome is dropped, so callers learn nothing of a failed close.
    auto closed = co_await std::move(closing);
    (void)closed;
  }

 private:
  std::shared_ptr<webrtc::DataChannel> channel_;
};

}  // namespace

std::shared_ptr<SessionChannel> session_channel(std::shared_ptr<webrtc::DataChannel> channel) {
  return std::make_shared<WrappedChannel>(std::move(channel));
}

}  // namespace tq::core::session
