/*
 * Builds the capture environment from an X11 capture backend, the x264 transforms and a
 * software-only switch; a backend that cannot open ends the call with its error.
 */
#include <cstdlib>

#include "tq-platform/capture/capture.hpp"
#include "tq-platform/x11/x11_capture.hpp"
#include "tq-platform/x264/x264_encoder.hpp"

namespace tq::platform {

Result<CaptureEnvironment> system_capture_environment() {
  const char* display = std::getenv("DISPLAY");
  // getenv gives null when DISPLAY is unset, so null is replaced here.
  auto backend = x11::X11CaptureBackend::open(display ? display : "");
  if (!backend) return Unexpected(backend.error());
  CaptureEnvironment env;
  env.backend = *backend;
  env.transforms = std::make_shared<x264::X264Transforms>();
  // Present with any value, the empty one included.
  env.software_only = std::getenv("QUORVANE_SOFTWARE_ENCODER") != nullptr;
  return env;
}

}  // namespace tq::platform
