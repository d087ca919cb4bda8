// Our DTLS transport against Debian's openssl s_server and s_client over loopback UDP, with
// DTLS-SRTP: both sides must agree on the profile and on every byte of the exported keys.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rtc/dtls/dtls_transport.hpp"
#include "tests/e2e/dtls/udp_loop.hpp"
#include "tq-base/hex.hpp"

namespace {

using namespace std::chrono_literals;
using rtc::dtls::Certificate;
using rtc::dtls::DtlsConfig;
using rtc::dtls::DtlsRole;
using rtc::dtls::DtlsState;
using rtc::dtls::DtlsTransport;
using rtc::dtls::SrtpProfile;
using namespace rtc::e2e;

// Tests one DtlsTransport against an openssl command-line child, in both roles, with a lost flight
// and with a wrong fingerprint. The fixture makes a PEM pair for openssl, whose fingerprint our
// side expects, and a certificate of our own. A test builds its transport with make, starts it,
// and calls run with one stop condition after another; the child's stdout shows the peer's view
// and its stdin is what the peer sends. A server child must report ACCEPT before our client
// starts, whereas our own server is started before s_client.
constexpr const char* kOpenssl = "/usr/bin/openssl";

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Drives one DTLS transport on the loop.
template <class Done>
bool run(UdpLoop& loop, DtlsTransport& t, Done done, std::chrono::milliseconds limit = 10s) {
  return loop.run([&] { return t.poll_transmit(); },
                  [&](rtc::Instant now, std::span<const uint8_t> d) { t.handle_receive(now, d); },
                  [&](rtc::Instant now) { t.handle_timeout(now); }, done, limit);
}

class OpensslPeer : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so the tests can rely on the
  // members being filled.
  void SetUp() override {
    if (!std::filesystem::exists(kOpenssl)) GTEST_SKIP() << "openssl is not installed";
    cert_ = dir_.path() + "/cert.pem";
    key_ = dir_.path() + "/key.pem";
    // The key is written without a passphrase (-nodes), so both the child and from_pem can read it
    // unattended.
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

  // Needs ours_ from SetUp. The expected fingerprints are a parameter so that a test can name a
  // certificate the peer does not hold.
  DtlsTransport make(DtlsRole role, std::vector<rtc::dtls::Fingerprint> expected) {
    auto t = DtlsTransport::create(DtlsConfig{*ours_, role, std::move(expected)});
    EXPECT_TRUE(t);
    return std::move(*t);
  }

  // The export length of 60 is two 16-byte keys and two 14-byte salts, the sizes of this SRTP
  // profile; expected_material builds the same 60 bytes.
  std::vector<std::string> common_args() const {
    return {"-dtls1_2",
            "-cert",
            cert_,
            "-key",
            key_,
            "-use_srtp",
            "SRTP_AES128_CM_SHA1_80",
            "-keymatexport",
            "EXTRACTOR-dtls_srtp",
            "-keymatexportlen",
            "60"};
  }

  // s_server on `port` with `extra` options before the common ones.
  std::vector<std::string> server_args(uint16_t port, std::vector<std::string> extra) const {
    // The subcommand has to come before its options.
    std::vector<std::string> args{kOpenssl, "s_server", "-accept",
                                  "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto common = common_args();
    args.insert(args.end(), common.begin(), common.end());
    return args;
  }

  // The keying material as openssl prints it: client key, server key, client salt, server salt.
  static std::string expected_material(const rtc::dtls::SrtpKeyingMaterial& k, DtlsRole role) {
    // Local and remote are swapped when we are the server: the order is then remote key, local
    // key, remote salt, local salt.
    const bool client = role == DtlsRole::kClient;
    std::vector<uint8_t> m;
    auto add = [&](const std::vector<uint8_t>& v) { m.insert(m.end(), v.begin(), v.end()); };
    add(client ? k.local_key : k.remote_key);
    add(client ? k.remote_key : k.local_key);
    add(client ? k.local_salt : k.remote_salt);
    add(client ? k.remote_salt : k.local_salt);
    // openssl prints upper-case digits, and the tests search its line as plain text.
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
  // -Verify makes the server ask for our certificate, and -naccept 1 ends it after one connection.
  spawn(server, server_args(port, {"-Verify", "1", "-naccept", "1"}));
  ASSERT_FALSE(server.wait_for("ACCEPT").empty());

  UdpLoop loop;
  loop.set_peer(port);
  auto t = make(DtlsRole::kClient, {peer_fingerprint_});
  t.start(std::chrono::steady_clock::now());
  // Stops on any state after kConnecting, so a failed handshake is reported at once instead of at
  // the time limit; the next line tells success from failure.
  ASSERT_TRUE(run(loop, t, [&] { return t.state() != DtlsState::kConnecting; })) << t.failure();
  ASSERT_EQ(t.state(), DtlsState::kConnected) << t.failure();
  auto k = t.srtp_keying_material();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->profile, SrtpProfile::kAes128CmSha1_80);
  auto line = server.wait_for("Keying material:");
  EXPECT_NE(line.find(expected_material(*k, DtlsRole::kClient)), std::string::npos) << line;

  // Data both ways: s_server prints what it receives and sends what reaches its stdin.
  const std::string ping = "ping from quorvane\n";
  ASSERT_TRUE(t.send({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}));
  // A condition that is true at once makes run a flush: it sends what the transport has queued and
  // returns without reading the socket.
  run(loop, t, [] { return true; });
  EXPECT_FALSE(server.wait_for("ping from quorvane").empty());
  server.write_line("pong from openssl");
  std::string got;
  ASSERT_TRUE(run(loop, t, [&] {
    // Text is gathered over all records, so the match does not depend on how the peer splits it.
    while (auto e = t.poll_event())
      if (auto* r = std::get_if<rtc::dtls::DtlsRecord>(&*e))
        got.append(r->data.begin(), r->data.end());
    return got.find("pong from openssl") != std::string::npos;
  }));

  // Our close_notify ends the peer's connection.
  t.close();
  // Flushes the close_notify; without this pass it would stay in the transport's queue.
  run(loop, t, [] { return true; });
  EXPECT_FALSE(server.wait_for("CONNECTION CLOSED").empty());
}

// The server's last flight (CCS, Finished) is lost once. Our client must send its own last
// flight again with fresh record numbers, or the server's replay check drops it unheard.
TEST_F(OpensslPeer, OurClientRecoversWhenTheServersLastFlightIsLost) {
  const uint16_t port = free_udp_port();
  Child server;
  spawn(server, server_args(port, {"-Verify", "1", "-naccept", "1"}));
  ASSERT_FALSE(server.wait_for("ACCEPT").empty());
  UdpLoop loop;
  loop.set_peer(port);
  int dropped = 0;
  loop.drop_incoming = [&](std::span<const uint8_t> d) {
    // The first ChangeCipherSpec record and the encrypted Finished after it.
    if (dropped == 0 && !d.empty() && d[0] == 20) return ++dropped, true;
    // Type 22 is a handshake record. Those of earlier flights pass because dropped is still 0
    // until the ChangeCipherSpec (type 20) is lost; once the count is 2, everything sent again
    // gets through.
    if (dropped == 1 && !d.empty() && d[0] == 22) return ++dropped, true;
    return false;
  };
  auto t = make(DtlsRole::kClient, {peer_fingerprint_});
  t.start(std::chrono::steady_clock::now());
  ASSERT_TRUE(run(loop, t, [&] { return t.state() != DtlsState::kConnecting; })) << t.failure();
  // Shows that both losses took place, as a handshake without them would prove nothing about
  // recovery.
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(t.state(), DtlsState::kConnected) << t.failure();
}

TEST_F(OpensslPeer, OurServerAgainstSClientWhichClosesFirst) {
  // No set_peer here: s_client's port is unknown, so the loop takes the sender of the first
  // datagram as its peer.
  UdpLoop loop;
  auto t = make(DtlsRole::kServer, {peer_fingerprint_});
  t.start(std::chrono::steady_clock::now());
  Child client;
  auto args = common_args();
  args.insert(args.begin(),
              {kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(loop.port())});
  spawn(client, args);
  ASSERT_TRUE(run(loop, t, [&] {
    // kNew counts as unfinished too, or the run could end before s_client's first datagram is
    // handled.
    return t.state() != DtlsState::kConnecting && t.state() != DtlsState::kNew;
  })) << t.failure();
  ASSERT_EQ(t.state(), DtlsState::kConnected) << t.failure();
  auto k = t.srtp_keying_material();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->profile, SrtpProfile::kAes128CmSha1_80);
  auto line = client.wait_for("Keying material:");
  EXPECT_NE(line.find(expected_material(*k, DtlsRole::kServer)), std::string::npos) << line;

  client.write_line("hello from openssl");
  std::string got;
  ASSERT_TRUE(run(loop, t, [&] {
    while (auto e = t.poll_event())
      if (auto* r = std::get_if<rtc::dtls::DtlsRecord>(&*e))
        got.append(r->data.begin(), r->data.end());
    return got.find("hello from openssl") != std::string::npos;
  }));
  // s_client sends close_notify when its input ends.
  client.close_stdin();
  // We never call close here, so kClosed has to come from the peer's alert.
  ASSERT_TRUE(run(loop, t, [&] { return t.state() == DtlsState::kClosed; }));
}

TEST_F(OpensslPeer, AWrongFingerprintFailsTheHandshake) {
  const uint16_t port = free_udp_port();
  Child server;
  spawn(server, server_args(port, {"-naccept", "1"}));
  ASSERT_FALSE(server.wait_for("ACCEPT").empty());
  auto other = Certificate::generate();
  ASSERT_TRUE(other);
  UdpLoop loop;
  loop.set_peer(port);
  // Expects the fingerprint of an unrelated certificate, while the server presents the one from
  // SetUp.
  auto t = make(DtlsRole::kClient, {other->fingerprint()});
  t.start(std::chrono::steady_clock::now());
  ASSERT_TRUE(run(loop, t, [&] { return t.state() != DtlsState::kConnecting; }));
  EXPECT_EQ(t.state(), DtlsState::kFailed);
  EXPECT_EQ(t.failure(), "the peer certificate does not match the remote fingerprint");
  // A rejected certificate must not be handed out as the peer's.
  EXPECT_TRUE(t.remote_certificates().empty());
}

}  // namespace
