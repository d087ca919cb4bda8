// The two sides' state records driven message by message, as the control tasks drive them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tq-base/base64.hpp"
#include "tq-core/pake/pake.hpp"

namespace tq::core::pake {
namespace {

using base::base64_decode;
using base::base64_encode;

// The host's ID here is bare digits, while the default viewer types it with spaces, so even the
// plain run covers separator removal.
constexpr std::string_view kHostId = "123456789";
constexpr std::string_view kHostFp = "AB01";
constexpr std::string_view kViewerFp = "CD02";

HostSecrets secrets() {
  HostSecrets s;
  // Stored in lower case; the default viewer types it in upper case, so a successful run depends
  // on the PIN being case-folded.
  s.pin = "ab3k9m";
  s.unattended_password = "Open Sesame";
  s.help_secret = "help-4711";
  s.account_secret = "acct-secret";
  return s;
}

// One run of the four messages; each step's outcome is kept.
struct Outcome {
  // Empty when the host refused the start message; the later fields then keep their defaults.
  std::optional<PakeHostExchange::Reply> reply;
  // Two levels: an empty optional means the viewer was not asked, while a Result with an error
  // means it was asked and rejected the host's reply.
  std::optional<Result<std::string>> confirm;
  std::optional<AuthKind> host_proved;
  bool viewer_proved = false;
};

// The inputs of both ends, with defaults that lead to a successful PIN exchange. Each end has its
// own copy of both fingerprints, so a test can alter what one end sees and leave the other alone.
struct Sides {
  std::string admitted = "pin";
  HostSecrets host_secrets = secrets();
  std::string viewer_kind = "pin";
  std::string viewer_secret = "AB3K9M";
  std::string viewer_target = "123 456 789";
  std::string host_id{kHostId};
  std::string host_fp_at_host{kHostFp}, viewer_fp_at_host{kViewerFp};
  std::string host_fp_at_viewer{kHostFp}, viewer_fp_at_viewer{kViewerFp};
};

Outcome run(const Sides& s) {
  Outcome r;
  PakeHostExchange host(s.admitted);
  PakeViewerExchange viewer;
  const auto start = viewer.start(s.viewer_kind, s.viewer_secret, s.viewer_target);
  r.reply = host.on_auth_start(start.kind, start.x, s.host_secrets, s.host_id, s.host_fp_at_host,
                               s.viewer_fp_at_host);
  // A refusal ends the run here, since the viewer has nothing to answer.
  if (!r.reply) return r;
  r.confirm =
      viewer.on_auth_reply(r.reply->y, r.reply->mac, s.host_fp_at_viewer, s.viewer_fp_at_viewer);
  // The outer optional was just set, so this tests the Result inside it: without a confirming MAC
  // there is nothing to hand back to the host.
  if (!*r.confirm) return r;
  r.host_proved = host.on_auth_confirm(r.confirm->value());
  // The viewer is told whether the host accepted its MAC, with no failure text, as the host's
  // result message would report it.
  r.viewer_proved =
      static_cast<bool>(viewer.on_auth_result(r.host_proved.has_value(), std::nullopt));
  return r;
}

TEST(PakeExchangeTest, ProvesEveryKindWithTheRightSecret) {
  struct Case {
    const char* kind;
    const char* typed;
  };
  // The typed forms carry harmless differences: outer blanks and letter case for the PIN, a
  // trailing blank for the unattended password, whose case still counts.
  const Case cases[] = {{"pin", " AB3k9M\t"},
                        {"unattended", "Open Sesame "},
                        {"help", "help-4711"},
                        {"account", "acct-secret"}};
  for (const Case& c : cases) {
    Sides s;
    // Host and viewer must name the same kind, otherwise the host refuses the start before the
    // secret matters.
    s.admitted = s.viewer_kind = c.kind;
    s.viewer_secret = c.typed;
    const Outcome r = run(s);
    // First that the viewer was reached, then that it accepted the host's MAC; the second test
    // would be invalid on an empty optional.
    ASSERT_TRUE(r.confirm && *r.confirm) << c.kind;
    ASSERT_TRUE(r.host_proved) << c.kind;
    EXPECT_EQ(auth_kind_text(*r.host_proved), c.kind);
    EXPECT_TRUE(r.viewer_proved) << c.kind;
  }
}

// The host may hold its ID as shown ("123 456 789"); both ends hash the digits alone.
TEST(PakeExchangeTest, SeparatorsInEitherEndsDeviceIdStillProve) {
  // Spaces, dashes, dots and outer blanks are tried, with the separators at the host, at the
  // viewer or at both.
  const std::pair<const char*, const char*> cases[] = {
      {"123 456 789", "123456789"}, {"123-456-789", "123 456 789"}, {" 123456789 ", "123.456.789"}};
  for (const auto& [at_host, at_viewer] : cases) {
    Sides s;
    s.host_id = at_host;
    s.viewer_target = at_viewer;
    const Outcome r = run(s);
    ASSERT_TRUE(r.confirm && *r.confirm) << at_host << " / " << at_viewer;
    EXPECT_TRUE(r.host_proved) << at_host;
    EXPECT_TRUE(r.viewer_proved) << at_host;
  }
}

// The host cannot see a mismatch from the first message, so it still replies. The viewer finds it
// when the host's MAC does not fit its own inputs, and no confirming MAC leaves the viewer.
TEST(PakeExchangeTest, MismatchesFailAtTheViewerWithTheWrongCodeText) {
  struct Case {
    const char* what;
    std::function<void(Sides&)> change;
  };
  const Case cases[] = {
      {"unattended password differing in case",
       [](Sides& s) {
         // Both kinds change together so that the host admits the exchange and letter case is the
         // one difference left.
         s.admitted = s.viewer_kind = "unattended";
         s.viewer_secret = "open sesame";
       }},
      {"wrong PIN", [](Sides& s) { s.viewer_secret = "ab3k9n"; }},
      {"other host digits", [](Sides& s) { s.viewer_target = "123456788"; }},
      {"host fingerprint changed on the way", [](Sides& s) { s.host_fp_at_viewer = "AB02"; }},
      {"viewer fingerprint changed on the way", [](Sides& s) { s.viewer_fp_at_host = "CD03"; }},
      {"one end without a fingerprint", [](Sides& s) { s.host_fp_at_host = ""; }},
  };
  for (const Case& c : cases) {
    Sides s;
    c.change(s);
    const Outcome r = run(s);
    // A missing reply would mean that the host refused the start, which is a different failure
    // from the one tested here.
    ASSERT_TRUE(r.reply) << c.what;
    ASSERT_TRUE(r.confirm) << c.what;
    ASSERT_FALSE(*r.confirm) << c.what;
    // One text for all causes: the viewer's message does not tell a wrong code from an altered
    // fingerprint or ID.
    EXPECT_EQ(r.confirm->error().display(), kWrongCode) << c.what;
  }
}

// What counts is that both ends use equal fingerprints. Empty at both ends matches, whereas the
// case above with one empty end fails.
TEST(PakeExchangeTest, NoFingerprintsAtEitherEndStillProves) {
  Sides s;
  s.host_fp_at_host = s.viewer_fp_at_host = s.host_fp_at_viewer = s.viewer_fp_at_viewer = "";
  EXPECT_TRUE(run(s).viewer_proved);
}

TEST(PakeExchangeTest, HostRefusesAuthStartWithoutDetail) {
  // A genuine first message, so that the cases about kinds and secrets cannot fail because of a
  // malformed x.
  const std::string good_x = PakeViewerExchange().start("pin", "ab3k9m", "123456789").x;
  std::vector<uint8_t> top_bit = *base64_decode(good_x);
  // Bit 255 lies outside the field's range, so an encoding that has it set is not canonical and
  // must not decode.
  top_bit[31] |= 0x80;
  std::vector<uint8_t> negative(32);
  // The little-endian value 1 is odd, and Ristretto255 counts odd field elements as negative and
  // rejects them as encodings.
  negative[0] = 1;
  HostSecrets blank = secrets();
  // Blanks alone must count as no password, or a viewer could get in by typing nothing.
  blank.unattended_password = " \t ";
  HostSecrets unset = secrets();
  unset.unattended_password.reset();
  unset.help_secret.reset();
  unset.account_secret.reset();
  struct Case {
    const char* what;
    std::string admitted, kind, x;
    HostSecrets secrets;
  };
  // Encodings of 31, 32 and 33 bytes are all 44 characters long and differ just in padding, so the
  // two length cases need a check on the decoded size. Cutting good_x to 43 characters removes its
  // single padding sign.
  const Case cases[] = {
      {"unknown kind", "pin", "PIN", good_x, secrets()},
      {"prompt is no exchange kind", "prompt", "prompt", good_x, secrets()},
      {"kind other than the admitted one", "pin", "unattended", good_x, secrets()},
      {"blank unattended password", "unattended", "unattended", good_x, blank},
      {"unattended password unset", "unattended", "unattended", good_x, unset},
      {"first-aid secret not armed", "help", "help", good_x, unset},
      {"account secret unset", "account", "account", good_x, unset},
      {"x not Base64", "pin", "pin", "not base64!", secrets()},
      {"x without padding", "pin", "pin", good_x.substr(0, 43), secrets()},
      {"x of 31 bytes", "pin", "pin", base64_encode(std::vector<uint8_t>(31)), secrets()},
      {"x of 33 bytes", "pin", "pin", base64_encode(std::vector<uint8_t>(33)), secrets()},
      {"x with its top bit set", "pin", "pin", base64_encode(top_bit), secrets()},
      {"x encoding a negative value", "pin", "pin", base64_encode(negative), secrets()},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, so that no refusal is caused by an earlier start.
    PakeHostExchange host(c.admitted);
    EXPECT_FALSE(host.on_auth_start(c.kind, c.x, c.secrets, kHostId, kHostFp, kViewerFp)) << c.what;
    // A refused start must leave no pending exchange that a later confirm message could complete.
    EXPECT_FALSE(host.waiting_for_confirm()) << c.what;
  }
}

TEST(PakeExchangeTest, IdentityElementIsAValidX) {
  PakeHostExchange host("pin");
  // 32 zero bytes are the canonical encoding of the identity, so this x decodes and the host
  // answers it like any other element.
  const auto reply = host.on_auth_start("pin", base64_encode(std::vector<uint8_t>(32)), secrets(),
                                        kHostId, kHostFp, kViewerFp);
  ASSERT_TRUE(reply);
  // 32 bytes in Base64 take 4 * 11 = 44 characters, padding included; this holds for the point and
  // for the MAC.
  EXPECT_EQ(reply->y.size(), 44u);
  EXPECT_EQ(reply->mac.size(), 44u);
  // Without x the viewer cannot produce the confirming MAC.
  EXPECT_FALSE(host.on_auth_confirm(base64_encode(std::vector<uint8_t>(32))));
}

TEST(PakeExchangeTest, HostRefusesAuthConfirmWithoutDetail) {
  // Brings a host to the point where it waits for the confirm message and returns the MAC that
  // would complete it. The caller can then send that MAC as it is or damaged.
  auto started = [](PakeHostExchange& host) {
    PakeViewerExchange viewer;
    const auto start = viewer.start("pin", "ab3k9m", "123456789");
    const auto reply =
        host.on_auth_start(start.kind, start.x, secrets(), kHostId, kHostFp, kViewerFp);
    EXPECT_TRUE(reply);
    return viewer.on_auth_reply(reply->y, reply->mac, kHostFp, kViewerFp).value();
  };
  {
    PakeHostExchange host("pin");
    EXPECT_FALSE(host.on_auth_confirm(base64_encode(std::vector<uint8_t>(32))))
        << "AuthConfirm before any AuthStart";
  }
  {
    PakeHostExchange host("pin");
    const std::string mac = started(host);
    EXPECT_TRUE(host.on_auth_confirm(mac));
    // Even the correct MAC works once: the first confirm consumed the pending exchange.
    EXPECT_FALSE(host.on_auth_confirm(mac)) << "the pending exchange is used up";
  }
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> bad = {
      {"not Base64", [](const std::string&) { return std::string("%%%"); }},
      {"31 bytes",
       [](const std::string& m) {
         auto b = *base64_decode(m);
         b.pop_back();
         return base64_encode(b);
       }},
      {"33 bytes",
       [](const std::string& m) {
         auto b = *base64_decode(m);
         b.push_back(0);
         return base64_encode(b);
       }},
      {"one bit off",
       [](const std::string& m) {
         auto b = *base64_decode(m);
         // Flipping one bit keeps the length at 32 bytes and is certain to change the value, so
         // the comparison itself is what rejects it.
         b[5] ^= 0x10;
         return base64_encode(b);
       }},
  };
  for (const auto& [what, change] : bad) {
    PakeHostExchange host("pin");
    const std::string mac = started(host);
    EXPECT_FALSE(host.on_auth_confirm(change(mac))) << what;
    // The undamaged MAC is refused as well, so a failed confirm ends the exchange and a peer gets
    // one guess per start.
    EXPECT_FALSE(host.on_auth_confirm(mac)) << what << ": no second try";
  }
}

TEST(PakeExchangeTest, OneAuthStartPerSession) {
  PakeHostExchange host("pin");
  PakeViewerExchange first;
  const auto s1 = first.start("pin", "ab3k9m", "123456789");
  const auto r1 = host.on_auth_start(s1.kind, s1.x, secrets(), kHostId, kHostFp, kViewerFp);
  ASSERT_TRUE(r1);
  // Computed before the second start, so this MAC is the right one for the exchange already
  // answered. Its refusal below can then come only from the repeated start.
  const std::string mac1 = first.on_auth_reply(r1->y, r1->mac, kHostFp, kViewerFp).value();
  PakeViewerExchange second;
  const auto s2 = second.start("pin", "ab3k9m", "123456789");
  // A repeated AuthStart is a failed attempt, and it drops the answered one.
  EXPECT_FALSE(host.on_auth_start(s2.kind, s2.x, secrets(), kHostId, kHostFp, kViewerFp));
  EXPECT_FALSE(host.on_auth_confirm(mac1));
}

TEST(PakeExchangeTest, ViewerFailureTexts) {
  PakeHostExchange host("pin");
  PakeViewerExchange viewer;
  // No start has been made, and that is reported ahead of the empty y and MAC, which would
  // otherwise count as a bad reply.
  EXPECT_EQ(viewer.on_auth_reply("", "", kHostFp, kViewerFp).error().display(), kUnexpectedReply);
  const auto start = viewer.start("pin", "ab3k9m", "123456789");
  const auto reply =
      host.on_auth_start(start.kind, start.x, secrets(), kHostId, kHostFp, kViewerFp);
  ASSERT_TRUE(reply);
  const std::vector<uint8_t> y = *base64_decode(reply->y), mac = *base64_decode(reply->mac);
  std::vector<uint8_t> y31(y.begin(), y.end() - 1), mac31(mac.begin(), mac.end() - 1);
  std::vector<uint8_t> y_odd(32);
  // The value 3 is odd, hence negative in the Ristretto255 sense: it has the right length but does
  // not decode to an element.
  y_odd[0] = 3;
  std::vector<uint8_t> mac_wrong = mac;
  mac_wrong[0] ^= 1;
  struct Case {
    const char* what;
    std::string y, mac;
    std::string_view text;
  };
  // The order of checks shows in the texts: bad Base64 in either field, then the length of y, then
  // its decoding. A MAC of the wrong length is treated as a wrong code, not as a malformed reply.
  const Case cases[] = {
      {"y not Base64", "?", reply->mac, kBadReply},
      {"mac not Base64", reply->y, "AAAA=", kBadReply},
      {"y of 31 bytes", base64_encode(y31), reply->mac, kBadPointLength},
      {"y not an element", base64_encode(y_odd), reply->mac, kBadPoint},
      {"mac of 31 bytes", reply->y, base64_encode(mac31), kWrongCode},
      {"mac wrong", reply->y, base64_encode(mac_wrong), kWrongCode},
  };
  for (const Case& c : cases) {
    // Each case needs its own started viewer because a viewer handles a single reply, even a
    // failing one.
    PakeViewerExchange v;
    (void)v.start("pin", "ab3k9m", "123456789");
    const Result<std::string> r = v.on_auth_reply(c.y, c.mac, kHostFp, kViewerFp);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.text) << c.what;
    // The well-formed reply now gets the same answer as one that arrives before any start.
    EXPECT_EQ(v.on_auth_reply(reply->y, reply->mac, kHostFp, kViewerFp).error().display(),
              kUnexpectedReply)
        << c.what << ": the reply is handled once";
    // A host that claims success is not believed unless its MAC was verified first.
    EXPECT_EQ(v.on_auth_result(true, std::nullopt).error().display(), kHostNotProved) << c.what;
  }
}

TEST(PakeExchangeTest, AuthResultOutcomes) {
  // This viewer has verified nothing. A claimed success is therefore an unproved host, a failure
  // without text falls back to the wrong-code message, and a text sent by the host is shown as it
  // came.
  PakeViewerExchange unverified;
  EXPECT_EQ(unverified.on_auth_result(true, std::nullopt).error().display(), kHostNotProved);
  EXPECT_EQ(unverified.on_auth_result(false, std::nullopt).error().display(), kWrongCode);
  EXPECT_EQ(unverified.on_auth_result(false, "Session is over").error().display(),
            "Session is over");
}

TEST(PakeExchangeTest, ViewerKindChoice) {
  PakeViewerExchange v;
  // A kind the viewer does not know falls back to "pin", and the start message carries the
  // replaced name, not the typed one.
  EXPECT_EQ(v.start("bogus", "AB3K9M", "1").kind, "pin");
  EXPECT_EQ(v.start("help", "x", "1").kind, "help");
  EXPECT_EQ(device_id_digits("123 456-789"), "123456789");
  // An unknown kind runs as "pin", so the code is lower-cased like a PIN.
  Sides s;
  // The host admits "pin" and holds the code in lower case, so the default upper-case input proves
  // only if the fallback applies to the secret's folding too.
  s.viewer_kind = "something-new";
  EXPECT_TRUE(run(s).viewer_proved);
  // "account" without a secret runs with the empty text, which no host accepts.
  Sides a;
  a.admitted = a.viewer_kind = "account";
  a.viewer_secret = "";
  // Both ends hold the same empty secret, so their MACs would agree if the host went on; the
  // refusal has to come at the start, which leaves reply empty.
  a.host_secrets.account_secret = "";
  EXPECT_FALSE(run(a).reply);
}

}  // namespace
}  // namespace tq::core::pake
