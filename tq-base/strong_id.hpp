#pragma once
// A value with a type of its own, so that an SSRC cannot be passed where a channel id is meant.

#include <compare>
#include <cstddef>
#include <functional>

namespace tq::base {

template <class Tag, class Rep>
class StrongId {
 public:
  using rep_type = Rep;
  constexpr StrongId() = default;
  constexpr explicit StrongId(Rep v) : v_(v) {}
  constexpr Rep value() const { return v_; }
  constexpr auto operator<=>(const StrongId&) const = default;

 private:
  Rep v_{};
};

}  // namespace tq::base

template <class Tag, class Rep>
struct std::hash<tq::base::StrongId<Tag, Rep>> {
  size_t operator()(const tq::base::StrongId<Tag, Rep>& id) const noexcept {
    return std::hash<Rep>{}(id.value());
  }
};
