/*
 * Carries commands from other threads to the capture loop and its status back to them. post queues
 * a command and wakes the loop, which takes ordinary commands and encoder changes through separate
 * calls; each command carries the sender for its own answer. StatusBoard keeps the latest status
 * under its own lock and wakes waiters at every publish.
 */
#include "tq-platform/capture/capture_mailbox.hpp"

namespace tq::platform {

namespace {
constexpr const char* kStopped = "the capture thread has stopped";
bool is_change(const CaptureCommand& c) {
  return std::holds_alternative<CaptureCommand::Change>(c.kind);
}
}  // namespace

// A refused command gets a null slot and the reason, so there is no answer to wait for. At most
// one encoder change is queued at a time.
CaptureMailbox::Posting CaptureMailbox::post(CaptureCommand::Kind kind) {
  const bool change = std::holds_alternative<CaptureCommand::Change>(kind);
  const bool stop = std::holds_alternative<CaptureCommand::Stop>(kind);
  auto slot = std::make_shared<CommandAnswer>();
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || closed_) return {nullptr, {ChangeOutcome::kFailed, kStopped}};
    if (change)
      for (const auto& c : queue_)
        if (is_change(c))
          return {nullptr, {ChangeOutcome::kNotYet, "an earlier encoder change is still pending"}};
    // Set under the same lock as the push, so nothing can be queued behind a stop.
    if (stop) stopping_ = true;
    queue_.push_back({std::move(kind), AnswerSender<Result<void>>(slot)});
  }
  wake_.set();
  return {std::move(slot), {}};
}

// Takes everything except a pending change, keeping the order of posting.
std::deque<CaptureCommand> CaptureMailbox::take_commands() {
  std::deque<CaptureCommand> out;
  std::lock_guard lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (is_change(*it)) {
      ++it;
      continue;
    }
    out.push_back(std::move(*it));
    it = queue_.erase(it);
  }
  return out;
}

std::optional<CaptureCommand> CaptureMailbox::take_change() {
  std::lock_guard lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it)
    if (is_change(*it)) {
      CaptureCommand c = std::move(*it);
      queue_.erase(it);
      return c;
    }
  return std::nullopt;
}

void CaptureMailbox::close() {
  std::deque<CaptureCommand> dropped;  // their answer senders go outside the lock
  // Declared after dropped, so the lock is released before the dropped senders tell their waiters
  // that no answer will come.
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
}

bool CaptureMailbox::stop_posted() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool CaptureMailbox::change_waiting() const {
  std::lock_guard lock(mutex_);
  for (const auto& c : queue_)
    if (is_change(c)) return true;
  return false;
}

void StatusBoard::publish(const CaptureStatus& status) {
  {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  published_.notify_all();
}

CaptureStatus StatusBoard::read() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// A limit of zero or less just reads the current state without waiting.
bool StatusBoard::wait_stopped(base::Clock& clock, base::Duration limit) const {
  std::unique_lock lock(mutex_);
  if (status_.stopped || limit <= base::Duration::zero()) return status_.stopped;
  clock.wait_until(lock, published_, clock.now() + limit, [&] { return status_.stopped; });
  return status_.stopped;
}

bool StatusBoard::wait_for(base::Clock& clock, base::Duration limit,
                           const std::function<bool(const CaptureStatus&)>& pred) const {
  std::unique_lock lock(mutex_);
  return clock.wait_until(lock, published_, clock.now() + limit, [&] { return pred(status_); });
}

// A time before the epoch gives 0 instead of wrapping to a huge unsigned number; fractions are
// cut, so 1.9 ms gives 1.
std::uint64_t ms_since(base::TimePoint epoch, base::TimePoint now) {
  if (now < epoch) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count());
}

}  // namespace tq::platform
