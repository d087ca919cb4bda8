#pragma once
// A recording InputSink: keeps every batch as sent, answers a fixed virtual screen, and can
// be told to inject fewer records than given or to refuse the lock.

#include <mutex>
#include <optional>
#include <vector>

#include "tq-platform/sys/input_sink.hpp"

namespace tq::platform::fake {

class RecordingInputSink : public sys::InputSink {
 public:
  sys::VirtualScreen screen{0, 0, 1920, 1080};
  std::optional<std::size_t> inject_at_most;  // a short count, as a blocked injection gives
  bool lock_fails = false;

  sys::VirtualScreen virtual_screen() override { return screen; }
  // A fixed stand-in for the platform's scan codes: the virtual key plus 0x100.
  std::uint16_t scan_code(std::uint16_t vk) override {
    return static_cast<std::uint16_t>(vk + 0x100);
  }
  std::size_t send(std::span<const sys::InputRecord> batch) override {
    std::lock_guard lock(mutex_);
    batches_.emplace_back(batch.begin(), batch.end());
    return inject_at_most ? std::min(*inject_at_most, batch.size()) : batch.size();
  }
  Result<void> secure_attention() override {
    std::lock_guard lock(mutex_);
    ++secure_attentions_;
    return {};
  }
  Result<void> lock_workstation() override {
    std::lock_guard lock(mutex_);
    ++locks_;
    if (lock_fails) return fail("no screen locker (2)");
    return {};
  }

  std::vector<std::vector<sys::InputRecord>> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  int secure_attentions() const {
    std::lock_guard lock(mutex_);
    return secure_attentions_;
  }
  int locks() const {
    std::lock_guard lock(mutex_);
    return locks_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    batches_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<sys::InputRecord>> batches_;
  int secure_attentions_ = 0;
  int locks_ = 0;
};

}  // namespace tq::platform::fake
