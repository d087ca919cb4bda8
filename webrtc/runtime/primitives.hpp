#pragma once
// The asynchronous primitives of the peer-connection layer: a lock, a bounded channel with
// many senders, a notifier and a time limit. Usable from tasks on any thread; a waiting task
// is suspended, never a thread. A task cancelled while it waits in one of them leaves nothing
// behind: its request is removed, and a wake-up it had been given goes to the next waiter.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tq-base/async.hpp"
#include "webrtc/runtime/runtime.hpp"
#include "webrtc/runtime/wait_list.hpp"

namespace webrtc::primitives {

namespace detail_ {

// One request's place in a wait list, removed when the request ends however it ends.
class Request {
 public:
  explicit Request(std::shared_ptr<webrtc::detail::WaitList> list)
      : list_(std::move(list)), entry_(std::make_shared<webrtc::detail::WaitEntry>()) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { withdraw(true); }

  // Enrols (or re-arms after a used wake-up); returns true when the list was empty before.
  bool arm() {
    std::lock_guard lock(list_->mutex);
    bool was_empty = list_->empty();
    list_->enroll(entry_);
    armed_ = true;
    return was_empty;
  }
  bool armed() const { return armed_; }

  // Waits for a wake-up; throws operation_aborted when the task is cancelled.
  boost::asio::awaitable<void> wait() {
    auto [ec] = co_await list_->async_wait(entry_, tq::base::use_tuple);
    armed_ = false;
    if (ec) throw boost::system::system_error(ec);
  }

  // Leaves the list; `pass_on`: a wake-up not used goes to the next request. Returns
  // whether the list is empty afterwards.
  bool withdraw(bool pass_on) {
    if (!entry_->enrolled) return false;
    std::vector<webrtc::detail::Completion> done;
    bool empty;
    {
      std::lock_guard lock(list_->mutex);
      list_->withdraw(entry_, pass_on, done);
      empty = list_->empty();
      if (on_empty_ && empty) on_empty_();
    }
    webrtc::detail::run_all(done);
    return empty;
  }

  // Called under the list's lock when a withdrawal leaves the list empty.
  void on_empty(std::function<void()> f) { on_empty_ = std::move(f); }

 private:
  std::shared_ptr<webrtc::detail::WaitList> list_;
  std::shared_ptr<webrtc::detail::WaitEntry> entry_;
  std::function<void()> on_empty_;
  bool armed_ = false;
};

}  // namespace detail_

// An asynchronous lock over a value. Waiters are not served in arrival order: one release
// wakes one waiter, which competes for the lock again.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }
    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* mutex) : mutex_(mutex) {}
    Mutex* mutex_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args)
      : value_(std::forward<Args>(args)...),
        waiters_(std::make_shared<webrtc::detail::WaitList>()) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The guard at once when the lock is free; otherwise nothing, and no trace in the waiters.
  std::optional<Guard> try_lock() {
    if (acquire()) return Guard(this);
    return std::nullopt;
  }

  boost::asio::awaitable<Guard> lock() {
    if (acquire()) co_return Guard(this);
    detail_::Request request(waiters_);
    request.on_empty([this] { state_.fetch_and(static_cast<uint8_t>(~kHasWaiters)); });
    while (true) {
      if (!request.armed()) {
        if (request.arm()) state_.fetch_or(kHasWaiters);
        // A release between the first try and the enrolment is not lost: try once more.
        if (acquire()) {
          request.withdraw(false);
          co_return Guard(this);
        }
      }
      co_await request.wait();
      if (acquire()) {
        request.withdraw(false);
        co_return Guard(this);
      }
    }
  }

  // For tests and diagnostics: whether some lock request is enrolled.
  bool has_waiters() const { return (state_.load() & kHasWaiters) != 0; }
  bool is_locked() const { return (state_.load() & kLocked) != 0; }

 private:
  static constexpr uint8_t kLocked = 1;
  static constexpr uint8_t kHasWaiters = 2;

  bool acquire() { return (state_.fetch_or(kLocked) & kLocked) == 0; }

  void unlock() {
    uint8_t before = state_.fetch_and(static_cast<uint8_t>(~kLocked));
    if (!(before & kHasWaiters)) return;
    std::vector<webrtc::detail::Completion> done;
    {
      std::lock_guard lock(waiters_->mutex);
      waiters_->wake_one(done);
    }
    webrtc::detail::run_all(done);
  }

  T value_;
  std::atomic<uint8_t> state_{0};
  std::shared_ptr<webrtc::detail::WaitList> waiters_;
};

// What a refused try_send gives back.
template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T item;

  // "Full" or "Disconnected"; the caller renders the item in parentheses after it.
  const char* kind_name() const { return kind == Kind::Full ? "Full" : "Disconnected"; }
  std::string render(const std::string& item_text) const {
    return std::string(kind_name()) + "(" + item_text + ")";
  }
};

