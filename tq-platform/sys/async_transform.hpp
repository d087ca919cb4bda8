#pragma once
// An asynchronous encoder transform: it announces through events when it wants input and
// when it has output, and frames go in only against a pending input request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tq-base/result.hpp"

namespace tq::platform::sys {

struct TransformEvent {
  enum Type : std::uint8_t { kNeedInput, kHaveOutput, kOther } type = kOther;
  std::optional<std::string> failed_status;  // the event reports a failure
};

struct TransformSample {
  std::vector<std::uint8_t> data;
  bool clean_point = false;
  bool single_buffer = true;
  std::uint32_t max_length = 0;  // the output buffer's maximum length
};

class AsyncTransform {
 public:
  virtual ~AsyncTransform() = default;
  // The next queued event without waiting; none when nothing is queued.
  virtual Result<std::optional<TransformEvent>> next_event() = 0;
  virtual Result<void> process_input(std::span<const std::uint8_t> nv12,
                                     std::chrono::nanoseconds timestamp,
                                     std::chrono::nanoseconds duration, bool keyframe) = 0;
  // One announced output; none when the transform has nothing after all.
  virtual Result<std::optional<TransformSample>> process_output() = 0;
};

}  // namespace tq::platform::sys
