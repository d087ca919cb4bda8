#pragma once
// The interceptors of one connection, run as one interceptor.

#include <memory>
#include <vector>

#include "rtc/interceptor/interceptor.hpp"

namespace rtc::interceptor {

// Owned by the connection and called on its driver task only, never concurrently.
class Chain final : public Interceptor {
 public:
  // `interceptors` in registration order: the first is next to the application, the last
  // next to the network.
  explicit Chain(std::vector<std::unique_ptr<Interceptor>> interceptors);

  Result<void> handle_read(TaggedMessage message) override;
  std::optional<TaggedMessage> poll_read() override;
  Result<void> handle_write(TaggedMessage message) override;
  std::optional<TaggedMessage> poll_write() override;
  Result<void> handle_event(Event event) override;
  std::optional<Event> poll_event() override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override;
  // Closes every interceptor; the first failure is reported after all were closed.
  Result<void> close() override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

  size_t size() const { return interceptors_.size(); }

 private:
  // Moves what each stage has ready to the next until nothing moves.
  Result<void> pump();

  std::vector<std::unique_ptr<Interceptor>> interceptors_;
  std::deque<TaggedMessage> read_out_;
  std::deque<TaggedMessage> write_out_;
  std::deque<Event> event_out_;
};

// Collects interceptors in order and builds the chain.
class Registry {
 public:
  void add(std::unique_ptr<Interceptor> interceptor) {
    interceptors_.push_back(std::move(interceptor));
  }
  std::unique_ptr<Chain> build() { return std::make_unique<Chain>(std::move(interceptors_)); }

 private:
  std::vector<std::unique_ptr<Interceptor>> interceptors_;
};

}  // namespace rtc::interceptor
