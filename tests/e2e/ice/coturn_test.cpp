// The STUN codec against coturn, a real STUN and TURN server: a Binding, then the long-term
// credential exchange a TURN client makes (401 with REALM and NONCE, signed Allocate, Refresh
// to zero), with MESSAGE-INTEGRITY and FINGERPRINT checked on every answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "rtc/stun/message.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::stun {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTurnServer = "/usr/bin/turnserver";

class UdpClient {
 public:
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    local = SocketAddress::v4({127, 0, 0, 1}, ntohs(sa.sin_port));
  }
  ~UdpClient() { ::close(fd_); }

  // Sends the request and waits for the answer with its transaction id (resending each 200 ms).
  std::optional<Message> transact(const std::vector<uint8_t>& bytes, uint16_t port,
                                  std::chrono::milliseconds limit = 2s) {
    auto id = Message::decode(bytes)->transaction_id();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (auto waited = 0ms; waited < limit; waited += 200ms) {
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd pfd{fd_, POLLIN, 0};
      while (::poll(&pfd, 1, 200) > 0) {
        uint8_t buf[2048];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        auto m = Message::decode({buf, static_cast<size_t>(n)});
        if (m && m->transaction_id() == id) return std::move(*m);
      }
    }
    return std::nullopt;
  }

  SocketAddress local;

 private:
  int fd_ = -1;
};

uint16_t free_udp_port() {
  UdpClient probe;
  return probe.local.port();  // released when probe goes; a tiny race we accept in a test
}

TEST(AgainstCoturn, BindingAndLongTermCredentials) {
  if (!std::filesystem::exists(kTurnServer))
    GTEST_SKIP() << "coturn is not installed (scripts/setup installs it)";
  uint16_t port = free_udp_port();
  tq::test::SubprocessOptions opts;
  opts.quiet = true;
  // No TCP listener, and relay ports above the kernel's ephemeral range, so that nothing of
  // coturn's meets the port picked for it.
  tq::test::Subprocess server(
      {kTurnServer,      "-n",         "--listening-ip",   "127.0.0.1",
       "--relay-ip",     "127.0.0.1",  "--listening-port", std::to_string(port),
       "--min-port",     "61000",      "--max-port",       "65000",
       "--lt-cred-mech", "--user",     "alice:secret",     "--realm",
       "quorvane.test",  "--no-tls",   "--no-dtls",        "--no-tcp",
       "--no-cli",       "--log-file", "stdout",           "--simple-log"},
      opts);
  ASSERT_TRUE(server.started());
  UdpClient client;

  Message binding = Message::request(Method::kBinding);
  auto answer = client.transact(binding.encode(), port, 10s);  // also waits for start-up
  ASSERT_TRUE(answer) << "coturn did not answer a Binding request";
  EXPECT_EQ(answer->cls(), Class::kSuccess);
  EXPECT_EQ(answer->get_xor_address(attr::kXorMappedAddress).value(), client.local);
  EXPECT_TRUE(answer->check_fingerprint());

  // Anonymous Allocate: refused with the realm and a nonce.
  Message allocate = Message::request(Method::kAllocate);
  allocate.add_u32(attr::kRequestedTransport, 17u << 24);
  answer = client.transact(allocate.encode(), port);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type_name(), "Allocate error response");
  EXPECT_EQ(answer->get_error_code()->code, 401);
  auto realm = answer->get_string(attr::kRealm).value();
  auto nonce = answer->get_string(attr::kNonce).value();
  EXPECT_EQ(realm, "quorvane.test");

  auto key = long_term_key("alice", realm, "secret");
  Message signed_allocate = Message::request(Method::kAllocate);
  signed_allocate.add_u32(attr::kRequestedTransport, 17u << 24);
  signed_allocate.add_string(attr::kUsername, "alice");
  signed_allocate.add_string(attr::kRealm, realm);
  signed_allocate.add_string(attr::kNonce, nonce);
  answer = client.transact(signed_allocate.encode(key), port);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->cls(), Class::kSuccess)
      << answer->type_name() << " " << answer->get_error_code().value_or(ErrorCode{}).reason;
  EXPECT_TRUE(answer->check_integrity(key));
  EXPECT_FALSE(answer->check_integrity(long_term_key("alice", realm, "wrong")));
  EXPECT_TRUE(answer->check_fingerprint());
  auto relayed = answer->get_xor_address(attr::kXorRelayedAddress);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->ip_string(), "127.0.0.1");
  EXPECT_GT(answer->get_u32(attr::kLifetime).value(), 0u);
  EXPECT_EQ(answer->get_xor_address(attr::kXorMappedAddress).value(), client.local);

  // A wrong password is refused.
  Message forged = Message::request(Method::kRefresh);
  forged.add_u32(attr::kLifetime, 600);
  forged.add_string(attr::kUsername, "alice");
  forged.add_string(attr::kRealm, realm);
  forged.add_string(attr::kNonce, nonce);
  answer = client.transact(forged.encode(long_term_key("alice", realm, "wrong")), port);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->cls(), Class::kError);

  // Release: Refresh with LIFETIME 0.
  Message release = Message::request(Method::kRefresh);
  release.add_u32(attr::kLifetime, 0);
  release.add_string(attr::kUsername, "alice");
  release.add_string(attr::kRealm, realm);
  release.add_string(attr::kNonce, nonce);
  answer = client.transact(release.encode(key), port);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type_name(), "Refresh success response");
  EXPECT_TRUE(answer->check_integrity(key));
}

}  // namespace
}  // namespace rtc::stun
