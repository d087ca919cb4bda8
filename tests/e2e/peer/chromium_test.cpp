// The connection core against headless Chromium on loopback UDP, as offerer and as answerer.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/peer/scenario.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::test {
namespace {

// Runs the shared peer scenarios against a browser driven by a Node child process, once for each
// side that can offer. The directory given here locates both the peer script and, by a relative
// step, the playwright-core package whose absence skips the tests.
std::string peer_dir() { return tq::test::source_dir() + "/tests/e2e/peer/chromium"; }

bool have_chromium() {
  // The two ".." steps leave peer/chromium for tests/e2e, so the package is looked up in
  // tests/e2e/chromium/node_modules.
  return std::filesystem::exists("/usr/bin/chromium") && std::filesystem::exists("/usr/bin/node") &&
         std::filesystem::exists(peer_dir() + "/../../chromium/node_modules/playwright-core");
}

void spawn_chromium(e2e::Child& peer, bool we_offer) {
  // The script is told its own role, the opposite of ours.
  e2e::spawn(peer, {"/usr/bin/node", peer_dir() + "/peer.mjs", we_offer ? "answer" : "offer"});
}

class ChromiumPeerConnection : public ::testing::TestWithParam<bool> {};

TEST_P(ChromiumPeerConnection, ChannelsOpenBothWaysCarryFourMebibytesEachWayAndClose) {
  if (!have_chromium()) GTEST_SKIP() << "chromium, node or playwright-core is not installed";
  e2e::Child peer;
  spawn_chromium(peer, GetParam());
  full_scenario(peer, GetParam());
}

TEST_P(ChromiumPeerConnection, ATamperedFingerprintFailsTheConnection) {
  if (!have_chromium()) GTEST_SKIP() << "chromium, node or playwright-core is not installed";
  e2e::Child peer;
  spawn_chromium(peer, GetParam());
  tampered_scenario(peer, GetParam());
}

// The parameter is true when we offer, and the suffix makes that readable in the test name.
INSTANTIATE_TEST_SUITE_P(OursOffersOrAnswers, ChromiumPeerConnection, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "WeOffer" : "WeAnswer"; });

}  // namespace
}  // namespace rtc::test
