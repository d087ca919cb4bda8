#pragma once
// The session's end of its input thread "quorvane-input": a bounded first-in-first-out queue
// of viewer events that the thread injects one at a time, in order, through an InputSink.
//
// Dropping the injector ends the session's input: the thread drops whatever is still queued
// (the session has ended; its input must not reach the desktop any more), releases every key
// and button the viewer still holds, and ends. Nobody joins it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include "tq-base/result.hpp"
#include "tq-platform/input/input_rules.hpp"
#include "tq-platform/sys/input_sink.hpp"
#include "tq-proto/input.hpp"

namespace tq::platform {

struct InjectRequest {
  proto::InputEvent event;
  DesktopRect area;
};

// Whether an event needs the system_keys right beyond keyboard_mouse: special keys, and the
// key presses that are the host's system keys (is_system_key_press). The session checks it
// before it calls inject; the injection itself refuses a system key that only the keys held
// on the host, not the event's modifiers, make one.
bool needs_system_keys(const proto::InputEvent& event);

// At most this many requests wait; more are dropped (a viewer cannot fill the host's memory).
inline constexpr std::size_t kMaxQueuedInput = 4096;

class InputInjector {
 public:
  // Starts the thread over `sink`, which it owns from then on.
  static Result<InputInjector> start(std::unique_ptr<sys::InputSink> sink);

  InputInjector(InputInjector&&) noexcept = default;
  InputInjector& operator=(InputInjector&&) noexcept;
  ~InputInjector();

  // Queues the request without waiting; dropped (and logged) when the thread has stopped or
  // the queue is full.
  void inject(InjectRequest request);
  void inject(proto::InputEvent event, const DesktopRect& area) {
    inject(InjectRequest{std::move(event), area});
  }

  // Drops what is queued and releases everything the viewer holds: for a withdrawn
  // keyboard-and-mouse right.
  void release_held();

  // Ready once the thread has released what was held and ended (for tests).
  std::shared_future<void> finished() const;

  struct Shared;

 private:
  explicit InputInjector(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void close();
  std::shared_ptr<Shared> shared_;
};

// The thread body: injects queued requests until the injector is dropped.
void run_input_loop(std::shared_ptr<InputInjector::Shared> shared,
                    std::unique_ptr<sys::InputSink> sink);

}  // namespace tq::platform
