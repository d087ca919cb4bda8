/*
 * Packs the capture start and the viewer notifications into function objects for a session. Each
 * lambda that needs the Mouse Keys arrangement holds a shared reference, which keeps it alive as
 * long as the hook.
 */
#include "tq-core/session/platform_hooks.hpp"

namespace tq::core::session {

platform::CaptureEnvironment capture_environment_for_sessions(
    platform::CaptureEnvironment env, std::shared_ptr<platform::MouseKeysArrangement> mouse_keys) {
  if (mouse_keys)
    env.mouse_present = [mouse_keys] { return mouse_keys->mouse_present_for_cursor(); };
  return env;
}

PlatformHooks platform_hooks(platform::CaptureEnvironment env,
                             std::shared_ptr<platform::MouseKeysArrangement> mouse_keys) {
  PlatformHooks hooks;
  // The environment is prepared once and reused by each start. mouse_keys is copied here, not
  // moved, because the viewer hooks below still need it.
  hooks.start_capture = [env = capture_environment_for_sessions(std::move(env), mouse_keys)](
                            platform::CaptureSource source, platform::CaptureSettings settings,
                            platform::FrameSink sink) -> Result<std::shared_ptr<SessionCapture>> {
    auto started = platform::start_capture(source, settings, std::move(sink), env);
    if (!started) return Unexpected(started.error());
    return session_capture(std::move(*started));
  };
  // Without an arrangement both viewer hooks keep their initial value.
  if (mouse_keys) {
    hooks.mouse_keys_viewer_started = [mouse_keys](const std::string& viewer) {
      mouse_keys->viewer_started(viewer);
    };
    hooks.mouse_keys_viewer_stopped = [mouse_keys](const std::string& viewer) {
      mouse_keys->viewer_stopped(viewer);
    };
  }
  return hooks;
}

}  // namespace tq::core::session
