/*
 * Both sides decide under the wait list's mutex whether a wake goes to an enrolled waiter or into
 * pending_, so none falls between a waiter's check and its enrolment, and the completions gathered
 * there run only after the lock is released.
 */
#include "tq-core/async/wake.hpp"

#include <boost/system/system_error.hpp>
#include <mutex>
#include <vector>

#include "tq-base/async.hpp"

namespace tq::core::async {

void Wake::notify() {
  std::vector<webrtc::detail::Completion> done;
  {
    std::lock_guard lock(list_->mutex);
    if (!list_->wake_one(done)) pending_ = true;
  }
  webrtc::detail::run_all(done);
}

bool Wake::pending() const {
  std::lock_guard lock(list_->mutex);
  return pending_;
}

boost::asio::awaitable<void> Wake::wait() {
  auto entry = std::make_shared<webrtc::detail::WaitEntry>();
  {
    std::lock_guard lock(list_->mutex);
    if (pending_) {
      // Taking the stored wake clears it, so it lets one wait() through without suspending.
      pending_ = false;
      co_return;
    }
    list_->enroll(entry);
  }
  auto [ec] = co_await list_->async_wait(entry, tq::base::use_tuple);
  std::vector<webrtc::detail::Completion> done;
  {
    std::lock_guard lock(list_->mutex);
    const bool was_woken = entry->woken;
    list_->withdraw(entry, false, done);
    // A wake that reached a cancelled waiter is not lost: the next waiter, or the store.
    if (ec && was_woken && !list_->wake_one(done)) pending_ = true;
  }
  webrtc::detail::run_all(done);
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace tq::core::async
