/*
 * Checks that generated certificates carry a well-formed SHA-256 fingerprint, and that an
 * attribute value parses to one normal spelling or to nothing when it is malformed.
 */
#include "rtc/dtls/certificate.hpp"

#include <gtest/gtest.h>

namespace rtc::dtls {
namespace {

TEST(Certificate, FreshCertificatesHaveDistinctSha256Fingerprints) {
  auto a = Certificate::generate();
  auto b = Certificate::generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->fingerprint().algorithm, "sha-256");
  // A SHA-256 digest is 32 bytes, so 32 hex pairs joined by 31 colons make 95 characters.
  EXPECT_EQ(a->fingerprint().value.size(), 32u * 3 - 1);
  EXPECT_NE(a->fingerprint(), b->fingerprint());
  // Upper-case hex pairs with colons, as SDP carries them.
  for (char c : a->fingerprint().value)
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == ':');
  EXPECT_EQ(fingerprint_of(a->x509(), "SHA-256")->value, a->fingerprint().value);
  EXPECT_FALSE(fingerprint_of(a->x509(), "md5"));
}

TEST(Fingerprint, ParsesTheAttributeValue) {
  struct Case {
    const char* text;
    std::optional<Fingerprint> want;
  };
  // Parsing lowers the algorithm and raises the hex, so values compare equal whatever case the
  // peer wrote; a lone digit, missing colons or trailing text refuse the whole value.
  const Case cases[] = {
      {"sha-256 ab:CD:0f", Fingerprint{"sha-256", "AB:CD:0F"}},
      {"SHA-1 00:11", Fingerprint{"sha-1", "00:11"}},
      {"  sha-256   AB:CD  ", Fingerprint{"sha-256", "AB:CD"}},
      {"sha-256", std::nullopt},
      {"sha-256 ABCD", std::nullopt},
      {"sha-256 AB:C", std::nullopt},
      {"sha-256 AB:CD extra", std::nullopt},
      {"sha-256 XY:CD", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Fingerprint::parse(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace rtc::dtls
