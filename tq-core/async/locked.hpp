#pragma once
// A value behind an ordinary blocking mutex (or a reader-writer lock), reached only through a
// guard, so that nobody forgets the lock. Guards are held for copies and stores, never across
// a wait. The asynchronous mutex with try-lock for locks that are held across waits is
// AsyncMutex.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "webrtc/runtime/primitives.hpp"

namespace tq::core::async {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& l) : lock_(l.mutex_), value_(&l.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  template <class... Args>
  explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(*this); }
  T get() {
    std::lock_guard g(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard g(mutex_);
    value_ = std::move(v);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  T read() const {
    std::shared_lock g(mutex_);
    return value_;
  }
  void write(T v) {
    std::unique_lock g(mutex_);
    value_ = std::move(v);
  }
  template <class F>
  auto with_read(F&& f) const {
    std::shared_lock g(mutex_);
    return f(value_);
  }
  template <class F>
  auto with_write(F&& f) {
    std::unique_lock g(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// The asynchronous mutex of the runtime: one holder, waiting tasks suspended, and a try-lock
// that leaves no trace when the lock is taken.
template <class T>
using AsyncMutex = webrtc::primitives::Mutex<T>;

}  // namespace tq::core::async
