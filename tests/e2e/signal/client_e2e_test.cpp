// The signaling client against real peers: a scripted npm ws server, and the embedded server
// behind a TLS front whose certificate comes from a certificate authority made for the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/e2e/signal/server_fixture.hpp"
#include "tq-core/ice_fetch/ice_fetch.hpp"
#include "tq-core/signaling/signaling_client.hpp"
#include "tq-core/signaling/tests/net_test_util.hpp"

namespace tq::signal::e2e {
namespace {

namespace msg = tq::core::msg;
using namespace std::chrono_literals;
using tq::core::MessageQueue;
using tq::core::QueueSender;
using tq::core::SignalingClient;
using tq::core::SignalingMessage;

// A node process that prints "PORT <n>" first, then one line per event.
class NodePeer {
 public:
  explicit NodePeer(std::vector<std::string> argv)
      : process_(std::move(argv), [] {
          tq::test::SubprocessOptions o;
          o.capture_stdout = true;
          return o;
        }()) {
    auto first = process_.read_line(20s);
    if (first && first->rfind("PORT ", 0) == 0)
      port_ = static_cast<uint16_t>(std::stoi(first->substr(5)));
  }
  uint16_t port() const { return port_; }
  std::optional<std::string> line() { return process_.read_line(10s); }

 private:
  tq::test::Subprocess process_;
  uint16_t port_ = 0;
};

std::string end_session(const std::string& reason) {
  return R"({"type":"EndSession","payload":{"target_id":"x","reason":")" + reason + R"("}})";
}

class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_node_modules()) GTEST_SKIP() << "npm packages missing: run scripts/setup";
    peer_ = std::make_unique<NodePeer>(std::vector<std::string>{"node", e2e_dir() + "/ws_peer.js"});
    ASSERT_NE(peer_->port(), 0);
    inbound_ = std::make_shared<MessageQueue>();
    std::string url = "ws://127.0.0.1:" + std::to_string(peer_->port()) + "/ws";
    auto r = loop_.spawn(tq::core::connect_signaling(url, QueueSender(inbound_), loop_.clock))
                 .get()
                 .value();
    ASSERT_TRUE(r) << r.error().display();
    client_ = *r;
  }
  void send_command(const std::string& reason) { client_->send(msg::EndSession{"x", reason}); }
  std::optional<SignalingMessage> receive() {
    auto f = loop_.spawn(inbound_->receive());
    if (f.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return f.get().value();
  }
  // The keepalive's deadlines are fixed from the moment of connecting, so one move of the
  // clock is seen by its timer however late; the tests then wait for what the peer receives.
  void advance(std::chrono::milliseconds by) { loop_.clock.advance(by); }

  tq::core::testing::NetLoop loop_;
  std::unique_ptr<NodePeer> peer_;
  std::shared_ptr<MessageQueue> inbound_;
  std::shared_ptr<SignalingClient> client_;
};

TEST_F(ClientE2E, PingEveryFifteenSecondsNeverAtZero) {
  send_command("m1");
  EXPECT_EQ(peer_->line(), "RECV " + end_session("m1"));
  advance(14900ms);
  send_command("m2");
  EXPECT_EQ(peer_->line(), "RECV " + end_session("m2"));
  advance(200ms);
  EXPECT_EQ(peer_->line(), R"(RECV {"type":"Ping"})");
  advance(15000ms);
  EXPECT_EQ(peer_->line(), R"(RECV {"type":"Ping"})");
}

TEST_F(ClientE2E, AnswersPingKeepsPongAndSkipsUnknownTypes) {
  send_command("cmd:ping");
  EXPECT_EQ(peer_->line(), "RECV " + end_session("cmd:ping"));
  EXPECT_EQ(peer_->line(), R"(RECV {"type":"Pong"})");
  send_command("cmd:pong");
  send_command("cmd:junk");
  auto m = receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, SignalingMessage(msg::HostRegistered{"42"}));
}

