/*
 * Runs messages and events through an ordered list of interceptors. Writes and events enter at the
 * front and move towards the back, while reads enter at the back and move towards the front. Each
 * handle call gives its input to the first interceptor in that direction and then calls pump,
 * which carries queued output from neighbour to neighbour until it lands in the chain's own output
 * queues. The poll calls for messages and events only take from those queues, so they follow a
 * handle call.
 */
#include "rtc/interceptor/chain.hpp"

#include <algorithm>

namespace rtc::interceptor {

// Both parts must match exactly: asking for "nack" with an empty parameter does not find an entry
// "nack" with "pli".
bool StreamInfo::has_feedback(std::string_view type, std::string_view parameter) const {
  return std::any_of(rtcp_feedback.begin(), rtcp_feedback.end(), [&](const RtcpFeedback& f) {
    return f.type == type && f.parameter == parameter;
  });
}

// If a URI is listed twice, the first entry wins.
std::optional<uint8_t> StreamInfo::extension_id(std::string_view uri) const {
  for (const auto& e : header_extensions)
    if (e.uri == uri) return e.id;
  return std::nullopt;
}

Result<void> PassThrough::handle_read(TaggedMessage m) {
  read_queue_.push_back(std::move(m));
  return {};
}
Result<void> PassThrough::handle_write(TaggedMessage m) {
  write_queue_.push_back(std::move(m));
  return {};
}
Result<void> PassThrough::handle_event(Event e) {
  event_queue_.push_back(std::move(e));
  return {};
}

// The chain takes ownership. No pointer may be null, since they are dereferenced without a check.
Chain::Chain(std::vector<std::unique_ptr<Interceptor>> interceptors)
    : interceptors_(std::move(interceptors)) {}

Result<void> Chain::pump() {
  Result<void> first_error;
  // A default Result<void> is a success, so first_error is replaced once and later errors are
  // dropped. Pumping goes on after an error so that other messages still move.
  auto keep = [&](Result<void> r) {
    if (!r && first_error) first_error = std::move(r);
  };
  const size_t n = interceptors_.size();
  bool moved = true;
  // One pass may not be enough: a read handled by interceptor 0 can make it queue a write after
  // the write sweep has already gone by. The loop ends when a full pass moves nothing.
  while (moved) {
    moved = false;
    for (size_t i = 0; i < n; ++i) {
      // Emptying i before going on to i + 1 lets a message cross the whole chain in a single
      // sweep.
      while (auto m = interceptors_[i]->poll_write()) {
        moved = true;
        if (i + 1 < n)
          keep(interceptors_[i + 1]->handle_write(std::move(*m)));
        else
          write_out_.push_back(std::move(*m));
      }
      while (auto e = interceptors_[i]->poll_event()) {
        moved = true;
        if (i + 1 < n)
          keep(interceptors_[i + 1]->handle_event(std::move(*e)));
        else
          event_out_.push_back(std::move(*e));
      }
    }
    // The test comes before the decrement, so the unsigned index stops cleanly at 0: n = 2 visits
    // 1, then 0.
    for (size_t i = n; i-- > 0;) {
      while (auto m = interceptors_[i]->poll_read()) {
        moved = true;
        if (i > 0)
          keep(interceptors_[i - 1]->handle_read(std::move(*m)));
        else
          read_out_.push_back(std::move(*m));
      }
    }
  }
  return first_error;
}

Result<void> Chain::handle_read(TaggedMessage m) {
  // With no interceptors the message goes straight to the output; back() on an empty vector would
  // be undefined.
  if (interceptors_.empty()) {
    read_out_.push_back(std::move(m));
    return {};
  }
  auto r = interceptors_.back()->handle_read(std::move(m));
  // Pumps even if the interceptor failed, since others may have output waiting. Its own error
  // takes precedence over one from pumping.
  auto p = pump();
  return r ? p : r;
}

Result<void> Chain::handle_write(TaggedMessage m) {
  if (interceptors_.empty()) {
    write_out_.push_back(std::move(m));
    return {};
  }
  auto r = interceptors_.front()->handle_write(std::move(m));
  auto p = pump();
  return r ? p : r;
}

Result<void> Chain::handle_event(Event e) {
  if (interceptors_.empty()) {
    event_out_.push_back(std::move(e));
    return {};
  }
  auto r = interceptors_.front()->handle_event(std::move(e));
  auto p = pump();
  return r ? p : r;
}

std::optional<TaggedMessage> Chain::poll_read() { return pop_front(read_out_); }
std::optional<TaggedMessage> Chain::poll_write() { return pop_front(write_out_); }
std::optional<Event> Chain::poll_event() { return pop_front(event_out_); }

Result<void> Chain::handle_timeout(Instant now) {
  Result<void> first;
  // A failing interceptor does not keep the others from seeing the time; the first error is the
  // one returned.
  for (auto& i : interceptors_) {
    auto r = i->handle_timeout(now);
    if (!r && first) first = std::move(r);
  }
  auto p = pump();
  return first ? p : first;
}

// Gives the earliest deadline of the interceptors, or nothing when none is waiting for one.
std::optional<Instant> Chain::poll_timeout() {
  std::optional<Instant> earliest;
  for (auto& i : interceptors_) {
    auto t = i->poll_timeout();
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

Result<void> Chain::close() {
  Result<void> first;
  // Closes every interceptor even after a failure, so one error does not leave the rest open.
  for (auto& i : interceptors_) {
    auto r = i->close();
    if (!r && first) first = std::move(r);
  }
  return first;
}

void Chain::bind_local_stream(const StreamInfo& s) {
  for (auto& i : interceptors_) i->bind_local_stream(s);
}
void Chain::unbind_local_stream(const StreamInfo& s) {
  for (auto& i : interceptors_) i->unbind_local_stream(s);
}
void Chain::bind_remote_stream(const StreamInfo& s) {
  for (auto& i : interceptors_) i->bind_remote_stream(s);
}
void Chain::unbind_remote_stream(const StreamInfo& s) {
  for (auto& i : interceptors_) i->unbind_remote_stream(s);
}

}  // namespace rtc::interceptor
