// The key exchange: a golden run checked value by value against libsodium and the shared
// vector file, the two sides' state records end to end, and every failure with its text.
#include "tq-core/pake/pake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/json/src.hpp>  // header-only Boost.JSON, in this one file
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"
#include "tq-base/base64.hpp"
#include "tq-base/hex.hpp"

namespace tq::core::pake {
namespace {

std::string hex(std::span<const uint8_t> b) { return base::to_hex(b); }

// The span only borrows the string's storage, so the string must outlive its use. A temporary or a
// literal is fine inside one call expression.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Gives a certificate fingerprint as text. The transcript takes in these 64 characters rather than
// the 32 raw hash bytes, so the letter case changes the result. The recorded transcript shows the
// length prefix as 00000040, which is 64.
std::string upper_hex_sha256(std::string_view text) {
  Bytes32 h;
  crypto_hash_sha256(h.data(), bytes_of(text).data(), text.size());
  return base::to_hex(h, base::HexCase::kUpper);
}

// Byte i is first + i, so 0x01 gives 0x01..0x40 and 0x41 gives 0x41..0x80. The cast wraps modulo
// 256 once first exceeds 0xC0.
std::array<uint8_t, 64> counting_bytes(uint8_t first) {
  std::array<uint8_t, 64> b;
  for (int i = 0; i < 64; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The golden run: kind "pin", the secret as typed, device 123456789, x and y the wide
// reductions of 0x01..0x40 and 0x41..0x80, fingerprints of two made-up certificates.
constexpr std::string_view kSecretTyped = "  AB3K9M ";
// Enters the transcript behind the prefix "host:", making a field of 5 + 9 = 14 bytes, hence the
// 0000000e in the recorded transcript.
constexpr std::string_view kDeviceId = "123456789";

// The members are text: lower-case hex in the first line, base64 in the second. It is filled by
// position in three places, and because each member is a string, a changed order still compiles
// and mixes up values. x and y are the scalars, X and Y the points; x_b64 and y_b64 encode the
// points.
struct Golden {
  std::string m, n, w, x, y, X, Y, K, transcript, th, host_mac, viewer_mac;
  std::string x_b64, y_b64, host_mac_b64, viewer_mac_b64;
};

// Every value of the golden run, recorded once; the web viewer's tests read the same
// values from tq-core/tests/pake_vectors.json.
const Golden kGolden = {
    "9e46636dea4b0b1b2cef93465c395dcb8aaf7418382f9fc60db66e2813bab954",
    "2611fa6652de8eaa9ca80f5f3937597fde1c4229385d9dd12e029c87f7152305",
    "bcff6174d1afaaf935267616be2e822d613b77562bd9b4debf8c06ad1160b801",
    "c91e0907d114fd83c1edc396490bb2dafa43c19815b0354e70dc80c317c3cb0a",
    "2b7ca133ae48e2e38e0fefd8894f81823cecf9d3ca70d936e5c13f76eb4f0801",
    "68e477f7fc5e79b4bf20c00bfe1e2b9c4cb3b0157a408f6090a6313fc1590058",
    "e0a6bd055fbbcf6679c3702583c777882f4be88ef6adced4889446b141682e66",
    "56a340a2b80e31f376e509cd960dee59d9f8fb25b2f62eb4dd198cb4d73bf518",
    "000000067669657765720000000e686f73743a3132333435363738390000002068e477f7fc5e79b4bf20c00bfe1e2b"
    "9c4cb3b0157a408f6090a6313fc159005800000020e0a6bd055fbbcf6679c3702583c777882f4be88ef6adced48894"
    "46b141682e660000002056a340a2b80e31f376e509cd960dee59d9f8fb25b2f62eb4dd198cb4d73bf51800000020bc"
    "ff6174d1afaaf935267616be2e822d613b77562bd9b4debf8c06ad1160b80100000040333533424642373232304334"
    "3235423938463643373636363439323839463031443446464342423444413835374534324646353246453031344435"
    "3745344244000000403735334332374337363039334544373043444334334632413836343243363330393346463431"
    "3235303839313745453031424642304344384239373045413232",
    "8610db790753ccc8e1e9748735c30fd86776b6900ca2bec0ed68cf5e2dcb3e1e",
    "f5aeb24120a90e280129b0665a51a11f514b1f636778610eebae7d42bc2178bd",
    "8a892e4de40f1ef8843bbe66a4188548b7d368ae1466995779caf7a6eadf9fc6",
    "aOR39/xeebS/IMAL/h4rnEyzsBV6QI9gkKYxP8FZAFg=",
    "4Ka9BV+7z2Z5w3Alg8d3iC9L6I72rc7UiJRGsUFoLmY=",
    "9a6yQSCpDigBKbBmWlGhH1FLH2NneGEO6659QrwheL0=",
    "iokuTeQPHviEO75mpBiFSLfTaK4UZplXecr3purfn8Y=",
};

// The length macro counts the terminating NUL, so 32 bytes reserve 45 characters and the resize
// leaves 44. The variant is the standard alphabet with padding, to match base::base64_encode.
std::string b64(std::span<const uint8_t> b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The whole run computed with libsodium alone (and a hand-built transcript).
Golden sodium_golden() {
  Golden g;
  // Derives a generator from its label. The point map consumes 64 bytes, which is why the label
  // goes through SHA-512 and not SHA-256.
  auto from_label = [](std::string_view label) {
    std::array<uint8_t, 64> h;
    crypto_hash_sha512(h.data(), bytes_of(label).data(), label.size());
    Bytes32 p;
    crypto_core_ristretto255_from_hash(p.data(), h.data());
    return p;
  };
  // The labels are spelled out here instead of taken from kGeneratorLabelM and kGeneratorLabelN,
  // so a changed constant shows up as a mismatch.
  const Bytes32 m = from_label("quorvane-pake-v1/M"), n = from_label("quorvane-pake-v1/N");
  // The input is label, kind, one zero byte, then the secret already trimmed and lower-cased. The
  // zero byte needs its own std::string(1, '\0'), because appending a "\0" literal would add
  // nothing.
  std::string pw_input =
      std::string("quorvane-pake-v1/pw") + "pin" + std::string(1, '\0') + "ab3k9m";
  std::array<uint8_t, 64> h;
  crypto_hash_sha512(h.data(), bytes_of(pw_input).data(), pw_input.size());
  Bytes32 w, x, y;
  crypto_core_ristretto255_scalar_reduce(w.data(), h.data());
  crypto_core_ristretto255_scalar_reduce(x.data(), counting_bytes(0x01).data());
  crypto_core_ristretto255_scalar_reduce(y.data(), counting_bytes(0x41).data());
  // Computes s*B + w*G, the point a side sends: its ephemeral public point masked by the password
  // scalar. The multiplications return nonzero when the result is the identity, hence the checks
  // on their results.
  auto blind = [](const Bytes32& s, const Bytes32& w_, const Bytes32& gen) {
    Bytes32 a, b, out;
    EXPECT_EQ(crypto_scalarmult_ristretto255_base(a.data(), s.data()), 0);
    EXPECT_EQ(crypto_scalarmult_ristretto255(b.data(), w_.data(), gen.data()), 0);
    crypto_core_ristretto255_add(out.data(), a.data(), b.data());
    return out;
  };
  const Bytes32 X = blind(x, w, m), Y = blind(y, w, n);
  Bytes32 wm, diff, K;
  // This is the host's way to K: X - w*M leaves x*B, and multiplying by y gives y*x*B. The
  // unmasking works only with the same w that went into X.
  EXPECT_EQ(crypto_scalarmult_ristretto255(wm.data(), w.data(), m.data()), 0);
  crypto_core_ristretto255_sub(diff.data(), X.data(), wm.data());
  EXPECT_EQ(crypto_scalarmult_ristretto255(K.data(), y.data(), diff.data()), 0);
  std::vector<uint8_t> t;
  // Appends a four-byte big-endian length and then the bytes. The shifts 24, 16, 8, 0 turn 14 into
  // 00 00 00 0e. The prefix keeps neighbouring fields from running into each other.
  auto field = [&t](std::span<const uint8_t> f) {
    const uint32_t len = static_cast<uint32_t>(f.size());
    for (int s = 24; s >= 0; s -= 8) t.push_back(static_cast<uint8_t>(len >> s));
    t.insert(t.end(), f.begin(), f.end());
  };
  const std::string host_fp = upper_hex_sha256("host-cert");
  const std::string viewer_fp = upper_hex_sha256("viewer-cert");
  // The order of these eight fields is part of the protocol: swapping two of them, such as the
  // fingerprints, changes the hash and with it both MACs.
  field(bytes_of("viewer"));
  field(bytes_of("host:123456789"));
  field(X);
  field(Y);
  field(K);
  field(w);
  field(bytes_of(host_fp));
  field(bytes_of(viewer_fp));
  Bytes32 th, host_mac, viewer_mac;
  crypto_hash_sha256(th.data(), t.data(), t.size());
  // The transcript hash is the 32-byte key and the label is the message. The literals 12 and 14
  // are the label lengths without the NUL and must change with the labels.
  crypto_auth_hmacsha256(host_mac.data(), bytes_of("host-confirm").data(), 12, th.data());
  crypto_auth_hmacsha256(viewer_mac.data(), bytes_of("viewer-confirm").data(), 14, th.data());
  g = {hex(m), hex(n), hex(w),        hex(x),         hex(y),        hex(X),
       hex(Y), hex(K), hex(t),        hex(th),        hex(host_mac), hex(viewer_mac),
       b64(X), b64(Y), b64(host_mac), b64(viewer_mac)};
  return g;
}

// Uses the project's own reduction, while sodium_golden reduces the same bytes with libsodium, so
// comparing x and y also checks the reduction.
Scalar wide_reduction(uint8_t first) {
  return ristretto::scalar_from_wide_bytes(counting_bytes(first));
}

class PakeTest : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 if it has already run and -1 on failure, so any value
  // from 0 up will do.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  const std::string host_fp_ = upper_hex_sha256("host-cert");
  const std::string viewer_fp_ = upper_hex_sha256("viewer-cert");
};

// Uses EXPECT so that one run reports each value that differs. An early value feeds later ones: a
// wrong w also spoils X, Y, K, the hash and the MACs, so look at the first mismatch first.
void expect_same(const Golden& a, const Golden& b) {
  EXPECT_EQ(a.m, b.m);
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.w, b.w);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.X, b.X);
  EXPECT_EQ(a.Y, b.Y);
  EXPECT_EQ(a.K, b.K);
  EXPECT_EQ(a.transcript, b.transcript);
  EXPECT_EQ(a.th, b.th);
  EXPECT_EQ(a.host_mac, b.host_mac);
  EXPECT_EQ(a.viewer_mac, b.viewer_mac);
  EXPECT_EQ(a.x_b64, b.x_b64);
  EXPECT_EQ(a.y_b64, b.y_b64);
  EXPECT_EQ(a.host_mac_b64, b.host_mac_b64);
  EXPECT_EQ(a.viewer_mac_b64, b.viewer_mac_b64);
}

TEST_F(PakeTest, GoldenRunMatchesLibsodiumAndTheRecordedValues) {
  const Scalar x = wide_reduction(0x01), y = wide_reduction(0x41);
  // The viewer gets the secret as typed and the host gets "ab3k9m", so the run succeeds only if
  // both reduce to the same password scalar. Passing x and y in makes the run repeatable.
  const PakeViewerState viewer = pake_viewer_start_with(AuthKind::kPin, kSecretTyped, kDeviceId, x);
  const auto reply = pake_host_respond_with(AuthKind::kPin, "ab3k9m", viewer.x_point, kDeviceId,
                                            host_fp_, viewer_fp_, y);
  ASSERT_TRUE(reply);
  // The viewer needs the host's point and MAC along with both fingerprints. Its result is the
  // confirm MAC, which the host then checks against the state kept in its reply.
  const Result<Bytes32> confirm =
      pake_viewer_finish(viewer, reply->y_point, reply->mac, host_fp_, viewer_fp_);
  ASSERT_TRUE(confirm) << confirm.error().display();
  EXPECT_TRUE(pake_host_check(reply->state, *confirm));

  // Recomputes K as y*(X - w*M) from the group functions, so that it can be compared and fed to
  // pake_transcript below.
  const Bytes32 k = ristretto::ristretto_compress(ristretto::scalar_mul(
      ristretto::point_sub(*ristretto::ristretto_decompress(viewer.x_point),
                           ristretto::scalar_mul(derive_generator(kGeneratorLabelM), viewer.w)),
      y));
  Golden ours;
  ours.m = hex(ristretto::ristretto_compress(derive_generator(kGeneratorLabelM)));
  ours.n = hex(ristretto::ristretto_compress(derive_generator(kGeneratorLabelN)));
  ours.w = hex(viewer.w);
  ours.x = hex(x);
  ours.y = hex(y);
  ours.X = hex(viewer.x_point);
  ours.Y = hex(reply->y_point);
  ours.K = hex(k);
  ours.th = hex(reply->state.transcript_hash);
  // Ties the recomputed K to the run: the hash equals the one in the host's state only if K and
  // the other inputs are the same.
  EXPECT_EQ(hex(pake_transcript(kDeviceId, viewer.x_point, reply->y_point, k, viewer.w, host_fp_,
                                viewer_fp_)),
            ours.th);
  ours.host_mac = hex(reply->mac);
  ours.viewer_mac = hex(*confirm);
  ours.x_b64 = base::base64_encode(viewer.x_point);
  ours.y_b64 = base::base64_encode(reply->y_point);
  ours.host_mac_b64 = base::base64_encode(reply->mac);
  ours.viewer_mac_b64 = base::base64_encode(*confirm);

  const Golden sodium = sodium_golden();
  ours.transcript = sodium.transcript;  // built by hand in the oracle; checked through TH
  // The transcript strings are equal by construction in this call. The next call is the one that
  // compares libsodium's transcript with the recorded one.
  expect_same(ours, sodium);
  expect_same(ours, kGolden);
}

TEST_F(PakeTest, VectorFileHoldsTheGoldenRun) {
  // The path starts at the source directory, so the test does not depend on the working directory.
  std::ifstream in(test::source_dir() + "/tq-core/tests/pake_vectors.json");
  ASSERT_TRUE(in) << "pake_vectors.json not found";
  std::stringstream text;
  text << in.rdbuf();
  const boost::json::value doc = boost::json::parse(text.str());
  // at() throws on an absent group or key, so a renamed entry ends the test instead of comparing
  // as empty.
  auto str = [&doc](const char* group, const char* key) {
    return std::string(doc.at(group).at(key).as_string());
  };
  EXPECT_EQ(str("constants", "protocol_label"), kProtocolLabel);
  EXPECT_EQ(str("constants", "password_label"), kPasswordLabel);
  EXPECT_EQ(str("constants", "generator_label_m"), kGeneratorLabelM);
  EXPECT_EQ(str("constants", "generator_label_n"), kGeneratorLabelN);
  EXPECT_EQ(str("constants", "host_confirm_label"), kHostConfirmLabel);
  EXPECT_EQ(str("constants", "viewer_confirm_label"), kViewerConfirmLabel);
  EXPECT_EQ(str("constants", "viewer_identity"), kViewerIdentity);
  EXPECT_EQ(str("constants", "host_identity_prefix"), kHostIdentityPrefix);
  EXPECT_EQ(str("inputs", "kind"), "pin");
  EXPECT_EQ(str("inputs", "secret"), kSecretTyped);
  EXPECT_EQ(str("inputs", "device_id"), kDeviceId);
  // The file holds the 64 bytes before reduction, so a reader of the vectors can check its own
  // reduction against the reduced x and y under "values".
  EXPECT_EQ(str("inputs", "x_wide"), hex(counting_bytes(0x01)));
  EXPECT_EQ(str("inputs", "y_wide"), hex(counting_bytes(0x41)));
  EXPECT_EQ(str("inputs", "host_fingerprint"), host_fp_);
  EXPECT_EQ(str("inputs", "viewer_fingerprint"), viewer_fp_);
  // Filled by position, in the member order of Golden. The file's names differ from the members:
  // auth_start_x lands in x_b64 and auth_confirm_mac in viewer_mac_b64.
  const Golden file = {str("values", "M"),
                       str("values", "N"),
                       str("values", "w"),
                       str("values", "x"),
                       str("values", "y"),
                       str("values", "X"),
                       str("values", "Y"),
                       str("values", "K"),
                       str("values", "transcript"),
                       str("values", "TH"),
                       str("values", "host_mac"),
                       str("values", "viewer_mac"),
                       str("messages", "auth_start_x"),
                       str("messages", "auth_reply_y"),
                       str("messages", "auth_reply_mac"),
                       str("messages", "auth_confirm_mac")};
  expect_same(file, kGolden);
}

TEST_F(PakeTest, PasswordScalarTrimsEveryKindAndLowerCasesOnlyThePin) {
  struct Case {
    AuthKind kind;
    std::string_view typed, stored;
    bool same;
  };
  // Both columns pass through pake_password_scalar, so an upper-case stored PIN matches too. The
  // escapes U+00A0, U+3000 and U+2003 are spaces outside ASCII, which trimming must cover. U+00C9
  // takes two bytes in UTF-8, so lower-casing ASCII letters alone would leave it unchanged and
  // that row would not match.
  const Case cases[] = {
      {AuthKind::kPin, "  AB3K9M ", "ab3k9m", true},
      {AuthKind::kPin, "\u00A0\u3000ab3k9m\t\r\n", "AB3K9M", true},
      {AuthKind::kPin, "\u00C9T\u00C9", "\u00E9t\u00E9", true},  // Unicode lower-casing
      {AuthKind::kUnattended, " Secret1 ", "Secret1", true},
      {AuthKind::kUnattended, "secret1", "Secret1", false},
      {AuthKind::kHelp, "Help-Code", "help-code", false},
      {AuthKind::kAccount, "ACCT", "acct", false},
      {AuthKind::kAccount, "acct\u2003", "acct", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pake_password_scalar(c.kind, c.typed) == pake_password_scalar(c.kind, c.stored),
              c.same)
        << c.typed;
  }
  // The kind enters the hash.
  EXPECT_NE(pake_password_scalar(AuthKind::kPin, "x"), pake_password_scalar(AuthKind::kHelp, "x"));
}

TEST_F(PakeTest, TranscriptLengthsAreBigEndianAndAnAbsentFingerprintIsAnEmptyField) {
  const Bytes32 z{};
  const Bytes32 with_empty = pake_transcript("1", z, z, z, z, "", "");
  std::vector<uint8_t> t;
  // A short form of the length prefix: only the last byte is filled, which is enough because each
  // field here is under 256 bytes.
  auto field = [&t](std::span<const uint8_t> f) {
    t.insert(t.end(), {0, 0, 0, static_cast<uint8_t>(f.size())});
    t.insert(t.end(), f.begin(), f.end());
  };
  field(bytes_of("viewer"));
  field(bytes_of("host:1"));
  // Stands for X, Y, K and w, which are all zero here.
  for (int i = 0; i < 4; ++i) field(z);
  // An empty field still adds its four zero length bytes. The hashed input is therefore 10 + 10 +
  // 4 * 36 + 8 = 172 bytes, not 164.
  field({});
  field({});
  Bytes32 expected;
  crypto_hash_sha256(expected.data(), t.data(), t.size());
  EXPECT_EQ(hex(with_empty), hex(expected));
}

TEST_F(PakeTest, MacComparisonNeedsExactly32EqualBytes) {
  Bytes32 mac;
  randombytes_buf(mac.data(), mac.size());
  EXPECT_TRUE(macs_equal(mac, mac));
  // One flipped bit in the first, a middle and the last byte shows that the comparison covers both
  // ends of the MAC.
  for (size_t i : {size_t{0}, size_t{17}, size_t{31}}) {
    Bytes32 other = mac;
    other[i] ^= 0x01;
    EXPECT_FALSE(macs_equal(mac, other)) << i;
  }
  // The 31 bytes agree with the start of the MAC, so only the length can tell them apart. The
  // longer and the empty input below test the same rule.
  EXPECT_FALSE(macs_equal(mac, std::span(mac).first(31)));
  std::vector<uint8_t> longer(mac.begin(), mac.end());
  longer.push_back(0);
  EXPECT_FALSE(macs_equal(mac, longer));
  EXPECT_FALSE(macs_equal(mac, {}));
}

TEST_F(PakeTest, HmacMatchesLibsodium) {
  // The key is new on each run. It is 32 bytes, the key size that crypto_auth_hmacsha256 expects.
  Bytes32 key, ours, theirs;
  randombytes_buf(key.data(), key.size());
  ours = hmac_sha256(key, kViewerConfirmLabel);
  crypto_auth_hmacsha256(theirs.data(), bytes_of(kViewerConfirmLabel).data(),
                         kViewerConfirmLabel.size(), key.data());
  EXPECT_EQ(ours, theirs);
}

TEST_F(PakeTest, DecodePointTexts) {
  EXPECT_EQ(pake_decode_point(std::vector<uint8_t>(31)).error().display(), "bad point length");
  EXPECT_EQ(pake_decode_point(std::vector<uint8_t>(33)).error().display(), "bad point length");
  std::vector<uint8_t> odd(32);
  // Encodings are little-endian, so this is the odd number 1, a negative field element that
  // Ristretto refuses. The length is right, which gives the second error text.
  odd[0] = 1;
  EXPECT_EQ(pake_decode_point(odd).error().display(), "bad point");
  // Thirty-two zero bytes encode the identity, and the decoder accepts them.
  EXPECT_TRUE(pake_decode_point(std::vector<uint8_t>(32)));
}

}  // namespace
}  // namespace tq::core::pake