TEST_F(ClientE2E, StopSendsWhatIsQueuedThenCloses) {
  client_->send(msg::EndSession{"x", "a"});
  client_->send(msg::EndSession{"x", "b"});
  client_->stop();
  EXPECT_TRUE(client_->is_closed());
  EXPECT_EQ(peer_->line(), "RECV " + end_session("a"));
  EXPECT_EQ(peer_->line(), "RECV " + end_session("b"));
  EXPECT_EQ(peer_->line(), "CLOSED 1005");  // a close frame without a status code
  EXPECT_EQ(receive(), std::nullopt);       // the reader ended: the inbound queue ended
}

TEST_F(ClientE2E, ServerCloseMarksTheClientClosed) {
  send_command("cmd:close");
  EXPECT_EQ(receive(), std::nullopt);
  EXPECT_TRUE(client_->is_closed());
  client_->send(msg::Ping{});  // returns at once; the message is lost
  EXPECT_TRUE(client_->is_closed());
}

// A certificate authority and a server certificate for "localhost", made with openssl.
struct TestCa {
  tq::test::TempDir dir;
  bool ok = false;
  std::string file(const char* name) const { return dir.path() + "/" + name; }
  TestCa() {
    std::ofstream(file("ext.cnf")) << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n";
    auto sh = [&](std::vector<std::string> argv) {
      return tq::test::run_and_capture(std::move(argv)).has_value();
    };
    ok =
        sh({"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            file("ca.key"),
            "-out",
            file("ca.pem"),
            "-days",
            "2",
            "-subj",
            "/CN=Quorvane Test CA",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"}) &&
        sh({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=localhost"}) &&
        sh({"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
            file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "2", "-extfile",
            file("ext.cnf")});
  }
};

TEST(ClientTls, WssThroughATlsFrontChecksTheCertificateName) {
  if (!have_node_modules() || !have_tool("openssl"))
    GTEST_SKIP() << "node packages or openssl missing: run scripts/setup";
  TestCa ca;
  ASSERT_TRUE(ca.ok);
  RunningServer server;
  NodePeer front({"node", e2e_dir() + "/tls_front.js", ca.file("server.pem"), ca.file("server.key"),
                  std::to_string(server.port())});
  ASSERT_NE(front.port(), 0);
  ::setenv("SSL_CERT_FILE", ca.file("ca.pem").c_str(), 1);  // the test CA as the trusted root

  tq::core::testing::NetLoop loop;
  auto inbound = std::make_shared<MessageQueue>();
  const std::string port = std::to_string(front.port());
  auto r = loop.spawn(tq::core::connect_signaling("wss://localhost:" + port + "/ws",
                                                  QueueSender(inbound), loop.clock))
               .get()
               .value();
  ASSERT_TRUE(r) << r.error().display();
  (*r)->send(msg::RegisterHost{"987 654 321", "", {}, {}, {}, {}, false});
  auto m = loop.spawn(inbound->receive()).get().value();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, SignalingMessage(msg::HostRegistered{"987654321"}));

  // The same front by address: the certificate does not name it.
  auto by_ip = loop.spawn(tq::core::connect_signaling("wss://127.0.0.1:" + port + "/ws",
                                                      QueueSender{}, loop.clock))
                   .get()
                   .value();
  ASSERT_FALSE(by_ip);
  EXPECT_EQ(by_ip.error().display().rfind("WebSocket handshake failed for wss://127.0.0.1:", 0), 0u)
      << by_ip.error().display();
  EXPECT_NE(by_ip.error().display().find("certificate verify failed"), std::string::npos)
      << by_ip.error().display();

  // The ICE request over the same front: TLS with the name checked, then the embedded
  // server's own answer (it serves no "/api/ice").
  auto fetched = loop.spawn(tq::core::fetch_ice_list("wss://localhost:" + port + "/ws", loop.clock))
                     .get()
                     .value();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().display(), "the server answered HTTP 404");
  auto fetched_by_ip =
      loop.spawn(tq::core::fetch_ice_list("wss://127.0.0.1:" + port + "/ws", loop.clock))
          .get()
          .value();
  ASSERT_FALSE(fetched_by_ip);
  EXPECT_EQ(fetched_by_ip.error().display().rfind("TLS handshake with 127.0.0.1 failed: ", 0), 0u)
      << fetched_by_ip.error().display();
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tq::signal::e2e
