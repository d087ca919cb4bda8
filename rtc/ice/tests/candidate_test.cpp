/*
 * Holds the text form of ICE candidates and server URLs to fixed tables, along with the priorities
 * and foundations the candidate builders compute. Accepted rows go through the parser and are then
 * written out again and compared, which ties parser and writer to one format. Rows meant to be
 * refused only need a failed result, not a particular message. The priority test builds candidates
 * of several types, compares them with one another and turns two of them into init objects. The
 * tests share no state.
 */
#include "rtc/ice/candidate.hpp"

#include <gtest/gtest.h>

#include "rtc/ice/url.hpp"

namespace rtc::ice {
namespace {

// Written text must match the row, and parsing that text again must give an equal candidate, so a
// field lost by either side shows up. Trailing pairs such as "generation 0" and "network-cost 999"
// have to survive too.
TEST(CandidateText, ParsesAndWritesBack) {
  struct Case {
    std::string_view text;
    std::string_view written;  // empty: same as the input without "candidate:"
  };
  const Case cases[] = {
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport "
       "50000 generation 0 ufrag abcd network-cost 999",
       ""},
      {"1 1 UDP 2130706431 10.0.0.2 50000 typ host", "1 1 udp 2130706431 10.0.0.2 50000 typ host"},
      {"candidate:2 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active", ""},
      {"3 1 tcp 1518280447 192.168.1.5 443 typ host tcptype passive generation 0", ""},
      {"4 1 udp 2122260223 3f8a2c1e-1b2a-4c5d-9e0f-123456789abc.local 53211 typ host", ""},
      {"5 1 udp 16777215 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0", ""},
      {"6 2 udp 2130706430 [::1] 5000 typ host", ""},        // kept as given, not an IP literal
      {"7 1 udp 5 10.0.0.1 5 typ host tcptype active", ""},  // tcptype only means TCP
  };
  for (const auto& c : cases) {
    auto parsed = parse_candidate(c.text);
    // Ends the test at a refused row, because the lines below dereference the result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    std::string expect(c.written.empty() ? c.text : c.written);
    // The prefix is ten characters long and to_sdp_value leaves it off: "candidate:2 1 tcp ..." is
    // expected back as "2 1 tcp ...".
    if (expect.starts_with("candidate:")) expect = expect.substr(10);
    EXPECT_EQ(to_sdp_value(*parsed), expect);
    EXPECT_EQ(parse_candidate(to_sdp_value(*parsed)).value(), *parsed);
  }
  // Rows are picked by position: 4 is the .local name and 2 the active TCP candidate. Inserting a
  // row above them means changing these indexes.
  auto mdns = parse_candidate(cases[4].text).value();
  EXPECT_TRUE(mdns.is_mdns());
  // A .local name holds no IP address until it is resolved, so there is no socket address to give.
  EXPECT_FALSE(mdns.socket_address());
  auto tcp = parse_candidate(cases[2].text).value();
  EXPECT_EQ(tcp.tcp_type, TcpType::kActive);
}

TEST(CandidateText, RefusesMalformedLines) {
  // After the two empty forms, each row spoils one part of a line that would otherwise parse, so a
  // failure points at one rule. For example, 70000 is above the 65535 a port can hold.
  const std::string_view cases[] = {
      "",
      "candidate:",
      "1 1 udp 100 1.2.3.4 5 typ",               // no type
      "1 1 udp 100 1.2.3.4 5 type host",         // typ misspelt
      "1 1 sctp 100 1.2.3.4 5 typ host",         // transport
      "1 0 udp 100 1.2.3.4 5 typ host",          // component 0
      "1 1 udp 99999999999 1.2.3.4 5 typ host",  // priority past 32 bits
      "1 1 udp 100 1.2.3.4 70000 typ host",      // port
      "1 1 udp 100 1.2.3.4 5 typ bogus",         // type
      "f$o 1 udp 100 1.2.3.4 5 typ host",        // foundation chars
      "1 1 tcp 100 1.2.3.4 5 typ host tcptype sideways",
      "1 1 udp 100 1.2.3.4 5 typ host generation",  // extension without value
  };
  for (auto text : cases) EXPECT_FALSE(parse_candidate(text)) << text;
}

TEST(CandidatePriority, FollowsTheTypeAndTcpPreferences) {
  auto host =
      make_host_candidate(SocketAddress::parse("192.168.1.5:5000").value(), Protocol::kUdp).value();
  auto srflx = make_server_reflexive_candidate(SocketAddress::parse("203.0.113.1:6000").value(),
                                               SocketAddress::parse("192.168.1.5:5000").value(),
                                               "stun:stun.example.org:3478")
                   .value();
  auto relay = make_relay_candidate(SocketAddress::parse("198.51.100.2:7000").value(),
                                    SocketAddress::parse("192.168.1.5:5000").value(), 0,
                                    "turn:turn.example.org:3478?transport=udp")
                   .value();
  auto tcp_relay = make_relay_candidate(SocketAddress::parse("198.51.100.2:7001").value(),
                                        SocketAddress::parse("192.168.1.5:5000").value(), 0x7FFFFF,
                                        "turn:t:3478?transport=tcp")
                       .value();
  auto passive = make_host_candidate(SocketAddress::parse("192.168.1.5:443").value(),
                                     Protocol::kTcp, TcpType::kPassive)
                     .value();
  // An active candidate only opens connections, so it carries the placeholder port 9 of RFC 6544
  // and not a listening port.
  auto active = make_host_candidate(SocketAddress::parse("192.168.1.5:9").value(), Protocol::kTcp,
                                    TcpType::kActive)
                    .value();
  // The top byte of a priority is the type preference. Shifting by 24 drops the rest, so these
  // checks do not depend on the local preference.
  EXPECT_EQ(host.priority >> 24, 126u);
  EXPECT_EQ(srflx.priority >> 24, 100u);
  EXPECT_EQ(relay.priority >> 24, 0u);
  // The number passed to the builder comes back as the whole priority. 0x7FFFFF is below 1 << 24,
  // so the type byte stays 0 as for the other relay.
  EXPECT_EQ(tcp_relay.priority, 0x7FFFFFu);
  // The low byte is 256 minus the component, here 256 - 1 = 255.
  EXPECT_EQ(host.priority & 0xFF, 255u);  // component 1
  // Same IP and same type, so it is the transport that ranks UDP above TCP here.
  EXPECT_GT(host.priority, passive.priority);
  EXPECT_GT(active.priority, passive.priority);  // RFC 6544 direction preference
  // The base passed as second argument becomes the related address, written as raddr and rport.
  EXPECT_EQ(srflx.related_address, "192.168.1.5");
  EXPECT_EQ(srflx.related_port, 5000);
  // Foundations: same type, base and server share one; a different type does not.
  auto host2 =
      make_host_candidate(SocketAddress::parse("192.168.1.5:5001").value(), Protocol::kUdp).value();
  // The two differ only in port, 5000 against 5001, so the port must stay out of the foundation.
  EXPECT_EQ(host.foundation, host2.foundation);
  EXPECT_NE(host.foundation, srflx.foundation);
  // Type and IP are equal here, and the port does not count, so the transport protocol has to be
  // part of the foundation.
  EXPECT_NE(host.foundation, passive.foundation);
  // The unspecified address cannot be reached by a peer, so the builder must fail and not return a
  // candidate.
  EXPECT_FALSE(make_host_candidate(SocketAddress::parse("0.0.0.0:5").value(), Protocol::kUdp));

  auto init = to_init(relay);
  // The init form carries the "candidate:" prefix that to_sdp_value omits.
  EXPECT_EQ(init.candidate, "candidate:" + to_sdp_value(relay));
  EXPECT_EQ(init.sdp_mid, "");
  EXPECT_EQ(init.sdp_mline_index, 0);
  EXPECT_FALSE(init.username_fragment);
  EXPECT_EQ(init.url, "turn:turn.example.org:3478?transport=udp");
  // The server URL is reported for the relay candidate above, while a host candidate came from no
  // server and has none.
  EXPECT_FALSE(to_init(host).url);
}

// The written column is the normal form: lower-case scheme, port spelled out even when it was
// defaulted, and a transport on TURN URLs only.
TEST(IceUrl, ParsesEveryScheme) {
  struct Case {
    std::string_view text;
    SchemeType scheme;
    std::string_view host;
    uint16_t port;
    ProtoType proto;
    std::string_view written;
  };
  const Case cases[] = {
      {"stun:stun.example.org", SchemeType::kStun, "stun.example.org", 3478, ProtoType::kUdp,
       "stun:stun.example.org:3478"},
      {"stuns:1.2.3.4:5000", SchemeType::kStuns, "1.2.3.4", 5000, ProtoType::kTcp,
       "stuns:1.2.3.4:5000"},
      {"turn:[2001:db8::1]:3479?transport=tcp", SchemeType::kTurn, "2001:db8::1", 3479,
       ProtoType::kTcp, "turn:[2001:db8::1]:3479?transport=tcp"},
      {"turns:turn.example.org", SchemeType::kTurns, "turn.example.org", 5349, ProtoType::kTcp,
       "turns:turn.example.org:5349?transport=tcp"},
      {"turn:turn.example.org?transport=udp", SchemeType::kTurn, "turn.example.org", 3478,
       ProtoType::kUdp, "turn:turn.example.org:3478?transport=udp"},
      {"turn:t.example?transport=sctp", SchemeType::kTurn, "t.example", 3478, ProtoType::kUnknown,
       "turn:t.example:3478?transport=sctp"},
      // Schemes in any letter case; a STUN URL's '?' part carries nothing and is left out.
      {"STUN:x", SchemeType::kStun, "x", 3478, ProtoType::kUdp, "stun:x:3478"},
      {"Turn:t:3478", SchemeType::kTurn, "t", 3478, ProtoType::kUdp, "turn:t:3478?transport=udp"},
      {"stun:h?x", SchemeType::kStun, "h", 3478, ProtoType::kUdp, "stun:h:3478"},
      {"StunS:h:1?transport=udp", SchemeType::kStuns, "h", 1, ProtoType::kTcp, "stuns:h:1"},
      {"stun:a%2Db!", SchemeType::kStun, "a%2Db!", 3478, ProtoType::kUdp, "stun:a%2Db!:3478"},
  };
  for (const auto& c : cases) {
    // Credentials are passed for STUN rows as well, to show that they do not disturb parsing.
    auto url = parse_url(c.text, "user", "pass");
    ASSERT_TRUE(url) << c.text << ": " << url.error().message;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->proto, c.proto) << c.text;
    EXPECT_EQ(url->to_string(), c.written);
  }
  // Credentials are kept for TURN and dropped for STUN, which leaves the user name empty.
  EXPECT_EQ(parse_url("turn:a", "u", "p")->username, "u");
  EXPECT_EQ(parse_url("stun:a", "u", "p")->username, "");
  // Some rows fail later than they seem to. "stun:a:b:3478" splits at its first colon after the
  // scheme, leaving "b:3478" as the port, and "stun:?x" loses its '?' part first and is then
  // refused for its empty host.
  const std::string_view bad[] = {"http://x",
                                  "stun",
                                  "stun:",
                                  "stun:host:",
                                  "stun:host:99999",
                                  "stun:host:+80",
                                  "stun://stun.example.org",
                                  "turn:t?transport=udp//x",
                                  "stun:a:b:3478",
                                  "stun:a%zz",
                                  "stun:?x",
                                  "turn:host?proto=udp",
                                  "turn:t?transport=",
                                  "turn:t?",
                                  "turn:[::1",
                                  "turn:[::1]x",
                                  "turn:ho st",
                                  "turn:host:12ab",
                                  "stunx:host"};
  for (auto text : bad) EXPECT_FALSE(parse_url(text)) << text;
}

}  // namespace
}  // namespace rtc::ice
