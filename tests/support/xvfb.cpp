#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace tq::test {

Xvfb::Xvfb(std::string screen, std::vector<std::string> extra) {
  // -displayfd lets Xvfb choose a free display number and tell us once it is ready.
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                std::move(screen), "-nolisten", "tcp", "-noreset"};
  for (auto& e : extra) argv.push_back(std::move(e));
  SubprocessOptions options;
  options.quiet = true;
  server_ = std::make_unique<Subprocess>(std::move(argv), options);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 15000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

}  // namespace tq::test
