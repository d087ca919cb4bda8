#include "tq-core/rate_control/rate_controller.hpp"

#include <gtest/gtest.h>

namespace tq::core::rate_control {
namespace {}  // namespace
}  // namespace tq::core::rate_control
