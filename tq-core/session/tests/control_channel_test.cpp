// The control task before and at the proof: the key exchange against the golden run and
// against a viewer built from the viewer's half, every failure's cost, and the gate.
#include "tq-core/session/control_channel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/subprocess.hpp"
#include "tq-base/base64.hpp"
#include "tq-base/hex.hpp"
#include "tq-core/pake/scalar25519.hpp"
#include "tq-core/session/tests/control_fixture.hpp"

namespace tq::core::session {
namespace {

namespace control = proto::control;
using testing::ControlFixture;
using testing::SessionKind;
using Types = std::vector<std::string>;

// One string field of the golden run's file.
std::string golden(const std::string& key) {
  // A missing file and a missing key both give an empty string, so a test checks one field before
  // it relies on the others. The pattern stops at the next quote, so a value must hold no escaped
  // quotes.
  std::ifstream in(test::source_dir() + "/tq-core/tests/pake_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  // The match keeps iterators into this string, so it needs a name and must live until m[1] is
  // copied out.
  const std::string all = text.str();
  if (!std::regex_search(all, m, std::regex("\"" + key + "\": \"([^\"]*)\""))) return {};
  return m[1];
}

// Reduces up to 64 bytes of hex to a scalar. Shorter input is filled with zeros at the end. The
// hex must be valid and no longer than 128 digits, because the result is dereferenced and copied
// without a check.
pake::Scalar wide_scalar(const std::string& hex) {
  auto bytes = base::from_hex(hex);
  std::array<uint8_t, 64> wide{};
  std::copy(bytes->begin(), bytes->end(), wide.begin());
  return ristretto::scalar_from_wide_bytes(wide);
}

// A viewer that runs its half of the exchange as the host's messages arrive.
struct Viewer {
  pake::PakeViewerExchange exchange;
  // This default is the PIN that the fixture's host accepts, so a case that leaves it alone fails
  // for some other reason than a mistyped code.
  std::string secret = "abc234";
  // Both names must equal the ones ExchangeTest gives the host, since each side feeds the pair
  // into its half of the exchange.
  std::string host_fp = "HOST-FP", viewer_fp = "VIEWER-FP";
  // Empty until an AuthResult arrives; after that it holds the viewer's own verdict, which may be
  // an error.
  std::optional<Result<void>> result;
  std::string start_kind = "pin";

  // Called from FakeChannel::send_text for each message the host sends. The events returned go to
  // the back of the queue, where the control task reads them next. Messages other than AuthReply
  // and AuthResult get no reply.
  std::vector<ChannelEvent> answer(const proto::ControlMessage& m) {
    if (const auto* r = std::get_if<control::AuthReply>(&m)) {
      auto confirm = exchange.on_auth_reply(r->y, r->mac, host_fp, viewer_fp);
      // A host reply that the exchange does not accept is met with silence, so this reply adds
      // nothing to the queue.
      if (!confirm) return {};
      return {ChannelEvent::text(*proto::control_message_to_json(control::AuthConfirm{*confirm}))};
    }
    // The reason is passed as a view into the message, valid during this call.
    if (const auto* r = std::get_if<control::AuthResult>(&m))
      result = exchange.on_auth_result(
          r->ok, r->reason ? std::optional<std::string_view>(*r->reason) : std::nullopt);
    return {};
  }
};

struct ExchangeTest : ControlFixture {
  explicit ExchangeTest(SessionKind kind = {}) : ControlFixture(kind) {
    shared->host_fingerprint.set("HOST-FP");
    shared->viewer_fingerprint.set("VIEWER-FP");
  }
  // Queues the viewer's AuthStart and lets v answer what follows. The channel keeps a reference to
  // v, so v must live until run_control returns.
  void start_viewer(Viewer& v) {
    channel->answer = [&v](const proto::ControlMessage& m) { return v.answer(m); };
    auto start = v.exchange.start(v.start_kind, v.secret, "123 456 789");
    channel->push(control::AuthStart{start.kind, start.x});
  }
};

// With the host's scalar fixed, its reply is known in advance. That is why the viewer's
// AuthConfirm can be queued before the host has sent anything, and why the reply can be compared
// text for text.
TEST(ControlExchange, ReplaysTheGoldenRun) {
  ASSERT_FALSE(golden("y_wide").empty()) << "pake_vectors.json not found";
  ControlFixture f;
  {
    // The inner block gives the mutex back before the control task runs.
    std::unique_lock lock(f.host->settings_mutex);
    f.host->settings.pin = golden("secret");
  }
  f.shared->host_fingerprint.set(golden("host_fingerprint"));
  f.shared->viewer_fingerprint.set(golden("viewer_fingerprint"));
  const pake::Scalar y = wide_scalar(golden("y_wide"));
  // Replaces the random draw; with a random scalar neither the reply nor the recorded confirm
  // would match the file.
  f.shared->control_hooks.draw_exchange_scalar = [y] { return y; };
  f.channel->push(control::AuthStart{"pin", golden("auth_start_x")});
  f.channel->push(control::AuthConfirm{golden("auth_confirm_mac")});
  f.run_control();

  const auto replies = f.channel->all<control::AuthReply>();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].y, golden("auth_reply_y"));
  EXPECT_EQ(replies[0].mac, golden("auth_reply_mac"));
  // The order matters: the viewer learns the result before the greeting, and the greeting comes
  // before the resolution status.
  EXPECT_EQ(f.channel->types(), (Types{"AuthReply", "AuthResult", "Hello", "ResolutionStatus"}));
  EXPECT_EQ(f.channel->all<control::AuthResult>()[0], (control::AuthResult{true, std::nullopt}));
  EXPECT_TRUE(f.shared->code_proven.load());
}

TEST(ControlExchange, AViewerOfTheOtherHalfProvesItsCodeAndVerifiesTheHost) {
  ExchangeTest f;
  Viewer v;
  f.start_viewer(v);
  f.run_control();

  // An assertion, because the next line dereferences the result.
  ASSERT_TRUE(v.result.has_value());
  EXPECT_TRUE(v.result->has_value());
  EXPECT_TRUE(v.exchange.host_verified());
  EXPECT_TRUE(f.shared->code_proven.load());
  EXPECT_FALSE(f.shared->exchange_failed.load());
  EXPECT_TRUE(f.authenticated());
  // The fixture's entry is already connected, so the proof itself completes the connection and
  // reports it.
  EXPECT_EQ(f.events->count("session_connected viewer-7"), 1u);
  // The attempt no longer weighs in the lockout, and nothing was charged.
  EXPECT_FALSE(f.outstanding());
  EXPECT_TRUE(f.weights().empty());
  EXPECT_TRUE(f.host->proofs_in_progress.empty());
  EXPECT_EQ(f.count_logs("Viewer viewer-7 proved the pin secret"), 1);
  // The picture starts after the proof, then the greeting.
  EXPECT_EQ(f.capture_starts.size(), 1u);
  // The width is the scripted capture's 1280, which shows that the capture was running when the
  // greeting was built.
  const auto hello = f.channel->all<control::Hello>();
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].stream_width, 1280u);
}

