// Our DTLS transport against Debian's openssl s_server and s_client over loopback UDP, with
// DTLS-SRTP: both sides must agree on the profile and on every byte of the exported keys.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rtc/dtls/dtls_transport.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/hex.hpp"

namespace {

using namespace std::chrono_literals;
using rtc::dtls::Certificate;
using rtc::dtls::DtlsConfig;
using rtc::dtls::DtlsRole;
using rtc::dtls::DtlsState;
using rtc::dtls::DtlsTransport;
using rtc::dtls::SrtpProfile;

constexpr const char* kOpenssl = "/usr/bin/openssl";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A UDP socket on loopback that feeds one DtlsTransport on the real clock.
class UdpLoop {
 public:
  UdpLoop() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  }
  ~UdpLoop() { ::close(fd_); }
  uint16_t port() const { return ntohs(local_.sin_port); }
  void set_peer(uint16_t port) {
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(port);
    have_peer_ = true;
  }

  // Drives `t` until `done` holds or `limit` passes; true when done.
  template <class Done>
  bool run(DtlsTransport& t, Done done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto d = t.poll_transmit()) {
        if (have_peer_) {
          ::sendto(fd_, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
        }
      }
      if (done()) return true;
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
      uint8_t buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
        if (!have_peer_) {
          peer_ = from;
          have_peer_ = true;
        }
        t.handle_receive(std::chrono::steady_clock::now(), {buf, static_cast<size_t>(n)});
        len = sizeof from;
      }
      t.handle_timeout(std::chrono::steady_clock::now());
    }
  }

 private:
  int fd_ = -1;
  sockaddr_in local_{};
  sockaddr_in peer_{};
  bool have_peer_ = false;
};

uint16_t free_udp_port() {
  UdpLoop probe;
  return probe.port();
}

// Starts a child whose stdin is a pipe we keep, so that openssl neither ends at stdin's end
// nor lacks something to send.
struct Child {
  std::unique_ptr<tq::test::Subprocess> process;
  int stdin_fd = -1;
  ~Child() {
    if (stdin_fd >= 0) ::close(stdin_fd);
  }
  void write_line(const std::string& s) {
    std::string line = s + "\n";
    ASSERT_EQ(::write(stdin_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void close_stdin() {
    ::close(stdin_fd);
    stdin_fd = -1;
  }
  // Reads stdout until a line containing `what`; the line, or empty at time-out.
  std::string wait_for(const std::string& what, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = process->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) return {};
      if (line->find(what) != std::string::npos) return *line;
    }
    return {};
  }
};

void spawn(Child& c, std::vector<std::string> argv) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int saved = ::dup(0);
  ::dup2(p[0], 0);  // the child inherits this as its stdin
  c.process = std::make_unique<tq::test::Subprocess>(
      std::move(argv), tq::test::SubprocessOptions{{}, true, false, {}});
  ::dup2(saved, 0);
  ::close(saved);
  ::close(p[0]);
  c.stdin_fd = p[1];
  ASSERT_TRUE(c.process->started());
}

class OpensslPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kOpenssl)) GTEST_SKIP() << "openssl is not installed";
    cert_ = dir_.path() + "/cert.pem";
    key_ = dir_.path() + "/key.pem";
    auto out = tq::test::run_and_capture(
        {kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key_, "-out", cert_, "-days", "1", "-subj", "/CN=openssl-peer"});
    ASSERT_TRUE(out);
    auto peer = Certificate::from_pem(read_file(cert_), read_file(key_));
    ASSERT_TRUE(peer);
    peer_fingerprint_ = peer->fingerprint();
    auto ours = Certificate::generate();
    ASSERT_TRUE(ours);
    ours_.emplace(std::move(*ours));
  }

  DtlsTransport make(DtlsRole role, std::vector<rtc::dtls::Fingerprint> expected) {
    auto t = DtlsTransport::create(DtlsConfig{*ours_, role, std::move(expected)});
    EXPECT_TRUE(t);
    return std::move(*t);
  }

  std::vector<std::string> common_args() const {
    return {"-dtls1_2", "-cert", cert_, "-key", key_, "-use_srtp", "SRTP_AES128_CM_SHA1_80",
            "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};
  }

  // The keying material as openssl prints it: client key, server key, client salt, server salt.
  static std::string expected_material(const rtc::dtls::SrtpKeyingMaterial& k, DtlsRole role) {
    const bool client = role == DtlsRole::kClient;
    std::vector<uint8_t> m;
    auto add = [&](const std::vector<uint8_t>& v) { m.insert(m.end(), v.begin(), v.end()); };
    add(client ? k.local_key : k.remote_key);
    add(client ? k.remote_key : k.local_key);
    add(client ? k.local_salt : k.remote_salt);
    add(client ? k.remote_salt : k.local_salt);
    return tq::base::to_hex(m, tq::base::HexCase::kUpper);
  }

  tq::test::TempDir dir_;
  std::string cert_, key_;
  rtc::dtls::Fingerprint peer_fingerprint_;
  std::optional<Certificate> ours_;
};

