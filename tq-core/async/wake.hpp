#pragma once
// A wake-up that keeps one pending wake: notify() wakes one waiting task, or, when none waits,
// is stored so that the next wait() completes at once. Several notifications while nobody
// waits make one wake. Any thread may notify; waiting tasks are suspended, never a thread.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "webrtc/runtime/wait_list.hpp"

namespace tq::core::async {

class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void notify();
  // Completes at a wake given before (stored) or during the wait. Throws operation_aborted
  // when the task is cancelled; a wake it had been given then goes to the next waiter or is
  // stored again.
  boost::asio::awaitable<void> wait();
  // Whether a wake is stored (nobody took it yet).
  bool pending() const;

 private:
  std::shared_ptr<webrtc::detail::WaitList> list_ = std::make_shared<webrtc::detail::WaitList>();
  bool pending_ = false;  // under list_->mutex
};

}  // namespace tq::core::async