TEST(ControlExchange, AProofBeforeTheConnectionIsUpReportsNoConnection) {
  ExchangeTest f;
  // The fixture marks the entry as connected. Clearing that separates two effects of a proof: the
  // entry still becomes authenticated, but the shell gets no session_connected event.
  f.host->sessions.at("viewer-7")->with_info([](SessionInfo& i) { i.connected = false; });
  Viewer v;
  f.start_viewer(v);
  f.run_control();
  EXPECT_TRUE(f.authenticated());
  EXPECT_EQ(f.events->count("session_connected viewer-7"), 0u);
}

TEST(ControlExchange, AFirstAidProofUsesUpTheSecret) {
  ExchangeTest f(SessionKind{"help", "desktop"});
  // The secret runs out five minutes after the manual clock's present time, and the clock stands
  // still, so it is valid throughout. The proof must clear the arming, so that the same secret
  // cannot open a second session.
  set_help_arming(*f.host, HelpArming{"help-4711", f.clock.now() + std::chrono::minutes(5)});
  Viewer v;
  v.start_kind = "help";
  v.secret = "help-4711";
  f.start_viewer(v);
  f.run_control();
  EXPECT_TRUE(f.shared->code_proven.load());
  EXPECT_FALSE(snapshot_host_config(*f.host).help_arming.has_value());
}

// Every failure answers the same text, costs weight 4 once and ends the task.
struct FailureCase {
  const char* name = "";
  // The kind the session was admitted with. It may differ from viewer_kind, which the viewer names
  // in its AuthStart.
  std::string admitted = "pin";
  std::string viewer_kind = "pin";
  std::string viewer_secret = "abc234";
  // Runs before the viewer starts, so messages pushed here come ahead of its AuthStart.
  std::function<void(ExchangeTest&)> prepare;                  // host settings, extra messages
  bool skip_start = false;                                     // no AuthStart at all
  // Runs after start_viewer, because start_viewer sets the channel's answer and would overwrite a
  // replacement made earlier.
  std::function<void(testing::FakeChannel&, Viewer&)> tamper;  // replaces the viewer's answer
  // True in the cases that give the host a bad or early AuthConfirm; the other cases expect the
  // warning to be absent.
  bool warns = false;
};

class ControlExchangeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ControlExchangeFailure, AnswersWrongCodeChargesFourAndEnds) {
  const FailureCase& c = GetParam();
  ExchangeTest f(SessionKind{c.admitted, "desktop"});
  if (c.prepare) c.prepare(f);
  Viewer v;
  v.start_kind = c.viewer_kind;
  v.secret = c.viewer_secret;
  if (!c.skip_start) f.start_viewer(v);
  if (c.tamper) c.tamper(*f.channel, v);
  f.run_control();

  const auto results = f.channel->all<control::AuthResult>();
  ASSERT_EQ(results.size(), 1u) << c.name;
  EXPECT_EQ(results[0], (control::AuthResult{false, std::string("Wrong PIN or password")}));
  EXPECT_EQ(f.channel->all<control::Hello>().size(), 0u);
  // A single entry of 4 shows that one failed attempt is not charged twice, for instance once at
  // the message and again when the task ends.
  EXPECT_EQ(f.weights(), std::vector<int32_t>{4});
  // The fixture enters the attempt as outstanding, as admission does; the failure settles it.
  EXPECT_FALSE(f.outstanding());
  EXPECT_TRUE(f.shared->exchange_failed.load());
  EXPECT_TRUE(f.shared->stop_requested.load());
  EXPECT_FALSE(f.shared->code_proven.load());
  EXPECT_TRUE(f.capture_starts.empty());
  EXPECT_EQ(f.count_logs("Viewer viewer-7 failed the key exchange"), c.warns ? 1 : 0);
}

// Goes through the real serializer, so the message is well formed and the MAC alone is at fault.
std::vector<ChannelEvent> confirm_with(const std::string& mac) {
  return {ChannelEvent::text(*proto::control_message_to_json(control::AuthConfirm{mac}))};
}

// Leaves warns false and the viewer's own answers in place; what differs is the pairing of
// admitted kind, offered kind and secret.
FailureCase at_host(const char* name, std::string admitted, std::string kind, std::string secret,
                    std::function<void(ExchangeTest&)> prepare) {
  FailureCase c;
  c.name = name;
  c.admitted = std::move(admitted);
  c.viewer_kind = std::move(kind);
  c.viewer_secret = std::move(secret);
  c.prepare = std::move(prepare);
  return c;
}

// A message of the viewer's own in place of the viewer's first step.
FailureCase instead_of_start(const char* name, proto::ControlMessage message, bool warns) {
  FailureCase c;
  c.name = name;
  // Without start_viewer the channel has no answer function, so nothing follows the one message
  // pushed here.
  c.skip_start = true;
  c.prepare = [message](ExchangeTest& f) { f.channel->push(message); };
  c.warns = warns;
  return c;
}

// The viewer answers AuthReply with `answer` in place of its AuthConfirm.
FailureCase instead_of_confirm(const char* name,
                               std::function<std::vector<ChannelEvent>(Viewer&)> answer,
                               bool warns) {
  FailureCase c;
  c.name = name;
  // The viewer's AuthStart is genuine and the host's AuthReply is caught before the exchange sees
  // it. Other messages still reach v, so its result is recorded as usual.
  c.tamper = [answer](testing::FakeChannel& ch, Viewer& v) {
    ch.answer = [answer, &v](const proto::ControlMessage& m) {
      if (!std::holds_alternative<control::AuthReply>(m)) return v.answer(m);
      return answer(v);
    };
  };
  c.warns = warns;
  return c;
}

std::function<std::vector<ChannelEvent>(Viewer&)> mac_of(std::size_t n) {
  // The bytes are valid Base64 whatever n is. With 32 the length is right and the value wrong; 31
  // and 33 test the length on either side.
  return [n](Viewer&) { return confirm_with(base::base64_encode(std::vector<uint8_t>(n, 7))); };
}

void set_unattended(ExchangeTest& f, std::string password) {
  std::unique_lock l(f.host->settings_mutex);
  f.host->settings.unattended_password = std::move(password);
}

