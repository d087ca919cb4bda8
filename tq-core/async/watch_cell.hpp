#pragma once
// A single-value cell that tells its watchers about changes: the writer replaces the value
// (or only raises the version, to wake the watchers without a new value); each watcher
// remembers the version it saw last and waits for a newer one. Values are copied out under
// the cell's lock, which is never held across a wait.

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tq-base/async.hpp"
#include "webrtc/runtime/wait_list.hpp"

namespace tq::core::async {

template <class T>
class WatchCell {
  struct State {
    std::shared_ptr<webrtc::detail::WaitList> list = std::make_shared<webrtc::detail::WaitList>();
    T value{};
    std::uint64_t version = 0;
    bool closed = false;
  };

 public:
  class Watcher {
   public:
    explicit Watcher(std::shared_ptr<State> s, std::uint64_t seen)
        : s_(std::move(s)), seen_(seen) {}

    // The current value, marking it seen.
    T borrow_and_update() {
      std::lock_guard lock(s_->list->mutex);
      seen_ = s_->version;
      return s_->value;
    }
    T borrow() const {
      std::lock_guard lock(s_->list->mutex);
      return s_->value;
    }
    bool has_changed() const {
      std::lock_guard lock(s_->list->mutex);
      return s_->version != seen_;
    }
    // Waits for a version this watcher has not seen and marks it seen; false once the cell is
    // closed with nothing new.
    boost::asio::awaitable<bool> changed() {
      auto entry = std::make_shared<webrtc::detail::WaitEntry>();
      while (true) {
        {
          std::lock_guard lock(s_->list->mutex);
          if (s_->version != seen_) {
            seen_ = s_->version;
            std::vector<webrtc::detail::Completion> none;
            s_->list->withdraw(entry, false, none);
            co_return true;
          }
          if (s_->closed) {
            std::vector<webrtc::detail::Completion> none;
            s_->list->withdraw(entry, false, none);
            co_return false;
          }
          s_->list->enroll(entry);
        }
        auto [ec] = co_await s_->list->async_wait(entry, tq::base::use_tuple);
        if (ec) {
          std::vector<webrtc::detail::Completion> none;
          {
            std::lock_guard lock(s_->list->mutex);
            s_->list->withdraw(entry, false, none);
          }
          throw boost::system::system_error(ec);
        }
      }
    }

   private:
    std::shared_ptr<State> s_;
    std::uint64_t seen_;
  };

  WatchCell() : s_(std::make_shared<State>()) {}
  explicit WatchCell(T initial) : WatchCell() { s_->value = std::move(initial); }

  // A watcher that has already seen the current value.
  Watcher watch() const {
    std::lock_guard lock(s_->list->mutex);
    return Watcher(s_, s_->version);
  }
  T get() const {
    std::lock_guard lock(s_->list->mutex);
    return s_->value;
  }
  void set(T value) {
    update([&](T& v) { v = std::move(value); });
  }
  // Raises the version without changing the value: wakes every watcher.
  void touch() {
    update([](T&) {});
  }
  template <class F>
  void update(F&& f) {
    std::vector<webrtc::detail::Completion> done;
    {
      std::lock_guard lock(s_->list->mutex);
      f(s_->value);
      ++s_->version;
      s_->list->wake(SIZE_MAX, done);
    }
    webrtc::detail::run_all(done);
  }
  // Watchers waiting with nothing new see `false`.
  void close() {
    std::vector<webrtc::detail::Completion> done;
    {
      std::lock_guard lock(s_->list->mutex);
      s_->closed = true;
      s_->list->wake(SIZE_MAX, done);
    }
    webrtc::detail::run_all(done);
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tq::core::async
