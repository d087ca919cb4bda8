#pragma once
// The reactor pool: up to 1024 threads, each running an io_context of its own, on which
// Runtime::spawn places tasks in turn. A slot's thread starts with its first task; a slot
// whose thread or io_context could not be made sends its tasks to the caller's runtime for
// good. Threads are never joined: they live until the process ends.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

inline constexpr size_t kMaxReactorSlots = 1024;
inline constexpr size_t kReactorStackSize = 2 * 1024 * 1024;

class ReactorPool {
 public:
  // Starts a detached thread named `name` running `body`; the system's error text on failure.
  using ThreadStarter =
      std::function<tq::Result<void>(const std::string& name, std::function<void()> body)>;

  explicit ReactorPool(ThreadStarter starter = default_thread_starter());
  ReactorPool(const ReactorPool&) = delete;
  ReactorPool& operator=(const ReactorPool&) = delete;

  // The process's pool, which Runtime::spawn uses.
  static ReactorPool& global();
  // A thread with a 2 MiB stack, named as given.
  static ThreadStarter default_thread_starter();

  // Made on the first call with `requested` slots (0: one; at most 1024); later sizes are
  // ignored. `caller`: the calling task's executor, used where a slot failed.
  TaskHandle spawn(size_t requested, boost::asio::any_io_executor caller, Task<void> task);

  // Slots, 0 before the first spawn.
  size_t size() const { return size_.load(); }

 private:
  struct Slot {
    std::once_flag started;
    boost::asio::io_context* io = nullptr;  // null after a failed start
  };
  void start_reactor_thread(size_t index, Slot& slot);

  ThreadStarter starter_;
  std::once_flag made_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<size_t> size_{0};
  std::atomic<uint64_t> next_{0};
};

}  // namespace webrtc