namespace detail_ {

template <class T>
struct Channel {
  explicit Channel(size_t cap) : slots(cap ? cap : 1) {}

  bool closed() const { return senders == 0 || receivers == 0; }

  std::mutex mutex;
  std::vector<std::optional<T>> slots;  // allocated in full when the channel is made
  size_t head = 0;
  size_t count = 0;
  size_t senders = 1;
  size_t receivers = 1;
  std::shared_ptr<webrtc::detail::WaitList> room = std::make_shared<webrtc::detail::WaitList>();
  std::shared_ptr<webrtc::detail::WaitList> items = std::make_shared<webrtc::detail::WaitList>();
};

inline void wake_one_of(webrtc::detail::WaitList& list) {
  std::vector<webrtc::detail::Completion> done;
  {
    std::lock_guard lock(list.mutex);
    list.wake_one(done);
  }
  webrtc::detail::run_all(done);
}

inline void wake_all_of(webrtc::detail::WaitList& list) {
  std::vector<webrtc::detail::Completion> done;
  {
    std::lock_guard lock(list.mutex);
    list.wake(SIZE_MAX, done);
  }
  webrtc::detail::run_all(done);
}

}  // namespace detail_

template <class T>
class BoundedQueue;

// A sending end of a bounded channel. Copies are further live sending ends; the channel
// closes for its receivers once every sending end has gone and the queued items are read.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : ch_(other.ch_) {
    if (ch_) {
      std::lock_guard lock(ch_->mutex);
      ++ch_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(ch_, other.ch_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!ch_) return;
    bool last;
    {
      std::lock_guard lock(ch_->mutex);
      last = --ch_->senders == 0;
    }
    if (last) detail_::wake_all_of(*ch_->items);
    ch_.reset();
  }

  explicit operator bool() const { return ch_ != nullptr; }

  // Queues the item without waiting.
  std::optional<TrySendError<T>> try_send(T item) const {
    using Kind = typename TrySendError<T>::Kind;
    if (!ch_) return TrySendError<T>{Kind::Closed, std::move(item)};
    {
      std::lock_guard lock(ch_->mutex);
      if (ch_->closed()) return TrySendError<T>{Kind::Closed, std::move(item)};
      if (ch_->count == ch_->slots.size()) return TrySendError<T>{Kind::Full, std::move(item)};
      push_locked(*ch_, std::move(item));
    }
    detail_::wake_one_of(*ch_->items);
    return std::nullopt;
  }

  // Queues the item, waiting while the channel is full. nullopt once queued; the item back
  // when the channel is closed.
  boost::asio::awaitable<std::optional<T>> send(T item) const {
    if (!ch_) co_return std::optional<T>(std::move(item));
    auto ch = ch_;
    detail_::Request request(ch->room);
    while (true) {
      {
        std::unique_lock lock(ch->mutex);
        if (ch->closed()) co_return std::optional<T>(std::move(item));
        if (ch->count < ch->slots.size()) {
          push_locked(*ch, std::move(item));
          lock.unlock();
          request.withdraw(false);
          detail_::wake_one_of(*ch->items);
          co_return std::nullopt;
        }
      }
      if (!request.armed()) {
        request.arm();  // then try again, so that room made meanwhile is not missed
        continue;
      }
      co_await request.wait();
    }
  }

  bool is_closed() const {
    if (!ch_) return true;
    std::lock_guard lock(ch_->mutex);
    return ch_->closed();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, BoundedQueue<U>> channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail_::Channel<T>> ch) : ch_(std::move(ch)) {}

  static void push_locked(detail_::Channel<T>& ch, T item) {
    size_t at = (ch.head + ch.count) % ch.slots.size();
    ch.slots[at].emplace(std::move(item));
    ++ch.count;
  }

  std::shared_ptr<detail_::Channel<T>> ch_;
};

// The receiving end. Copies share the queue and count as live receiving ends.
template <class T>
class BoundedQueue {
 public:
  BoundedQueue() = default;
  BoundedQueue(const BoundedQueue& other) : ch_(other.ch_) {
    if (ch_) {
      std::lock_guard lock(ch_->mutex);
      ++ch_->receivers;
    }
  }
  BoundedQueue(BoundedQueue&& other) noexcept = default;
  BoundedQueue& operator=(BoundedQueue other) noexcept {
    std::swap(ch_, other.ch_);
    return *this;
  }
  ~BoundedQueue() {
    if (!ch_) return;
    bool last;
    {
      std::lock_guard lock(ch_->mutex);
      last = --ch_->receivers == 0;
      if (last) {
        for (auto& s : ch_->slots) s.reset();
        ch_->count = 0;
      }
    }
    if (last) detail_::wake_all_of(*ch_->room);
  }

