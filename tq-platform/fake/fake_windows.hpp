/*
 * Answers window and process-image queries from members that a test fills in directly, with an
 * optional failure message that takes the place of the window list.
 */
#pragma once
// A scripted window list for tests.

#include <map>

#include "tq-platform/sys/windows.hpp"

namespace tq::platform::fake {

class FakeWindowSource final : public sys::WindowSource {
 public:
  std::vector<sys::WindowProbe> probes;
  std::map<std::uint32_t, std::string> images;
  std::optional<std::string> failure;

  Result<std::vector<sys::WindowProbe>> windows() override {
    // A set failure wins over any probes; image lookups still answer.
    if (failure) return fail(*failure);
    return probes;
  }
  std::optional<std::string> process_image_name(std::uint32_t pid) override {
    auto it = images.find(pid);
    if (it == images.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace tq::platform::fake
