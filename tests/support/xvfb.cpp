/*
 * Starts an X server as a child process and learns its display number through a pipe the server
 * writes to. `Xvfb` builds its command line and keeps the resulting process, so the server ends
 * with the object.
 */
#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace tq::test {

XServer start_x_server(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  XServer server;
  int fds[2];
  // Made without close-on-exec, because the server must inherit the write end under the same
  // number.
  if (argv.empty() || ::pipe(fds) != 0) return server;
  argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  SubprocessOptions options;
  options.quiet = true;
  server.process = std::make_unique<Subprocess>(std::move(argv), options);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // A reported "99" and newline become ":99".
  if (!number.empty()) server.display = ":" + number;
  return server;
}

Xvfb::Xvfb(std::string screen, std::vector<std::string> extra) {
  std::vector<std::string> argv{"Xvfb",      "-screen", "0",       std::move(screen),
                                "-nolisten", "tcp",     "-noreset"};
  for (auto& e : extra) argv.push_back(std::move(e));
  auto server = start_x_server(std::move(argv));
  server_ = std::move(server.process);
  display_ = std::move(server.display);
}

}  // namespace tq::test