  // The oldest item at once, or nothing when the queue is empty (or closed and empty).
  std::optional<T> try_recv() const {
    std::optional<T> item;
    {
      std::lock_guard lock(ch_->mutex);
      item = pop_locked(*ch_);
    }
    if (item) detail_::wake_one_of(*ch_->room);
    return item;
  }

  // The oldest item, waiting for one; nothing once the channel is closed and empty.
  boost::asio::awaitable<std::optional<T>> recv() const {
    auto ch = ch_;
    detail_::Request request(ch->items);
    while (true) {
      std::optional<T> item;
      {
        std::lock_guard lock(ch->mutex);
        item = pop_locked(*ch);
        if (!item && ch->senders == 0) co_return std::nullopt;
      }
      if (item) {
        request.withdraw(false);
        detail_::wake_one_of(*ch->room);
        co_return item;
      }
      if (!request.armed()) {
        request.arm();
        continue;
      }
      co_await request.wait();
    }
  }

  // Closed: every sending end has gone (items may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(ch_->mutex);
    return ch_->senders == 0;
  }
  size_t len() const {
    std::lock_guard lock(ch_->mutex);
    return ch_->count;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, BoundedQueue<U>> channel(size_t capacity);
  explicit BoundedQueue(std::shared_ptr<detail_::Channel<T>> ch) : ch_(std::move(ch)) {}

  static std::optional<T> pop_locked(detail_::Channel<T>& ch) {
    if (ch.count == 0) return std::nullopt;
    std::optional<T> item = std::move(ch.slots[ch.head]);
    ch.slots[ch.head].reset();
    ch.head = (ch.head + 1) % ch.slots.size();
    --ch.count;
    return item;
  }

  std::shared_ptr<detail_::Channel<T>> ch_;
};

// Capacity of every channel of the layer.
inline constexpr size_t kChannelCapacity = 256;

template <class T>
std::pair<Sender<T>, BoundedQueue<T>> channel(size_t capacity) {
  auto ch = std::make_shared<detail_::Channel<T>>(capacity);
  return {Sender<T>(ch), BoundedQueue<T>(ch)};
}

// Tasks wait for a signal. A signal wakes up to the number of listeners the signalling side
// asks for, among those registered when it is given; a signal with nobody listening is lost.
class Notify {
 public:
  // A listener registered when it is made, to be awaited later; the signals it can see are
  // the ones given after it was made.
  class Listener {
   public:
    explicit Listener(std::shared_ptr<webrtc::detail::WaitList> list) : request_(std::move(list)) {
      request_.arm();
    }
    Listener(Listener&&) = delete;
    // Completes at a signal given since the listener was made (at once if one came already).
    boost::asio::awaitable<void> wait() {
      if (request_.armed()) co_await request_.wait();
      request_.withdraw(false);
    }

   private:
    detail_::Request request_;
  };

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  std::unique_ptr<Listener> listen() { return std::make_unique<Listener>(list_); }

  // Registers when first run and completes at a later signal.
  boost::asio::awaitable<void> notified() {
    Listener listener(list_);
    co_await listener.wait();
  }

  // Wakes up to `n` of the listeners registered now; returns how many were woken.
  size_t notify_waiters(size_t n) {
    std::vector<webrtc::detail::Completion> done;
    size_t woken;
    {
      std::lock_guard lock(list_->mutex);
      woken = list_->wake(n, done);
    }
    webrtc::detail::run_all(done);
    return woken;
  }
  size_t notify_one() { return notify_waiters(1); }
  size_t notify_all() { return notify_waiters(SIZE_MAX); }

 private:
  std::shared_ptr<webrtc::detail::WaitList> list_ = std::make_shared<webrtc::detail::WaitList>();
};

// Runs `task` under a time limit counted from the first run, measured with the runtime's
// sleep. The task's output, or nullopt when the time ran out first (the task is then
// cancelled). A task that completes without waiting wins even with a limit of 0.
template <class T>
boost::asio::awaitable<std::optional<T>> select2(std::shared_ptr<Runtime> runtime, Duration limit,
                                                 boost::asio::awaitable<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto timer = runtime->sleep(limit);
  auto outcome = co_await (std::move(task) || std::move(timer));
  if (outcome.index() == 0) co_return std::optional<T>(std::get<0>(std::move(outcome)));
  co_return std::nullopt;
}

// The form for a task without output: true when it completed in time.
boost::asio::awaitable<bool> select2(std::shared_ptr<Runtime> runtime, Duration limit,
                                     boost::asio::awaitable<void> task);

}  // namespace webrtc::primitives
