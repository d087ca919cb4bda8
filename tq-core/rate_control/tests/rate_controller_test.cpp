#include <gtest/gtest.h>

#include "tq-core/rate_control/rate_controller.hpp"

namespace tq::core::rate_control {
namespace {
}  // namespace
}  // namespace tq::core::rate_control
