#pragma once
// The waiting machinery under the primitives: a list of waiting requests, each of which is
// enrolled before its last try, so that a wake-up given between that try and the wait is kept
// and makes the wait complete at once. A wake-up reaches the first enrolled request that has
// not been woken yet; a woken request that goes away without using its wake-up hands it on.
//
// Completions run on the waiting task's own executor, never inside the waker's call, and the
// task's cancellation slot is only touched there, so a wake-up from any thread and a
// cancellation on the task's strand never race.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace webrtc::detail {

using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

struct WaitEntry {
  std::optional<WakeHandler> handler;     // present while the request's task is suspended
  boost::asio::any_io_executor executor;  // where the handler runs
  bool woken = false;
  bool enrolled = false;
};

// A completion taken out under the lock, to be run after it is released.
struct Completion {
  WakeHandler handler;
  boost::asio::any_io_executor executor;
  boost::system::error_code ec;

  void run() && {
    boost::asio::post(executor, [h = std::move(handler), ec = ec]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  }
};

class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  // Guards the list, and the state of the primitive that owns it.
  std::mutex mutex;

  ~WaitList() {
    // Handlers own the frames of the tasks that wait: free them before the entries go.
    std::vector<WakeHandler> orphans;
    for (auto& e : entries_)
      if (e->handler) orphans.push_back(*std::exchange(e->handler, std::nullopt));
    entries_.clear();
  }

  // Under `mutex`. Enrols the request, or re-arms it after a wake-up it has used.
  void enroll(const std::shared_ptr<WaitEntry>& e) {
    e->woken = false;
    if (e->enrolled) return;
    e->enrolled = true;
    entries_.push_back(e);
  }

  bool empty() const { return entries_.empty(); }

  // Under `mutex`. Wakes the first enrolled request not yet woken; false when there is none.
  bool wake_one(std::vector<Completion>& out) {
    for (auto& e : entries_) {
      if (e->woken) continue;
      e->woken = true;
      if (e->handler) out.push_back({*std::exchange(e->handler, std::nullopt), e->executor, {}});
      return true;
    }
    return false;
  }

  // Under `mutex`. Wakes up to `n` requests that are waiting now; returns how many.
  size_t wake(size_t n, std::vector<Completion>& out) {
    size_t woken = 0;
    while (woken < n && wake_one(out)) ++woken;
    return woken;
  }

  // Under `mutex`. Removes the request; an unused wake-up goes to the next one when
  // `pass_on` (a request that gives up), not when the request got what it waited for.
  void withdraw(const std::shared_ptr<WaitEntry>& e, bool pass_on, std::vector<Completion>& out) {
    if (!e->enrolled) return;
    e->enrolled = false;
    entries_.remove(e);
    if (pass_on && e->woken) wake_one(out);
    e->woken = false;
  }

  // Suspends until the entry is woken (at once when it already was) or the task is cancelled
  // (operation_aborted). The entry must be enrolled.
  template <class Token>
  auto async_wait(std::shared_ptr<WaitEntry> e, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this(), e](auto handler) mutable {
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          self->start_wait(std::move(e), WakeHandler(std::move(handler)), std::move(executor));
        },
        token);
  }

 private:
  void start_wait(std::shared_ptr<WaitEntry> e, WakeHandler handler,
                  boost::asio::any_io_executor executor) {
    std::vector<Completion> done;
    {
      std::lock_guard lock(mutex);
      if (e->woken || !e->enrolled) {
        done.push_back({std::move(handler), std::move(executor), {}});
      } else {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          std::weak_ptr<WaitList> weak = weak_from_this();
          std::weak_ptr<WaitEntry> weak_entry = e;
          slot.assign([weak, weak_entry](boost::asio::cancellation_type_t) {
            auto list = weak.lock();
            auto entry = weak_entry.lock();
            if (!list || !entry) return;
            std::vector<Completion> aborted;
            {
              std::lock_guard inner(list->mutex);
              if (entry->handler) {
                aborted.push_back({*std::exchange(entry->handler, std::nullopt), entry->executor,
                                   boost::asio::error::operation_aborted});
              }
            }
            for (auto& c : aborted) std::move(c).run();
          });
        }
        e->handler.emplace(std::move(handler));
        e->executor = std::move(executor);
      }
    }
    for (auto& c : done) std::move(c).run();
  }

  std::list<std::shared_ptr<WaitEntry>> entries_;
};

inline void run_all(std::vector<Completion>& done) {
  for (auto& c : done) std::move(c).run();
  done.clear();
}

}  // namespace webrtc::detail