TEST_F(OpensslPeer, OurClientAgainstSServer) {
  const uint16_t port = free_udp_port();
  Child server;
  auto args = common_args();
  args.insert(args.begin(), {kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                             "-Verify", "1", "-naccept", "1"});
  spawn(server, args);
  ASSERT_FALSE(server.wait_for("ACCEPT").empty());

  UdpLoop loop;
  loop.set_peer(port);
  auto t = make(DtlsRole::kClient, {peer_fingerprint_});
  t.start(std::chrono::steady_clock::now());
  ASSERT_TRUE(loop.run(t, [&] { return t.state() != DtlsState::kConnecting; })) << t.failure();
  ASSERT_EQ(t.state(), DtlsState::kConnected) << t.failure();
  auto k = t.srtp_keying_material();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->profile, SrtpProfile::kAes128CmSha1_80);
  auto line = server.wait_for("Keying material:");
  EXPECT_NE(line.find(expected_material(*k, DtlsRole::kClient)), std::string::npos) << line;

  // Data both ways: s_server prints what it receives and sends what reaches its stdin.
  const std::string ping = "ping from quorvane\n";
  ASSERT_TRUE(t.send({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}));
  loop.run(t, [] { return true; });
  EXPECT_FALSE(server.wait_for("ping from quorvane").empty());
  server.write_line("pong from openssl");
  std::string got;
  ASSERT_TRUE(loop.run(t, [&] {
    while (auto d = t.poll_received()) got.append(d->begin(), d->end());
    return got.find("pong from openssl") != std::string::npos;
  }));

  // Our close_notify ends the peer's connection.
  t.close();
  loop.run(t, [] { return true; });
  EXPECT_FALSE(server.wait_for("CONNECTION CLOSED").empty());
}

TEST_F(OpensslPeer, OurServerAgainstSClientWhichClosesFirst) {
  UdpLoop loop;
  auto t = make(DtlsRole::kServer, {peer_fingerprint_});
  t.start(std::chrono::steady_clock::now());
  Child client;
  auto args = common_args();
  args.insert(args.begin(), {kOpenssl, "s_client", "-connect",
                             "127.0.0.1:" + std::to_string(loop.port())});
  spawn(client, args);
  ASSERT_TRUE(loop.run(t, [&] { return t.state() != DtlsState::kConnecting && t.state() != DtlsState::kNew; }))
      << t.failure();
  ASSERT_EQ(t.state(), DtlsState::kConnected) << t.failure();
  auto k = t.srtp_keying_material();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->profile, SrtpProfile::kAes128CmSha1_80);
  auto line = client.wait_for("Keying material:");
  EXPECT_NE(line.find(expected_material(*k, DtlsRole::kServer)), std::string::npos) << line;

  client.write_line("hello from openssl");
  std::string got;
  ASSERT_TRUE(loop.run(t, [&] {
    while (auto d = t.poll_received()) got.append(d->begin(), d->end());
    return got.find("hello from openssl") != std::string::npos;
  }));
  // s_client sends close_notify when its input ends.
  client.close_stdin();
  ASSERT_TRUE(loop.run(t, [&] { return t.state() == DtlsState::kClosed; }));
}

TEST_F(OpensslPeer, AWrongFingerprintFailsTheHandshake) {
  const uint16_t port = free_udp_port();
  Child server;
  auto args = common_args();
  args.insert(args.begin(), {kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                             "-naccept", "1"});
  spawn(server, args);
  ASSERT_FALSE(server.wait_for("ACCEPT").empty());
  auto other = Certificate::generate();
  ASSERT_TRUE(other);
  UdpLoop loop;
  loop.set_peer(port);
  auto t = make(DtlsRole::kClient, {other->fingerprint()});
  t.start(std::chrono::steady_clock::now());
  ASSERT_TRUE(loop.run(t, [&] { return t.state() != DtlsState::kConnecting; }));
  EXPECT_EQ(t.state(), DtlsState::kFailed);
  EXPECT_EQ(t.failure(), "the peer certificate does not match the remote fingerprint");
  EXPECT_TRUE(t.remote_certificates().empty());
}

}  // namespace
