// The embedded server against real clients: curl for the HTTP side, npm ws for the hub.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/ip/tcp.hpp>
#include <set>
#include <sstream>

#include "tests/e2e/signal/server_fixture.hpp"
#include "tq-base/log.hpp"

namespace tq::signal::e2e {
namespace {

// A plain TCP connection to the server.
struct TcpClient {
  // Connects during construction through the overload that throws, so a refused connection fails
  // the test at once. The calls on the socket are synchronous, so the io_context is never run, but
  // it has to outlive the client.
  TcpClient(boost::asio::io_context& io, uint16_t port) : socket(io) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  boost::asio::ip::tcp::socket socket;
};

// The server is a member of the fixture, so each test starts with a new one and no hosts or
// viewers left by another test.
class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
  }
  // Status line and headers (lower-cased names) and body of one curl exchange.
  Outcome curl(std::vector<std::string> args) {
    // With -i the headers come out before the body, which has_header and body_of rely on. The
    // caller's arguments follow these, and curl lets the last --max-time win, so a test can
    // shorten the ten seconds.
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  RunningServer server_;
};

// The comparison is case-sensitive, and the CRLF added to the line pins the value to its end:
// "Content-Length: 2" does not match "Content-Length: 20".
bool has_header(const std::string& response, const std::string& line) {
  return response.find(line + "\r\n") != std::string::npos;
}
std::string body_of(const std::string& response) {
  // The line reader ends the last line with "\n", which none of these bodies has.
  auto at = response.find("\r\n\r\n");
  // The 4 skips the blank line's own CRLF CRLF, so "...\r\n\r\nOK\n" gives "OK\n" here and "OK"
  // after the pop. Output without a blank line counts as an empty body.
  std::string body = at == std::string::npos ? "" : response.substr(at + 4);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

// Compared as one line, so the server has to send the three names in a single header and in this
// order.
constexpr const char* kVary =
    "Vary: origin, access-control-request-method, access-control-request-headers";

TEST_F(ServerE2E, Routes) {
  // The URL comes last in args, because the failure messages use args.back() to name the case. The
  // body is a borrowed pointer, so fresh_stats has to outlive the table.
  struct Case {
    std::vector<std::string> args;
    const char* status;
    const char* body;
    std::vector<std::string> headers;
  };
  const std::string base = server_.http_base();
  // Compared as exact text, so the order of the keys matters as well as the zero counts.
  const std::string fresh_stats = R"({"hosts_count":0,"status":"running","viewers_count":0})";
  // The -I case asks with HEAD: it expects the length of "OK", 2, but no body.
  const Case cases[] = {
      {{base + "/health"}, "HTTP/1.1 200 OK", "OK", {"Content-Type: text/plain; charset=utf-8"}},
      {{base + "/stats"},
       "HTTP/1.1 200 OK",
       fresh_stats.c_str(),
       {"Content-Type: application/json"}},
      {{base + "/api/stats"}, "HTTP/1.1 200 OK", fresh_stats.c_str(), {}},
      {{base + "/"}, "HTTP/1.1 404 Not Found", "", {}},
      {{base + "/index.html"}, "HTTP/1.1 404 Not Found", "", {}},
      {{"-X", "POST", base + "/health"},
       "HTTP/1.1 405 Method Not Allowed",
       "",
       {"Allow: GET,HEAD"}},
      {{"-I", base + "/health"}, "HTTP/1.1 200 OK", "", {"Content-Length: 2"}},
      {{"-X", "OPTIONS", "-H", "Origin: http://example.test", "-H",
        "Access-Control-Request-Method: GET", base + "/ws"},
       "HTTP/1.1 200 OK",
       "",
       {"Access-Control-Allow-Methods: *", "Access-Control-Allow-Headers: *"}},
  };
  for (const auto& c : cases) {
    Outcome r = curl(c.args);
    // This is curl's exit code, not the HTTP status: without --fail curl also exits with 0 on a
    // 404 or 405.
    ASSERT_EQ(r.status, 0) << c.args.back();
    EXPECT_EQ(r.output.substr(0, r.output.find("\r\n")), c.status) << c.args.back();
    EXPECT_EQ(body_of(r.output), c.body) << c.args.back();
    EXPECT_TRUE(has_header(r.output, "Access-Control-Allow-Origin: *")) << r.output;
    EXPECT_TRUE(has_header(r.output, kVary)) << r.output;
    for (const auto& h : c.headers) EXPECT_TRUE(has_header(r.output, h)) << h << "\n" << r.output;
    EXPECT_EQ(r.output.find("Access-Control-Allow-Credentials"), std::string::npos);
    EXPECT_EQ(r.output.find("Server:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Access-Control-Max-Age"), std::string::npos);
  }
}

// Each refused case gets past the check that stopped the one before it, so the message shows how
// far the request came. The fifth has every header right and fails only for being HTTP/1.0.
TEST_F(ServerE2E, UpgradeChecksInOrder) {
  const std::string url = server_.http_base() + "/ws";
  struct Case {
    std::vector<std::string> headers;
    const char* status;
    const char* body;
    bool http10 = false;
    // The accept value is computed from the text of the key, so the case with long_key brings its
    // own. It also has to spell out http10 as false to reach this field.
    const char* accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // of `key`, for a 101
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  const std::string long_key =
      "Sec-WebSocket-Key: dGhpcyBrZXkgaXMgbG9uZ2VyIHRoYW4gdHdlbnR5LWZvdXI=";
  const Case cases[] = {
      {{"Connection: keep-alive"}, "400", "Connection header did not include 'upgrade'"},
      {{"Connection: Upgrade", "Upgrade: h2c"},
       "400",
       "`Upgrade` header did not include 'websocket'"},
      {{"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 8", key},
       "400",
       "`Sec-WebSocket-Version` header did not include '13'"},
      {{"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13"},
       "400",
       "`Sec-WebSocket-Key` header missing"},
      {{"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13", key},
       "426",
       "WebSocket request couldn't be upgraded since no upgrade state was present",
       true},
      {{"Connection: keep-alive, Upgrade", "Upgrade: WebSocket", "Sec-WebSocket-Version: 13", key},
       "101",
       ""},
      // The checks are these five and no more: no Host header, a key of any length, and
      // "upgrade" anywhere in Connection are all upgraded.
      {{"Host:", "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13", key},
       "101",
       ""},
      {{"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13", long_key},
       "101",
       "",
       false,
       "IB61hI7euZVltCIujzhtMAs7a0w="},
      {{"Connection: keep-alive, x-upgraded", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
        key},
       "101",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    if (c.http10) args.push_back("--http1.0");
    for (const auto& h : c.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(url);
    if (std::string(c.status) == "101") {
      // After a 101 the connection stays open and curl can wait until its time limit, so two
      // seconds replace the ten. A timeout makes curl exit with an error, which is why this test
      // judges the output and not r.status.
      args.insert(args.begin(), {"--max-time", "2"});
    }
    Outcome r = curl(args);
    std::string status_line = r.output.substr(0, r.output.find("\r\n"));
    // The spaces around the code match it as a whole field and leave the HTTP version and the
    // reason phrase open.
    EXPECT_NE(status_line.find(std::string(" ") + c.status + " "), std::string::npos)
        << c.body << "\n"
        << r.output;
    if (std::string(c.status) == "101") {
      EXPECT_TRUE(has_header(r.output, std::string("Sec-WebSocket-Accept: ") + c.accept))
          << r.output;
      EXPECT_TRUE(has_header(r.output, "Access-Control-Allow-Origin: *"));
      EXPECT_TRUE(has_header(r.output, "Connection: upgrade")) << r.output;
      EXPECT_TRUE(has_header(r.output, "Upgrade: websocket")) << r.output;
      // No case offers a subprotocol or an extension, so the answer must not name one.
      EXPECT_EQ(r.output.find("Sec-WebSocket-Protocol"), std::string::npos);
      EXPECT_EQ(r.output.find("Sec-WebSocket-Extensions"), std::string::npos);
    } else {
      EXPECT_EQ(body_of(r.output), c.body);
      EXPECT_TRUE(has_header(r.output, "Content-Type: text/plain; charset=utf-8")) << r.output;
    }
    EXPECT_EQ(r.output.find("Server:"), std::string::npos) << r.output;
  }
  // HEAD reaches the same check and is refused without a body.
  Outcome head = curl({"-I", url});
  // This request has no upgrade headers either, so a 405 instead of a 400 shows that the method is
  // checked before the Connection header.
  EXPECT_EQ(head.output.substr(0, head.output.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(ServerE2E, HubWithRealWebSocketClients) {
  if (!have_node_modules()) GTEST_SKIP() << "npm packages missing: run scripts/setup";
  Outcome r = run({"node", e2e_dir() + "/hub_scenarios.js", server_.ws_url(), server_.http_base()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
}

// The warning for a frame that does not read carries the reader's own text, escaped and cut
// as any text from a peer.
TEST_F(ServerE2E, UnreadableFramesAreLoggedWithTheReadersTextEscapedAndCut) {
  if (!have_node_modules()) GTEST_SKIP() << "npm packages missing: run scripts/setup";
  std::ostringstream captured;
  auto log = tq::base::logger("services_signal::ws");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // Only the message itself is written, so the prefix searched for below stands at the start of a
  // line.
  sink->set_pattern("%v");
  log->sinks().push_back(sink);
  const std::string long_name(300, 'x');
  // The first frame is valid JSON that the reader still refuses. In the second, the JSON escape
  // turns into a real newline once the type is read. The third has a type name of 300 characters.
  Outcome r = run({"node", e2e_dir() + "/bad_frames.js", server_.ws_url(),
                   R"({"type":"Offer","payload":["viewer-1","v=0"]})", "{\"type\":\"No\\nSuch\"}",
                   "{\"type\":\"" + long_name + "\"}"});
  // The sink refers to the local stream, so it has to leave the logger before an ASSERT can return
  // from the test.
  log->sinks().pop_back();
  ASSERT_NE(r.output.find("PONG"), std::string::npos) << r.output;

  std::vector<std::string> lines;
  std::istringstream in(captured.str());
  // A newline logged raw would end the second line after "No", and the search for the escaped form
  // followed by "Such" would then fail.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Invalid signaling JSON received: ", 0) == 0) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u) << captured.str();
  EXPECT_NE(lines[0].find("Offer"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("error at byte"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("No\\x0aSuch"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find('\n'), std::string::npos);
  // These three bytes are the ellipsis in UTF-8, the mark of a cut text. The name alone has 300
  // bytes, so staying under 130 after the prefix shows that the cut was made.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 3), "\xE2\x80\xA6") << lines[2];
  EXPECT_LT(lines[2].size(), std::string("Invalid signaling JSON received: ").size() + 130);
}

TEST_F(ServerE2E, HeadlessChromiumMeetsOnTheServer) {
  if (!have_node_modules()) GTEST_SKIP() << "npm packages missing: run scripts/setup";
  if (!have_tool("chromium"))
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  tq::test::TempDir profile;
  Outcome r = run({"node", e2e_dir() + "/browser_check.js", server_.ws_url(), profile.path()});
  // Both checks are needed: a script that ended early with status 0 would not have printed the
  // PASS line.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("PASS browser"), std::string::npos) << r.output;
}

// A server stopped inside the process closes every connection it holds, whatever its stage,
// while none of the clients hangs up: a paired host and viewer, a WebSocket that never
// registered, and a TCP connection that never sent its request.
TEST(ServerStopE2E, StoppingInProcessClosesEveryConnection) {
  if (!have_node_modules()) GTEST_SKIP() << "npm packages missing: run scripts/setup";
  // Held by pointer so that the server can be destroyed in the middle of the test while the
  // watcher lives on.
  auto server = std::make_unique<RunningServer>();
  tq::test::SubprocessOptions options;
  options.capture_stdout = true;
  options.pipe_stdin = true;
  tq::test::Subprocess watcher({"node", e2e_dir() + "/stop_watch.js", server->ws_url()}, options);
  // The server may only go once the watcher reports READY, or some of the connections might not be
  // open yet.
  ASSERT_EQ(watcher.read_line(std::chrono::seconds(60)), "READY");
  server.reset();
  std::set<std::string> closed;
  // The set counts a repeated name once. Each line read starts a new wait of 20 s, and a wait
  // without a line ends the loop, so the comparison below shows which names are missing.
  while (closed.size() < 4) {
    auto line = watcher.read_line(std::chrono::seconds(20));
    if (!line) break;
    if (line->rfind("CLOSED ", 0) == 0) closed.insert(line->substr(7));
  }
  EXPECT_EQ(closed, (std::set<std::string>{"host", "viewer", "unregistered", "http"}))
      << "the rest were still open 20 s after the server stopped";
  // The watcher's stdin stays open until the result is in, so its end cannot be what closed the
  // connections.
  watcher.close_stdin();
}

TEST(ServerLimitsE2E, ConnectionsOverTheCapAreClosedAtOnce) {
  RunningServer server(ServerLimits{2, 16384, 16384, std::chrono::seconds(30)});
  boost::asio::io_context io;
  // The clients connect in the order written, so c is the one over the cap of 2. Its connect still
  // succeeds, because the close comes after the TCP handshake.
  TcpClient a(io, server.port()), b(io, server.port()), c(io, server.port());
  char byte;
  boost::system::error_code ec;
  // Nothing has been sent, so the read returns when the server closes. Plain eof means an orderly
  // close; a reset would give another error.
  c.socket.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  // a and b are still in scope and open, so the count is exactly 2 and c is not part of it.
  EXPECT_EQ(server.server().open_connections(), 2u);
}

TEST_F(ServerE2E, OversizedHeadersAreRefused) {
  std::string big(20000, 'a');
  Outcome r = curl({"-H", "X-Big: " + big, server_.http_base() + "/health"});
  // An error answer and a connection closed without one both pass; only a normal 200 fails the
  // test.
  EXPECT_EQ(r.output.find("200 OK"), std::string::npos) << r.output.substr(0, 200);
}

}  // namespace
}  // namespace tq::signal::e2e
