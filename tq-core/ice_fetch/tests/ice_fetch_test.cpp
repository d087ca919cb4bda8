/*
 * Checks the parts of the fetch that need no network: URL to endpoint, request text, HTTP answer
 * to body, and body to server list. Much of it is tables of inputs with exact expected values or
 * error texts, so a changed message breaks them. The header and body size limits are tried at the
 * last accepted size and one past it.
 */
#include "tq-core/ice_fetch/ice_fetch.hpp"

#include <gtest/gtest.h>

namespace tq::core {
namespace {

TEST(IceEndpoint, FromSignalingUrl) {
  struct Case {
    const char* url;
    std::optional<IceEndpoint> expected;
  };
  // The port stays in the authority when it isn't the scheme's default: 443 is dropped for wss but
  // kept for ws. Credentials, path and query go, the host is lowered, and IPv6 brackets stay in
  // the authority but not in the host.
  const Case cases[] = {
      {"wss://signal.example.com/ws/path",
       IceEndpoint{"signal.example.com", "signal.example.com", 443, true}},
      {"ws://192.168.1.5:3000/ws", IceEndpoint{"192.168.1.5", "192.168.1.5:3000", 3000, false}},
      {"wss://h.example:443/ws", IceEndpoint{"h.example", "h.example", 443, true}},
      {"ws://h.example:443/ws", IceEndpoint{"h.example", "h.example:443", 443, false}},
      {"ws://[::1]:3000/ws", IceEndpoint{"::1", "[::1]:3000", 3000, false}},
      {"http://h.example", IceEndpoint{"h.example", "h.example", 80, false}},
      {"https://u:p@h.example:8443/x?y", IceEndpoint{"h.example", "h.example:8443", 8443, true}},
      {" \u00a0WSS://H.Example/ws\t", IceEndpoint{"h.example", "h.example", 443, true}},
      {"ftp://h.example/", std::nullopt},
      {"h.example:3000", std::nullopt},
      {"", std::nullopt},
      {"ws://[::1/", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ice_endpoint_from_signaling_url(c.url), c.expected) << c.url;
  auto e = ice_endpoint_from_signaling_url("ws://[::1]:3000/ws");
  EXPECT_EQ(ice_endpoint_base_url(*e), "http://[::1]:3000");
  EXPECT_EQ(build_ice_request(*e),
            "GET /api/ice HTTP/1.0\r\nHost: [::1]:3000\r\nAccept: application/json\r\n"
            "User-Agent: quorvane-tq-core/0.1.0\r\nConnection: close\r\n\r\n");
}

TEST(HttpResponse, Parse) {
  struct Case {
    std::string response;
    std::string result;  // the body, or "!" and the error
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // A status line needs no reason text, and 65536 fails as malformed rather than as a status. Of
  // two lengths the last counts, so 3 then 2 cuts "abc" to "ab"; bytes past the length are
  // dropped, and too few are an error. Without a length the body runs to the end of the input.
  const Case cases[] = {
      {"", "!the server closed the connection without answering"},
      {ok + "Content-Type: x\r\n", "!incomplete HTTP response"},
      {"HTTP/1.0 200\r\n\r\nbody", "body"},
      {"HTTP/2 200 OK\r\n\r\n", "!not an HTTP/1.x response"},
      {"\r\n\r\n", "!not an HTTP/1.x response"},
      {"HTTP/1.1 OK fine\r\n\r\n", "!malformed HTTP status line"},
      {"HTTP/1.1 65536\r\n\r\n", "!malformed HTTP status line"},
      {"HTTP/1.1 +200\r\n\r\nx", "x"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", "!the server answered HTTP 404"},
      {ok + "Content-Length: 10\r\n\r\n0123456789ab", "0123456789"},
      {ok + "Content-Length: 10\r\n\r\n01234", "!truncated ICE response"},
      {ok + "Content-Length: ten\r\n\r\n", "!malformed Content-Length"},
      {ok + "Content-Length: 3\r\ncontent-length: 2\r\n\r\nabc", "ab"},
      {ok + "Content-Length: 65537\r\n\r\n", "!the ICE response is too large"},
      {ok + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'x'), std::string(65536, 'x')},
      {ok + "\r\n" + std::string(65537, 'x'), "!the ICE response is too large"},
      {ok + "Transfer-Encoding: GZIP, Chunked\r\n\r\n", "!chunked ICE responses are not supported"},
      {ok + "Transfer-Encoding: identity\r\n\r\nb", "b"},
      {"HTTP/1.1 200 OK\nContent-Length: 1\n\nab", "a"},
      {ok + "X: \xff\r\n\r\n", "!malformed HTTP headers"},
      {ok + "no colon here\r\n\r\nb", "b"},
  };
  for (const auto& c : cases) {
    auto r = parse_http_response(c.response);
    // The "!" keeps an error text from passing for a body.
    std::string got = r ? std::string(*r) : "!" + r.error().display();
    EXPECT_EQ(got, c.result) << c.response.substr(0, 80);
  }
}

TEST(HttpResponse, HeaderBlockLimit) {
  auto with_block = [](size_t size) {
    std::string block = "HTTP/1.1 200 OK\r\nX: ";
    // Pads with 'a' so that the block, without its blank line, has exactly `size` bytes.
    block += std::string(size - block.size(), 'a');
    return block + "\r\n\r\n{}";
  };
  EXPECT_TRUE(parse_http_response(with_block(16384)));
  EXPECT_EQ(parse_http_response(with_block(16385)).error().display(),
            "the ICE response headers are too large");
}

TEST(HttpResponse, ScanHeaders) {
  EXPECT_EQ(scan_http_headers("HTTP/1.1 200\r\nContent-Length: 5"), 5u);
  EXPECT_EQ(scan_http_headers("Content-Length: 5\r\nX: y"), std::nullopt);  // status line skipped
  // Names match in either case and with spaces around them, a leading "+" is allowed, and the
  // unreadable "x" doesn't stop the later 7 from counting.
  EXPECT_EQ(scan_http_headers("S\r\ncontent-length: x\r\n CONTENT-LENGTH : +7 "), 7u);
  // A bare "+" has no digits, and twenty nines exceed the largest uint64_t, 18446744073709551615.
  EXPECT_EQ(scan_http_headers("S\r\nContent-Length: +\r\nContent-Length: 99999999999999999999"),
            std::nullopt);
  EXPECT_EQ(scan_http_headers("S\r\nContent-Length: \xff"), std::nullopt);
}

TEST(IceResponse, Parse) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
    size_t servers = 0;
  };
  // In the second case one of seven entries survives, the one with usable URLs. A false `success`
  // wins over a listed server, and a TURN URL without credentials isn't usable.
  const Case cases[] = {
      {R"({"iceServers":[{"urls":" stun:a "}]})", nullptr, 1},
      {R"({"success":true,"iceServers":[{"urls":["stun:a","turn:b"],"username":"u","credential":"p"},null,5,"x",[1,2,3,4],[],{"username":"u"}]})",
       nullptr, 1},
      {R"({"success":false,"iceServers":[{"urls":"stun:a"}]})", "the server reported a failure"},
      {R"({"success":false})", "the server reported a failure"},
      {R"({"success":true})", "the ICE response has no iceServers"},
      {R"({"iceServers":null})", "the ICE response has no iceServers"},
      {R"({"iceServers":[]})", "the ICE response lists no usable servers"},
      {R"({"iceServers":[{"urls":"http:x"},{"urls":"turn:t"}]})",
       "the ICE response lists no usable servers"},
  };
  for (const auto& c : cases) {
    auto r = parse_ice_response(c.body);
    if (c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().display(), c.error) << c.body;
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error().display();
      EXPECT_EQ(r->size(), c.servers) << c.body;
    }
  }
  // Rejected for their form: broken JSON, a wrong type, a repeated key, or text after the object.
  for (const char* bad :
       {"not json", R"({"success":"yes","iceServers":[]})", R"([{"urls":"stun:a"}])",
        R"({"iceServers":[],"iceServers":[]})", "5", R"({"iceServers":[]} x)"}) {
    auto r = parse_ice_response(bad);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 tests for a prefix; the detail after it is left open.
    EXPECT_EQ(r.error().display().rfind("the ICE response is not the expected JSON: ", 0), 0u)
        << r.error().display();
  }
  // Twenty distinct servers, h0 to h19, of which 16 are kept.
  std::string twenty = R"({"iceServers":[)";
  for (int i = 0; i < 20; ++i)
    twenty += std::string(i ? "," : "") + R"({"urls":"stun:h)" + std::to_string(i) + R"("})";
  auto r = parse_ice_response(twenty + "]}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 16u);
}

}  // namespace
}  // namespace tq::core
