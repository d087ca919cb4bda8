#pragma once
// An Xvfb server of the test's own, on the first free display number.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"

namespace tq::test {

// A running X server and its display (":N"); the display is empty when it did not start.
struct XServer {
  std::unique_ptr<Subprocess> process;
  std::string display;
};

// Starts an X server (`argv[0]` is the program) with "-displayfd" added, so that it picks a
// free display number and reports it once it is ready; waits at most `timeout` for that.
XServer start_x_server(std::vector<std::string> argv,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

class Xvfb {
 public:
  // `screen` as Xvfb's -screen argument, e.g. "1920x1080x24"; `extra` further arguments.
  explicit Xvfb(std::string screen = "1920x1080x24", std::vector<std::string> extra = {});
  bool ok() const { return !display_.empty(); }
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Subprocess> server_;
  std::string display_;
};

}  // namespace tq::test
