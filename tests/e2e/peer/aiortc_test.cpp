// The connection core against aiortc on loopback UDP, as offerer and as answerer.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/peer/scenario.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::test {
namespace {

// Runs the shared peer scenarios against a Python child process, once with us offering and once
// answering. Each test probes for aiortc, spawns the child in the opposite role and hands it to
// the scenario, which does the checking. The path test comes first, so a missing interpreter is
// never launched.
bool have_aiortc() {
  return std::filesystem::exists(tq::test::kSystemPython) &&
         tq::test::run_and_capture({tq::test::kSystemPython, "-c", "import aiortc"});
}

void spawn_aiortc(e2e::Child& peer, bool we_offer) {
  // The argument is the peer's role, hence the inversion: when we offer, it must answer.
  e2e::spawn(peer,
             {tq::test::kSystemPython, tq::test::source_dir() + "/tests/e2e/peer/aiortc_peer.py",
              we_offer ? "answer" : "offer"});
}

class AiortcPeerConnection : public ::testing::TestWithParam<bool> {};

TEST_P(AiortcPeerConnection, ChannelsOpenBothWaysCarryFourMebibytesEachWayAndClose) {
  if (!have_aiortc()) GTEST_SKIP() << "python3-aiortc is not installed";
  e2e::Child peer;
  spawn_aiortc(peer, GetParam());
  full_scenario(peer, GetParam());
}

TEST_P(AiortcPeerConnection, ATamperedFingerprintFailsTheConnection) {
  if (!have_aiortc()) GTEST_SKIP() << "python3-aiortc is not installed";
  e2e::Child peer;
  spawn_aiortc(peer, GetParam());
  tampered_scenario(peer, GetParam());
}

// Bool() yields false and true, so each test runs as both WeAnswer and WeOffer.
INSTANTIATE_TEST_SUITE_P(OursOffersOrAnswers, AiortcPeerConnection, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "WeOffer" : "WeAnswer"; });

}  // namespace
}  // namespace rtc::test
