#pragma once
// An Xvfb server of the test's own, on the first free display number.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"

namespace tq::test {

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
