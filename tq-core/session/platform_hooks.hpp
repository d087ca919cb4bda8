#pragma once
// The platform operations a host session is given on this machine: captures started on the
// capture environment, whose pointer shows as an arrow exactly when a mouse is present (or
// Mouse Keys, kept on for the session's viewers, stands in for one), and the Mouse Keys
// arrangement for viewers who control the computer.

#include <memory>

#include "tq-core/session/session_shared.hpp"
#include "tq-platform/pointer/mouse_keys_rules.hpp"

namespace tq::core::session {

// The environment with the arrangement's mouse check in place (unchanged without one).
platform::CaptureEnvironment capture_environment_for_sessions(
    platform::CaptureEnvironment env, std::shared_ptr<platform::MouseKeysArrangement> mouse_keys);

PlatformHooks platform_hooks(platform::CaptureEnvironment env,
                             std::shared_ptr<platform::MouseKeysArrangement> mouse_keys);

}  // namespace tq::core::session
