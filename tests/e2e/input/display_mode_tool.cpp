// Drives the display-mode service of this process over the X server in DISPLAY, for the
// crash test: "switch <viewer> <display> <width> <height> <dpr>" switches and then dies without
// putting anything back; "after-crash" puts back what an earlier run left changed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tq-platform/x11/x11_display_mode.hpp"

int main(int argc, char** argv) {
  using namespace tq::platform;
  auto service = x11::open_x11_display_mode_service(nullptr);
  if (!service) {
    std::printf("error %s\n", service.error().display().c_str());
    return 2;
  }
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "switch" && argc == 7) {
    const auto outcome = (*service)->switch_display_mode_for_viewer(
        argv[2], static_cast<std::uint32_t>(std::atoi(argv[3])),
        ViewerArea{static_cast<std::uint32_t>(std::atoi(argv[4])),
                   static_cast<std::uint32_t>(std::atoi(argv[5])), std::atof(argv[6])});
    const auto* s = std::get_if<adapt::Switched>(&outcome);
    std::printf("%s\n", s ? "switched" : refusal_text(outcome).value_or("other").c_str());
    std::fflush(stdout);
    std::abort();  // a crash: nothing is put back
  }
  if (cmd == "after-crash") {
    std::printf("pending %zu\n", (*service)->pending().size());
    (*service)->put_back_after_crash();
    std::printf("left %zu\n", (*service)->pending().size());
    return 0;
  }
  return 1;
}