// In the blank case both sides hold nothing but whitespace, and the proof must still fail: a blank
// password counts as none set, not as one that a blank entry matches. The names become part of the
// test names, so they must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlExchangeFailure,
    ::testing::Values(at_host("right_pin_on_an_unattended_session", "unattended", "pin", "abc234",
                              [](ExchangeTest& f) { set_unattended(f, "Open Sesame"); }),
                      at_host("blank_unattended_password", "unattended", "unattended", "   ",
                              [](ExchangeTest& f) { set_unattended(f, " \t "); }),
                      at_host("expired_first_aid_secret", "help", "help", "help-4711",
                              [](ExchangeTest& f) {
                                // The end equals the present time, which already counts as
                                // expired.
                                set_help_arming(*f.host, HelpArming{"help-4711", f.clock.now()});
                              }),
                      instead_of_start("unknown_kind", control::AuthStart{"totp", "AAAA"}, false),
                      instead_of_start("x_not_base64", control::AuthStart{"pin", "%%%"}, false),
                      instead_of_start("x_not_a_point",
                                       control::AuthStart{
                                           "pin", "////////////////////////////////////////////8="},
                                       false),
                      instead_of_start("confirm_without_start", control::AuthConfirm{"AAAA"}, true),
                      instead_of_confirm("wrong_mac", mac_of(32), true),
                      instead_of_confirm("mac_of_31_bytes", mac_of(31), true),
                      instead_of_confirm("mac_of_33_bytes", mac_of(33), true),
                      instead_of_confirm(
                          "second_auth_start",
                          [](Viewer& v) {
                            // The second AuthStart is well formed and uses the right PIN; it fails
                            // because an exchange is already under way.
                            auto again = v.exchange.start("pin", v.secret, "123456789");
                            return std::vector<ChannelEvent>{
                                ChannelEvent::text(*proto::control_message_to_json(
                                    control::AuthStart{again.kind, again.x}))};
                          },
                          false)),
    [](const auto& param) { return std::string(param.param.name); });

// A "pin" session starts unproven, so each request here would act after a proof but must leave no
// trace before it. Malformed text is ignored too and does not count as a failed attempt.
TEST(ControlGate, BeforeTheProofNothingButTheExchangeActs) {
  ControlFixture f;
  f.run_with({});
  f.channel->push("not json");
  f.channel->push(control::SelectDisplay{2});
  f.channel->push(control::RequestKeyframe{});
  f.channel->push(control::ViewerResolution{1600, 900, 1.0, true});
  f.channel->push(control::ViewerCapabilities{true, true});
  f.channel->push(control::RefreshWindows{});
  f.channel->push(control::CallSignal{proto::JsonValue(std::string("ring"))});
  f.channel->push(control::StopSession{});
  f.channel->push(control::RefreshWindows{});  // never read
  f.run_control();

  EXPECT_TRUE(f.channel->sent_texts().empty());
  EXPECT_EQ(f.capture->keyframes, 0);
  EXPECT_FALSE(f.shared->viewer_area.get().has_value());
  EXPECT_FALSE(f.shared->cursor_forwarding.load());
  EXPECT_FALSE(f.shared->lossless_requested.load());
  EXPECT_EQ(f.shared->source.get(), platform::CaptureSource::display(1));
  EXPECT_EQ(f.events->count("call_signal viewer-7"), 0u);
  EXPECT_EQ(f.list_calls, 0);
  // StopSession ends at once and is no failure.
  EXPECT_TRUE(f.shared->stop_requested.load());
  EXPECT_TRUE(f.shared->viewer_stopped.load());
  // What remains is the last RefreshWindows: the task stopped reading at StopSession.
  EXPECT_EQ(f.channel->events.size(), 1u);
  EXPECT_TRUE(f.weights().empty());
  EXPECT_FALSE(f.shared->exchange_failed.load());
}

// The fixture marks a "prompt" session as proven, so no code is expected. The lone AuthConfirm
// that costs weight 4 in a "pin" session costs nothing here.
TEST(ControlGate, APromptSessionIsGreetedWhenTheChannelOpensAndIgnoresTheExchange) {
  ControlFixture f(SessionKind{"prompt", "desktop"});
  f.channel->events.push_back(ChannelEvent::open());
  f.channel->push(control::AuthStart{"pin", "AAAA"});
  f.channel->push(control::AuthConfirm{"AAAA"});
  f.run_control();
  EXPECT_EQ(f.channel->types(), (Types{"Hello", "ResolutionStatus"}));
  EXPECT_TRUE(f.weights().empty());
}

TEST(ControlGate, TheTaskEndsAtTheFirstEventAfterTheStop) {
  ControlFixture f(SessionKind{"prompt", "desktop"});
  f.shared->stop_requested.store(true);
  f.channel->events.push_back(ChannelEvent::open());
  f.channel->push(control::RefreshWindows{});
  f.run_control();
  EXPECT_TRUE(f.channel->sent_texts().empty());
  // Two events were queued and one is left: the open event was taken from the queue, but the stop
  // was noticed before the greeting went out.
  EXPECT_EQ(f.channel->events.size(), 1u);
}

}  // namespace
}  // namespace tq::core::session
