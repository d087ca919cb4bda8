/*
 * Checks two pure text functions on session descriptions by comparing what they return with exact
 * strings. One takes the certificate fingerprint out as upper-case text without colons, the other
 * drops connection attributes from media sections whose port is zero. Input line endings vary on
 * purpose, since both functions have to cope with CRLF and bare LF.
 */
#include "tq-core/session/sdp_text.hpp"

#include <gtest/gtest.h>

namespace tq::core::session {
namespace {

TEST(SdpFingerprintTest, Cases) {
  struct Case {
    std::string_view sdp;
    std::optional<std::string> fingerprint;
  };
  // The first fingerprint line decides: when it has no value after the hash name the result is
  // empty, even though the next line holds AA:BB. Otherwise the second word is taken and later
  // words are ignored.
  const Case cases[] = {
      {"v=0\r\na=fingerprint:sha-256 ab:cd:ef\r\n", "ABCDEF"},
      {"v=0\na=fingerprint:sha-256 ab:cd:ef", "ABCDEF"},       // bare LF, no final LF
      {"v=0\r\n   a=fingerprint:sha-1  0a:1B  \r\n", "0A1B"},  // trimmed before the test
      {"a=fingerprint:sha-256\r\na=fingerprint:sha-256 AA:BB\r\n", std::nullopt},
      {"a=fingerprint:   \r\n", std::nullopt},
      {"a=fingerprint:sha-256 aa extra\r\n", "AA"},
      {"a=fingerprint:whatever x:y:z\r\n", "XYZ"},  // any hash name
      {"v=0\r\nm=audio 9 UDP 0\r\na=fingerprint:sha-256 01:02\r\na=fingerprint:sha-256 03\r\n",
       "0102"},
      {"a=fingerprint:sha-256\u00A0aa:bb\r\n", "AABB"},  // Unicode white space splits
      {"a=fingerprin:sha-256 aa\r\n", std::nullopt},
      {"v=0\r\ns=-\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sdp_fingerprint(c.sdp), c.fingerprint) << c.sdp;
}

TEST(StripRejectedMediaTest, DropsTransportLinesOfRejectedSectionsOnly) {
  // The session-level ufrag stays because no media section has begun. The blank line does not end
  // the rejected section, so the end-of-candidates after it still goes, while the indented
  // candidate stays because lines are matched untrimmed here.
  const std::string in =
      "v=0\r\n"
      "a=ice-ufrag:sess\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=ice-ufrag:abcd\r\n"
      "a=ice-pwd:secret\r\n"
      "a=ice-options:trickle\r\n"
      "a=mid:0\r\n"
      "a=fingerprint:sha-256 AA\r\n"
      "a=setup:actpass\r\n"
      "a=candidate:1 1 udp 1 1.2.3.4 9 typ host\r\n"
      " a=candidate:indented\r\n"
      "\r\n"
      "a=end-of-candidates\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
      "a=ice-ufrag:efgh\r\n"
      "a=candidate:2 1 udp 1 1.2.3.4 9 typ host\r\n"
      "a=end-of-candidates";
  const std::string expected =
      "v=0\r\n"
      "a=ice-ufrag:sess\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=mid:0\r\n"
      " a=candidate:indented\r\n"
      "\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
      "a=ice-ufrag:efgh\r\n"
      "a=candidate:2 1 udp 1 1.2.3.4 9 typ host\r\n"
      "a=end-of-candidates";
  EXPECT_EQ(strip_rejected_media_attributes(in), expected);
}

TEST(StripRejectedMediaTest, PortReadings) {
  struct Case {
    std::string_view port;
    bool rejected;
  };
  // 4294967296 is 2^32, which would wrap to 0 in 32 bits but must not count as zero; twenty zeros
  // must, whatever their length.
  const Case cases[] = {{"0", true},   {"+0", true},
                        {"000", true}, {"0/2", false},
                        {"-0", false}, {"+", false},
                        {"", false},   {"4294967296", false},
                        {"9", false},  {"00000000000000000000", true}};
  for (const Case& c : cases) {
    const std::string sdp = "m=audio " + std::string(c.port) + " RTP/AVP 0\na=setup:active\n";
    const std::string out = strip_rejected_media_attributes(sdp);
    EXPECT_EQ(out.find("a=setup") == std::string::npos, c.rejected) << c.port;
  }
  // A missing port field leaves the section as it is.
  EXPECT_EQ(strip_rejected_media_attributes("m=audio\na=setup:active\n"),
            "m=audio\na=setup:active\n");
}

TEST(StripRejectedMediaTest, LineEndingsSurvive) {
  // The removed line takes its own CRLF with it, so the last LF remains as an empty line.
  const std::string in = "m=audio 0 X\n\ra=mid:1\r\r\na=setup:x\r\n\n";
  EXPECT_EQ(strip_rejected_media_attributes(in), "m=audio 0 X\n\ra=mid:1\r\r\n\n");
}

}  // namespace
}  // namespace tq::core::session
