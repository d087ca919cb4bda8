// Names of the record enumerations.

#include "tq-proto/records.hpp"

namespace tq::proto {

// Turns the record enumerations into their wire names by using the enumerator's number as a table
// index, so each table must follow its enum's declaration order, and the argument must be a
// declared enumerator because the index is not checked.
std::string_view quality_preset_name(QualityPreset::Kind kind) {
  static constexpr std::string_view kNames[] = {"speed", "balanced", "quality", "custom"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view capture_layout_name(CaptureLayout layout) {
  static constexpr std::string_view kNames[] = {"single_display", "all_displays_split",
                                                "active_window"};
  return kNames[static_cast<size_t>(layout)];
}

std::string_view rate_reason_name(RateReason reason) {
  static constexpr std::string_view kNames[] = {
      "start", "preset", "loss", "delay", "receiver_estimate", "recovery"};
  return kNames[static_cast<size_t>(reason)];
}

}  // namespace tq::proto
