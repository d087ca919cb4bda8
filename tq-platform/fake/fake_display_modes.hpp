#pragma once
// In-memory display modes: each display lists its modes, runs a current one on top of a stored
// own one, and can be told to refuse tests, changes and put-backs.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tq-platform/sys/display_mode_backend.hpp"

namespace tq::platform::fake {

struct FakeDisplay {
  std::vector<sys::DisplayModeInfo> modes;
  std::optional<sys::DisplayModeInfo> current;  // none: cannot be read
  std::optional<sys::DisplayModeInfo> stored;   // none: cannot be read
  std::int32_t test_result = 0;
  std::int32_t change_result = 0;
  std::int32_t put_back_result = 0;
  int changes = 0;
  int put_backs = 0;
};

class FakeDisplayModes final : public sys::DisplayModeBackend {
 public:
  // A display with its own mode current and stored, and the given modes at 32 bits a pixel.
  void add(const std::string& device, sys::DisplayModeInfo own,
           std::vector<sys::DisplayModeInfo> modes) {
    std::lock_guard lock(mutex_);
    own.bits_per_pixel = 32;
    for (auto& m : modes)
      if (m.bits_per_pixel == 0) m.bits_per_pixel = 32;
    displays_[device] = FakeDisplay{std::move(modes), own, own};
  }
  template <class F>
  void with(const std::string& device, F f) {
    std::lock_guard lock(mutex_);
    f(displays_.at(device));
  }
  FakeDisplay get(const std::string& device) {
    std::lock_guard lock(mutex_);
    return displays_.at(device);
  }
  std::vector<std::string> left;  // reported by left_changed()

  std::optional<sys::DisplayModeInfo> current_mode(const std::string& d) override {
    std::lock_guard lock(mutex_);
    auto it = displays_.find(d);
    return it == displays_.end() ? std::nullopt : it->second.current;
  }
  std::optional<sys::DisplayModeInfo> stored_mode(const std::string& d) override {
    std::lock_guard lock(mutex_);
    auto it = displays_.find(d);
    return it == displays_.end() ? std::nullopt : it->second.stored;
  }
  std::optional<sys::DisplayModeInfo> mode_at(const std::string& d, std::uint32_t i) override {
    std::lock_guard lock(mutex_);
    auto it = displays_.find(d);
    if (it == displays_.end() || i >= it->second.modes.size()) return std::nullopt;
    return it->second.modes[i];
  }
  std::int32_t test_mode(const std::string& d, const sys::DisplayModeInfo&) override {
    std::lock_guard lock(mutex_);
    return displays_.at(d).test_result;
  }
  std::int32_t change_mode(const std::string& d, const sys::DisplayModeInfo& mode) override {
    std::lock_guard lock(mutex_);
    auto& disp = displays_.at(d);
    ++disp.changes;
    if (disp.change_result == 0) disp.current = mode;
    return disp.change_result;
  }
  std::int32_t put_back_stored(const std::string& d) override {
    std::lock_guard lock(mutex_);
    auto& disp = displays_.at(d);
    ++disp.put_backs;
    if (disp.put_back_result == 0 && disp.stored) disp.current = disp.stored;
    return disp.put_back_result;
  }
  std::vector<std::string> left_changed() override { return left; }

 private:
  std::mutex mutex_;
  std::map<std::string, FakeDisplay> displays_;
};

}  // namespace tq::platform::fake
