/*
 * Tests the description parser and the typed attribute readers together. A long browser-style
 * offer is parsed, written back and inspected field by field; tables of short inputs then cover
 * round trips, the ICE credential rules, the exact error texts and malformed descriptions. Inputs
 * are mostly written with plain line feeds and turned into CR LF by crlf, since marshal writes
 * that form. The last test goes the other way and builds a description in code before parsing its
 * text.
 */
#include "rtc/sdp/sdp.hpp"

#include <gtest/gtest.h>

#include "rtc/sdp/attributes.hpp"

namespace rtc::sdp {
namespace {

// Puts a CR before each LF. The input must not contain CR LF already, or the line ends would come
// out with two CRs.
std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A browser-style offer: video with RTP extras, then a data section, BUNDLE, trickle.
const std::string kOffer = crlf(R"(v=0
o=- 4611731400430051336 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0 1
a=extmap-allow-mixed
a=msid-semantic: WMS stream1
m=video 9 UDP/TLS/RTP/SAVPF 96 97
c=IN IP4 0.0.0.0
b=AS:2500
a=rtcp:9 IN IP4 0.0.0.0
a=candidate:1 1 udp 2113937151 192.168.1.10 54321 typ host generation 0 network-cost 999
a=candidate:2 1 udp 1677729535 203.0.113.4 40000 typ srflx raddr 192.168.1.10 rport 54321
a=end-of-candidates
a=ice-ufrag:F7gI
a=ice-pwd:x9cml/YzichV2+XlhiMu8g
a=ice-options:trickle renomination
a=fingerprint:sha-256 D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:0F
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:toffset
a=extmap:3/sendonly http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=sendrecv
a=msid:stream1 track1
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:96 H264/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtcp-fb:* transport-cc
a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=ssrc-group:FID 1111 2222
a=ssrc:1111 cname:abc
a=ssrc:1111 msid:stream1 track1
a=ssrc:2222 cname:abc
a=x-unknown-thing:keep me
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:F7gI
a=ice-pwd:x9cml/YzichV2+XlhiMu8g
a=fingerprint:sha-256 D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:0F
a=setup:actpass
a=mid:1
a=sctp-port:5000
a=max-message-size:262144
)");

// Depends on the offer listing its lines in the sequence that marshal writes; a line added to
// kOffer in another place would break the text comparison even if it parses.
TEST(Sdp, ParsesABrowserOfferAndWritesItBackUnchanged) {
  auto sd = parse_sdp(kOffer);
  // An assertion rather than an expectation, since the lines below dereference the result.
  ASSERT_TRUE(sd) << sd.error().message;
  EXPECT_EQ(sd->origin.session_id, 4611731400430051336u);
  EXPECT_EQ(sd->origin.session_version, 2u);
  // Stops the test here if the count is wrong, because both sections are indexed below.
  ASSERT_EQ(sd->media.size(), 2u);
  EXPECT_EQ(sd->marshal(), kOffer);
  // LF-only input parses to the same description.
  std::string lf = kOffer;
  std::erase(lf, '\r');
  EXPECT_EQ(parse_sdp(lf).value(), *sd);

  const auto& video = sd->media[0];
  const auto& data = sd->media[1];
  EXPECT_EQ(video.media, "video");
  EXPECT_EQ(video.formats, (std::vector<std::string>{"96", "97"}));
  EXPECT_EQ(video.bandwidths[0], (Bandwidth{"AS", 2500}));
  EXPECT_EQ(video.mid(), "0");
  // The offer's "a=sendrecv" has no value, so this also shows that directions are found by key.
  EXPECT_EQ(direction(video), Direction::kSendRecv);
  EXPECT_EQ(setup(video), Setup::kActPass);
  EXPECT_TRUE(rtcp_mux(video));
  EXPECT_TRUE(rtcp_rsize(video));
  EXPECT_FALSE(rtcp_mux(data));
  EXPECT_EQ(fingerprints(video)[0].algorithm, "sha-256");
  EXPECT_EQ(rtpmaps(video)[0], (RtpMap{96, "H264", 90000, std::nullopt}));
  // Index 1 is the retransmission entry: its "apt=96" stays plain text and is not resolved to
  // payload type 96.
  EXPECT_EQ(fmtps(video)[1], (Fmtp{97, "apt=96"}));
  auto fbs = rtcp_fbs(video);
  // Four entries: three for payload type 96 and one for the wildcard. The two checks below cover a
  // parameter that is present and a payload type that is absent.
  ASSERT_EQ(fbs.size(), 4u);
  EXPECT_EQ(fbs[2], (RtcpFb{96, "nack", "pli"}));
  EXPECT_EQ(fbs[3], (RtcpFb{std::nullopt, "transport-cc", ""}));
  auto ext = extmaps(video);
  ASSERT_EQ(ext.size(), 2u);
  // The second extension is written as "3/sendonly", so the id and the direction must be separated
  // at the slash.
  EXPECT_EQ(ext[1].direction, Direction::kSendOnly);
  EXPECT_EQ(ext[1].id, 3);
  EXPECT_EQ(ssrc_groups(video)[0], (SsrcGroup{"FID", {1111, 2222}}));
  // The value holds a space, which shows that just the first space ends the SSRC number.
  EXPECT_EQ(ssrcs(video)[1], (Ssrc{1111, "msid", "stream1 track1"}));
  EXPECT_EQ(msids(video)[0], (Msid{"stream1", "track1"}));
  EXPECT_EQ(video.value("x-unknown-thing"), "keep me");
  EXPECT_EQ(groups(*sd)[0], (Group{"BUNDLE", {"0", "1"}}));
  EXPECT_EQ(sctp_port(data), 5000);
  EXPECT_EQ(max_message_size(data), 262144u);
  auto cands = candidates(video);
  ASSERT_EQ(cands.size(), 2u);
  // The second candidate is the "srflx" one, so this checks the type and that list order is kept.
  EXPECT_EQ(cands[1].type, ice::CandidateType::kServerReflexive);
  EXPECT_TRUE(end_of_candidates(video));
  EXPECT_FALSE(end_of_candidates(data));
  // The option stands in the video section alone, so the search must go beyond the session level.
  EXPECT_TRUE(has_ice_option(*sd, "trickle"));
  EXPECT_FALSE(has_ice_option(*sd, "ice2"));
  // Both sections carry the same ufrag and pwd, which is what makes them agree instead of
  // conflict.
  EXPECT_EQ(remote_ice_credentials(*sd).value(),
            (IceCredentials{"F7gI", "x9cml/YzichV2+XlhiMu8g"}));
}

// Parsing and writing must give back the same text, with the optional parts present: channels,
// direction, extension attributes, wildcard and feedback parameter.
TEST(Sdp, TypedAttributesRoundTrip) {
  EXPECT_EQ(to_value(parse_rtpmap("111 opus/48000/2").value()), "111 opus/48000/2");
  EXPECT_EQ(to_value(parse_extmap("4/recvonly urn:x:y ext").value()), "4/recvonly urn:x:y ext");
  EXPECT_EQ(to_value(parse_ssrc("42 cname:x").value()), "42 cname:x");
  EXPECT_EQ(to_value(parse_ssrc_group("SIM 1 2 3").value()), "SIM 1 2 3");
  EXPECT_EQ(to_value(parse_msid("- t").value()), "- t");
  EXPECT_EQ(to_value(parse_rtcp_fb("* ccm fir").value()), "* ccm fir");
  EXPECT_EQ(to_value(parse_group("BUNDLE a b").value()), "BUNDLE a b");
  // The algorithm is the one part that does not come back as given, as it is lowercased, so it is
  // checked apart from the round trips.
  EXPECT_EQ(parse_fingerprint("SHA-256 AB:CD")->algorithm, "sha-256");
  // Rows are written as "key:value", and the flag tells whether the value should parse. They cover
  // a payload type above 127, a missing clock rate, id 0, an unknown direction, a number that is
  // not one, missing fields and characters that are not hex.
  const std::pair<const char*, bool> bad[] = {
      {"rtpmap:300 x/9", false},  {"rtpmap:96 H264", false},
      {"extmap:0 urn:x", false},  {"extmap:1/sideways urn:x", false},
      {"ssrc:x cname:y", false},  {"fmtp:96", false},
      {"rtcp-fb:96", false},      {"fingerprint:sha-256 ZZ", false},
      {"ssrc-group:FID a", false}};
  for (const auto& [text, ok] : bad) {
    std::string_view t(text);
    // Cuts at the first colon, as colons also occur later in values such as "x cname:y".
    auto key = t.substr(0, t.find(':'));
    auto value = t.substr(t.find(':') + 1);
    // The final branch takes any key not named above it, so a row with a new key needs its own
    // branch or it would be tested with the SSRC group parser.
    bool parsed = key == "rtpmap"        ? bool(parse_rtpmap(value))
                  : key == "extmap"      ? bool(parse_extmap(value))
                  : key == "ssrc"        ? bool(parse_ssrc(value))
                  : key == "fmtp"        ? bool(parse_fmtp(value))
                  : key == "rtcp-fb"     ? bool(parse_rtcp_fb(value))
                  : key == "fingerprint" ? bool(parse_fingerprint(value))
                                         : bool(parse_ssrc_group(value));
    EXPECT_EQ(parsed, ok) << text;
  }
}

// Supplies the four opening lines so that cases hold just what they test. Both arguments use LF
// and need a line end of their own, and the session part comes first because attributes after an
// "m=" line belong to that section.
std::string with_media(std::string_view session, std::string_view media) {
  return crlf("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n" + std::string(session) +
              std::string(media));
}

// The rows check the lookup order: session level first, then sections that are not inactive, then
// inactive ones. In the last row the pwd is missing, and a ufrag alone must give nullopt.
TEST(Sdp, IceCredentialsFollowTheSectionOrderRule) {
  struct Case {
    std::string session;
    std::string media;
    std::optional<IceCredentials> expected;
  };
  const Case cases[] = {
      {"a=ice-ufrag:S\na=ice-pwd:SP\n", "m=audio 9 RTP/AVP 0\na=ice-ufrag:M\na=ice-pwd:MP\n",
       IceCredentials{"S", "SP"}},
      // An inactive section first: the active section's values win.
      {"",
       "m=audio 9 RTP/AVP 0\na=inactive\na=ice-ufrag:I\na=ice-pwd:IP\n"
       "m=video 9 RTP/AVP 96\na=ice-ufrag:A\na=ice-pwd:AP\n",
       IceCredentials{"A", "AP"}},
      {"", "m=audio 9 RTP/AVP 0\na=inactive\na=ice-ufrag:I\na=ice-pwd:IP\n",
       IceCredentials{"I", "IP"}},
      // ufrag and pwd are looked up independently.
      {"a=ice-ufrag:S\n", "m=audio 9 RTP/AVP 0\na=ice-pwd:MP\n", IceCredentials{"S", "MP"}},
      {"", "m=audio 9 RTP/AVP 0\na=ice-ufrag:M\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value() call is expected to succeed; these inputs are well formed, and just the
    // credentials differ.
    auto sd = parse_sdp(with_media(c.session, c.media)).value();
    EXPECT_EQ(ice_credentials(sd), c.expected) << c.media;
  }
}

TEST(Sdp, RemoteCredentialErrorsKeepTheirTexts) {
  struct Case {
    std::string media;
    std::string error;
  };
  // The first two rows leave out one credential. In the other two the second section changes one
  // of them, "u" to "v" or "p" to "q", and leaves out the other, so a single conflict is possible
  // in each.
  const Case cases[] = {
      {"m=audio 9 RTP/AVP 0\na=ice-pwd:p\n", "set_remote_description called with no ice-ufrag"},
      {"m=audio 9 RTP/AVP 0\na=ice-ufrag:u\n", "set_remote_description called with no ice-pwd"},
      {"m=audio 9 RTP/AVP 0\na=ice-ufrag:u\na=ice-pwd:p\nm=video 9 RTP/AVP 96\na=ice-ufrag:v\n",
       "set_remote_description called with multiple conflicting ice-ufrag values"},
      {"m=audio 9 RTP/AVP 0\na=ice-ufrag:u\na=ice-pwd:p\nm=video 9 RTP/AVP 96\na=ice-pwd:q\n",
       "set_remote_description called with multiple conflicting ice-pwd values"},
  };
  for (const auto& c : cases) {
    auto sd = parse_sdp(with_media("", c.media)).value();
    auto r = remote_ice_credentials(sd);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(r) << c.media;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(Sdp, RefusesMalformedDescriptions) {
  // Most rows break one rule in an otherwise valid text: a missing or wrong version, a missing
  // origin or name, a session id that is not a number, too few fields, a line without "=". Port
  // 70000 does not fit 16 bits, and "s=again" is refused because it follows a media line.
  const std::string cases[] = {
      "",
      "o=- 1 1 IN IP4 0.0.0.0\r\n",
      "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n",
      "v=0\r\ns=-\r\n",
      "v=0\r\no=- x 1 IN IP4 0.0.0.0\r\ns=-\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=audio\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=audio 70000 RTP/AVP 0\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\ns=again\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nbogus\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nb=AS\r\n",
  };
  for (const auto& text : cases) {
    auto r = parse_sdp(text);
    EXPECT_FALSE(r) << text;
    // The expectation above does not end the test on failure, so the error is read just when there
    // is one.
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::kInvalidSdp);
    }
  }
}

// Fields not set here keep their defaults, such as port 9 and the 0 0 timing, and these have to
// survive the trip through text as well.
TEST(Sdp, BuildsAndAddsCandidates) {
  SessionDescription sd;
  sd.origin.session_id = 7;
  MediaDescription m;
  m.media = "application";
  m.protocol = "UDP/DTLS/SCTP";
  m.formats = {"webrtc-datachannel"};
  m.add("mid", "0");
  ice::Candidate c =
      ice::make_host_candidate(SocketAddress::parse("10.0.0.1:5000").value(), Protocol::kUdp)
          .value();
  add_candidate(m, c);
  // Added without a value, so it must be written without a colon, as the text check below expects.
  m.add("end-of-candidates");
  // Copies the section, so a later change to m would not reach sd.
  sd.media.push_back(m);
  auto text = sd.marshal();
  EXPECT_NE(text.find("a=candidate:" + ice::to_sdp_value(c) + "\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=end-of-candidates\r\n"), std::string::npos);
  auto back = parse_sdp(text).value();
  // Compares whole descriptions. It holds because the default timing is written as "t=0 0" and
  // read back as one equal entry, not a second one.
  EXPECT_EQ(back, sd);
  // Goes one step beyond comparing text: the candidate parsed from the line must equal the one it
  // was written from.
  EXPECT_EQ(candidates(back.media[0])[0], c);
}

}  // namespace
}  // namespace rtc::sdp
