/*
 * Hands viewer input from the calling side to one detached thread through a mutex-guarded state
 * block that both own by shared pointer. Callers append to the queue or set a flag, then signal
 * the condition variable; the loop takes one piece of work at a time and gives up the mutex while
 * injecting it. A close outranks a release, and a release outranks queued events. The thread
 * announces its end by a flag and a future after the sink is destroyed.
 */
#include "tq-platform/input/input_injector.hpp"

#include <pthread.h>

#include <thread>

#include "tq-base/log.hpp"
#include "tq-platform/sys/scheduling.hpp"

namespace tq::platform {
namespace {

// How long input pauses before the sink tidies up (puts remapped keys back).
constexpr auto kIdlePause = std::chrono::milliseconds(500);

}  // namespace

struct InputInjector::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<InjectRequest> queue;
  bool release_requested = false;
  bool closed = false;   // the injector is gone
  bool stopped = false;  // the thread has ended
  std::uint64_t dropped_full = 0;
  std::promise<void> done;
  // Members are initialised in declaration order, so `done` has to stay above this line.
  std::shared_future<void> finished = done.get_future().share();
};

// Key-ups are answered false, so letting go of a key does not take the extra right.
bool needs_system_keys(const proto::InputEvent& event) {
  if (std::holds_alternative<proto::input::SpecialKey>(event)) return true;
  const auto* down = std::get_if<proto::input::KeyDown>(&event);
  if (!down) return false;
  const auto& m = down->modifiers;
  return is_system_key_press(down->code, m.ctrl, m.alt, m.meta);
}

Result<InputInjector> InputInjector::start(std::unique_ptr<sys::InputSink> sink) {
  auto shared = std::make_shared<Shared>();
  try {
    std::thread t(run_input_loop, shared, std::move(sink));
    // The thread holds its own reference to the shared state, so it can outlive the injector.
    t.detach();
  } catch (const std::system_error& e) {
    const std::string text = std::string("Failed to start the input thread: ") + e.what();
    base::logger("tq_platform::x11::input")->warn("Input injection unavailable: {}", text);
    return fail(text);
  }
  return InputInjector(std::move(shared));
}

InputInjector& InputInjector::operator=(InputInjector&& other) noexcept {
  if (this != &other) {
    // The old thread must be told to end before its state is replaced, or it would wait on with
    // nobody left to close it.
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

InputInjector::~InputInjector() { close(); }

// Does nothing on a moved-from injector. Setting the flag under the mutex keeps the thread from
// missing it between testing its condition and going to sleep.
void InputInjector::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->wake.notify_one();
  shared_.reset();
}

void InputInjector::inject(InjectRequest request) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopped) {
    lock.unlock();
    base::logger("tq_platform")->warn("The input thread has stopped; input dropped");
    return;
  }
  if (shared_->queue.size() >= kMaxQueuedInput) {
    // One line for the first drop and every 1000th after, not one per event.
    if (shared_->dropped_full++ % 1000 == 0) {
      lock.unlock();
      base::logger("tq_platform")->warn("The input queue is full; input dropped");
    }
    return;
  }
  shared_->queue.push_back(std::move(request));
  lock.unlock();
  shared_->wake.notify_one();
}

void InputInjector::release_held() {
  {
    std::lock_guard lock(shared_->mutex);
    // An event the thread has already taken is injected first, and the release then lifts what it
    // pressed. Events queued after this call run after the release.
    shared_->queue.clear();
    shared_->release_requested = true;
  }
  shared_->wake.notify_one();
}

std::shared_future<void> InputInjector::finished() const { return shared_->finished; }

void run_input_loop(std::shared_ptr<InputInjector::Shared> shared,
                    std::unique_ptr<sys::InputSink> sink) {
  pthread_setname_np(pthread_self(), "quorvane-input");
  // Input that waits behind other work feels like lag on the viewer's side.
  raise_thread_priority("input");
  {
    // Refers to the sink and sends through it when destroyed, so this scope must close before
    // `sink.reset()`.
    InputInjection injection(*sink);
    std::unique_lock lock(shared->mutex);
    for (;;) {
      auto ready = [&] {
        return shared->closed || shared->release_requested || !shared->queue.empty();
      };
      if (sink->wants_idle()) {
        if (!shared->wake.wait_for(lock, kIdlePause, ready)) {
          lock.unlock();
          sink->idle();
          lock.lock();
          continue;
        }
      } else {
        shared->wake.wait(lock, ready);
      }
      if (shared->closed) {
        shared->queue.clear();
        break;
      }
      if (shared->release_requested) {
        shared->release_requested = false;
        lock.unlock();
        injection.release_all();
        lock.lock();
        continue;
      }
      InjectRequest request = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      injection.handle(request.event, request.area);
      lock.lock();
    }
    lock.unlock();
    // ~InputInjection releases whatever is still held.
  }
  sink.reset();
  {
    std::lock_guard lock(shared->mutex);
    shared->stopped = true;
  }
  shared->done.set_value();
}

}  // namespace tq::platform
