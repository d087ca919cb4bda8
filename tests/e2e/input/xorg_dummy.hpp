#pragma once
// An Xorg server of the test's own with the dummy video driver, whose RandR output (DUMMY0)
// can change modes, unlike Xvfb's. Needs root (the test machine runs as root); `ok()` is false
// when the server or its driver is missing.

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/xvfb.hpp"

namespace tq::test {

class XorgDummy {
 public:
  XorgDummy() {
    if (::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0) return;
    const std::string conf = dir_.path() + "/xorg.conf";
    std::ofstream(conf) << kConfig;
    auto server =
        start_x_server({"Xorg", "-config", conf, "-noreset", "-nolisten", "tcp", "-logfile",
                        dir_.path() + "/xorg.log", "-novtswitch", "-sharevts"},
                       std::chrono::seconds(20));
    server_ = std::move(server.process);
    display_ = std::move(server.display);
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  static constexpr const char* kConfig = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1600x900" 108.00 1600 1624 1704 1800 900 901 904 1000 +hsync +vsync
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080" "1600x900" "1280x720"
    Virtual 1920 1080
  EndSubSection
EndSection
)";
  TempDir dir_;
  std::unique_ptr<Subprocess> server_;
  std::string display_;
};

}  // namespace tq::test
