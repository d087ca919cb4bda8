/*
 * Spreads tasks round-robin over io_contexts, one thread each. The first spawn fixes the slot
 * count; each spawn then takes the next index and starts that slot's thread if needed, blocking
 * until the thread hands back its io_context through a promise. The task goes to that context, or
 * to the caller's executor when the slot has none.
 */
#include "webrtc/runtime/reactor_pool.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstring>
#include <future>

#include "tq-base/log.hpp"

namespace webrtc {

namespace asio = boost::asio;

namespace {

auto log() { return tq::base::logger("webrtc::runtime"); }

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Linux keeps 15 characters; "webrtc-rx1023" fits.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

ReactorPool::ThreadStarter ReactorPool::default_thread_starter() {
  return [](const std::string& name, std::function<void()> body) -> tq::Result<void> {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kReactorStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{name, std::move(body)};
    pthread_t thread;
    int err = pthread_create(&thread, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
      // No thread took ownership, so the start record is freed here rather than in thread_main.
      delete start;
      return tq::fail(std::strerror(err));
    }
    return {};
  };
}

ReactorPool::ReactorPool(ThreadStarter starter) : starter_(std::move(starter)) {}

ReactorPool& ReactorPool::global() {
  static ReactorPool* pool = new ReactorPool();  // outlives every reactor thread
  return *pool;
}

void ReactorPool::start_reactor_thread(size_t index, Slot& slot) {
  // A rendezvous for the new thread's io_context, or for its failure to make one.
  auto handoff = std::make_shared<std::promise<asio::io_context*>>();
  auto received = handoff->get_future();
  auto body = [handoff]() mutable {
    asio::io_context* io = nullptr;
    try {
      io = new asio::io_context(1);
    } catch (const std::exception& e) {
      log()->error("failed to build reactor pool runtime: {}", e.what());
      handoff->set_value(nullptr);
      return;
    }
    // Keeps run() from returning while the context has no tasks, as is the case before the first
    // one arrives.
    auto work = asio::make_work_guard(*io);
    handoff->set_value(io);
    handoff.reset();
    io->run();
  };
  auto started = starter_("webrtc-rx" + std::to_string(index), std::move(body));
  if (!started) {
    log()->error("failed to spawn reactor pool thread: {}", started.error().display());
    // Must return before get(): nothing would fulfil the promise, which the local handoff keeps
    // alive, so the wait would never end.
    return;
  }
  slot.io = received.get();
}

TaskHandle ReactorPool::spawn(size_t requested, asio::any_io_executor caller, Task<void> task) {
  std::call_once(made_, [&] {
    size_t n = requested == 0 ? 1 : std::min(requested, kMaxReactorSlots);
    slots_ = std::make_unique<Slot[]>(n);
    size_.store(n);
  });
  size_t n = size_.load();
  uint64_t i = next_.fetch_add(1);
  // With 4 slots, counts 0 to 5 pick slots 0, 1, 2, 3, 0, 1.
  size_t index = static_cast<size_t>(i % n);
  Slot& slot = slots_[index];
  // Concurrent callers wait here until the start has finished, so slot.io can be read without a
  // lock. A failed start also returns normally, so it is not retried.
  std::call_once(slot.started, [&] { start_reactor_thread(index, slot); });
  if (slot.io) return spawn_task(slot.io->get_executor(), std::move(task), "reactor task");
  return spawn_task(std::move(caller), std::move(task), "webrtc task");
}

}  // namespace webrtc
