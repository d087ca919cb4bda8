#pragma once
// coturn on loopback for the TURN tests: listening and relay address 127.0.0.1 on a free port,
// relay ports above the ephemeral range, long-term credentials for one user, loopback peers
// allowed, no TLS, DTLS or CLI; each test adds its own options.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "rtc/stun/message.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/subprocess.hpp"

namespace tq::test {

inline constexpr const char* kTurnServer = "/usr/bin/turnserver";
inline constexpr const char* kTurnRealm = "quorvane.test";

inline bool coturn_installed() { return std::filesystem::exists(kTurnServer); }

inline constexpr const char* kTurnRestSecret = "rest-secret";

class Coturn {
 public:
  // With `rest`, time-limited credentials signed with kTurnRestSecret stand in place of the
  // one user.
  explicit Coturn(std::vector<std::string> extra = {}, bool rest = false) {
    {
      LoopbackUdp probe;  // a free port; released before coturn binds it
      port_ = probe.local().port();
    }
    std::vector<std::string> argv = {kTurnServer,        "-n",
                                     "--listening-ip",   "127.0.0.1",
                                     "--relay-ip",       "127.0.0.1",
                                     "--listening-port", std::to_string(port_),
                                     "--min-port",       "61000",
                                     "--max-port",       "65000",
                                     "--lt-cred-mech",   "--user",
                                     "alice:secret",     "--realm",
                                     kTurnRealm,         "--allow-loopback-peers",
                                     "--no-tls",         "--no-dtls",
                                     "--no-cli",         "--log-file",
                                     "stdout",           "--simple-log"};
    if (rest) {
      auto user = std::find(argv.begin(), argv.end(), "--user");
      user = argv.erase(user, user + 2);
      argv.insert(user,
                  {"--use-auth-secret", std::string("--static-auth-secret=") + kTurnRestSecret});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    SubprocessOptions opts;
    opts.quiet = true;
    process_ = std::make_unique<Subprocess>(argv, opts);
  }
  bool started() const { return process_->started(); }
  // Waits until coturn answers a Binding request (it listens on TCP by then as well).
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    LoopbackUdp probe;
    auto binding = rtc::stun::Message::request(rtc::stun::Method::kBinding).encode();
    for (auto waited = std::chrono::milliseconds(0); waited < limit;
         waited += std::chrono::milliseconds(100)) {
      probe.send_to(address(), binding);
      if (probe.wait_readable(std::chrono::milliseconds(100)) && probe.receive()) return true;
    }
    return false;
  }
  uint16_t port() const { return port_; }
  int pid() const { return process_->pid(); }
  rtc::SocketAddress address() const { return rtc::SocketAddress::v4({127, 0, 0, 1}, port_); }
  std::string url(const char* transport = nullptr) const {
    std::string u = "turn:127.0.0.1:" + std::to_string(port_);
    if (transport) u += std::string("?transport=") + transport;
    return u;
  }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace tq::test
