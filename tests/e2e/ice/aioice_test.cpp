// Our ICE agent against aioice (a real, independent ICE implementation) over loopback UDP, in
// both roles and in a role conflict, with data only from the validated pair and consent loss
// noticed once the peer goes away.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/ice/udp_driver.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::ice::test {
namespace {

using namespace std::chrono_literals;

// Runs the import under the same interpreter that later runs the peer script, so a copy installed
// for some other Python does not count.
bool have_aioice() {
  return std::filesystem::exists(tq::test::kSystemPython) &&
         tq::test::run_and_capture({tq::test::kSystemPython, "-c", "import aioice"}).has_value();
}

// Finds the first `"key": "value"` spelled with exactly one space after the colon. The key goes
// into the pattern unescaped, so it must hold no regex characters, and the value stops at the next
// quote. A missing key gives "", which the test catches through the empty ufrag.
std::string json_field(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\": \"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : "";
}

std::vector<std::string> json_candidates(const std::string& json) {
  std::vector<std::string> out;
  auto start = json.find("\"candidates\": [");
  if (start == std::string::npos) return out;
  std::regex re("\"([^\"]+)\"");
  // The searched text is 15 characters long, so this begins just after the opening bracket. The
  // scan below runs to the end of the line, not to the closing bracket, so the candidates must be
  // the last strings in the object.
  auto list = json.substr(start + 15);
  for (std::sregex_iterator it(list.begin(), list.end(), re), end; it != end; ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The role each side starts with. Equal values set up a role conflict that the connectivity checks
// have to settle.
struct RoleCase {
  const char* name;
  bool ours_controlling;
  bool theirs_controlling;
};

class AgainstAioice : public ::testing::TestWithParam<RoleCase> {};

TEST_P(AgainstAioice, ConnectsExchangesDataAndNoticesTheEnd) {
  if (!have_aioice()) GTEST_SKIP() << "python3-aioice is not installed (scripts/setup installs it)";
  AgentConfig cfg;
  // Short consent times, so that losing the peer shows up within the few seconds the end of the
  // test waits.
  cfg.consent_interval = 500ms;
  cfg.disconnected_timeout = 1500ms;
  UdpIceDriver ours(GetParam().ours_controlling, cfg);
  // The driver gathers in its constructor, so the candidate already exists and can go on the
  // peer's command line.
  auto our_candidate = to_sdp_value(ours.agent().local_candidates().at(0));

  tq::test::SubprocessOptions opts;
  opts.capture_stdout = true;
  // Signalling needs no channel of its own: our credentials and candidate go in as arguments, and
  // the peer's come back as its first line of output.
  tq::test::Subprocess peer(
      {tq::test::kSystemPython, tq::test::source_dir() + "/tests/e2e/ice/aioice_peer.py",
       "--controlling", GetParam().theirs_controlling ? "1" : "0", "--ufrag",
       ours.agent().local_parameters().username_fragment, "--pwd",
       ours.agent().local_parameters().password, "--candidate", our_candidate},
      opts);
  ASSERT_TRUE(peer.started());
  auto hello = peer.read_line(20s);
  ASSERT_TRUE(hello) << "aioice peer printed nothing";
  RTCIceParameters theirs{json_field(*hello, "ufrag"), json_field(*hello, "pwd"), false};
  ASSERT_FALSE(theirs.username_fragment.empty()) << *hello;
  ASSERT_TRUE(ours.agent().set_remote_parameters(theirs, UdpIceDriver::now()));
  auto lines = json_candidates(*hello);
  ASSERT_FALSE(lines.empty()) << *hello;
  for (const auto& line : lines) {
    auto c = parse_candidate(line);
    ASSERT_TRUE(c) << line;
    ASSERT_TRUE(ours.agent().add_remote_candidate(*c, UdpIceDriver::now()));
  }
  ours.agent().add_remote_end_of_candidates();

  ASSERT_TRUE(ours.run_until(
      [&] { return ours.agent().connection_state() == RTCIceConnectionState::kConnected; }, 20s))
      << "state " << static_cast<int>(ours.agent().connection_state());
  // aioice reports its own nomination; keep answering its checks while we wait for the line.
  std::optional<std::string> line;
  // The result is not checked here: after a timeout the comparison below fails and prints what did
  // arrive.
  ours.run_until([&] { return !ours.data.empty(); }, 10s);
  ASSERT_EQ(ours.data, std::vector<std::string>{"hello from aioice"});
  EXPECT_EQ(ours.refused_data, 0);
  line = peer.read_line(1s);
  ASSERT_TRUE(line && line->starts_with("connected controlling=")) << line.value_or("");
  // The line ends in the digit after "controlling=", read after any conflict was settled, so '1'
  // means the peer ended up controlling.
  bool they_control = line->back() == '1';
  // Exactly one side controls, also after a role conflict.
  EXPECT_NE(ours.agent().role() == RTCIceRole::kControlling, they_control);
  ASSERT_TRUE(ours.send_data("hello from us"));
  // A condition that is never true makes run_until a timed pump: for 300 ms our agent goes on
  // answering checks while the peer takes in the message.
  ours.run_until([] { return false; }, 300ms);
  ASSERT_EQ(peer.read_line(10s), "received hello from us");
  // Data from a 5-tuple that passed no check is refused.
  UdpIceDriver::send_stray(ours.local(), "stray");
  // "stray" does not look like STUN, so the driver asks the agent about its source address. The
  // sender's port is new and passed no check, so the refusal count goes from 0 to 1 and data keeps
  // its one entry.
  ours.run_until([&] { return ours.refused_data > 0; }, 1s);
  EXPECT_EQ(ours.refused_data, 1);
  EXPECT_EQ(ours.data.size(), 1u);
  EXPECT_TRUE(ours.agent().selected_rtt().has_value());

  // The peer closes after lingering; our consent checks go unanswered.
  ours.run_until([] { return false; }, 1200ms);
  EXPECT_EQ(peer.read_line(5s), "closed");
  // The 5 s limit leaves ample room over the 1500 ms disconnected_timeout set above.
  EXPECT_TRUE(ours.run_until(
      [&] { return ours.agent().connection_state() == RTCIceConnectionState::kDisconnected; }, 5s));
  EXPECT_EQ(peer.wait(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, AgainstAioice,
                         ::testing::Values(RoleCase{"OursControlling", true, false},
                                           RoleCase{"OursControlled", false, true},
                                           RoleCase{"BothControlling", true, true}),
                         [](const ::testing::TestParamInfo<RoleCase>& p) {
                           // gtest appends this to the test's name, so each case name must be
                           // unique and made of letters, digits or underscores.
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace rtc::ice::test
