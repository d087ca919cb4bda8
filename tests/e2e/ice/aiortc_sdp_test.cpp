// SDP against aiortc: its offer parses, keeps every line through our writer, and what we write
// is accepted by aiortc, whose answer we read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "rtc/sdp/attributes.hpp"
#include "rtc/sdp/sdp.hpp"
#include "tests/e2e/ice/sdp_json.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::sdp {
namespace {

using namespace std::chrono_literals;

// Each call is a new process, so the "answer" run remembers nothing of the "offer" run. No value
// means the script gave no output to read, while an empty string means its output had no "sdp"
// member; callers test for both.
std::optional<std::string> run_aiortc(std::vector<std::string> args) {
  std::vector<std::string> argv = {tq::test::kSystemPython,
                                   tq::test::source_dir() + "/tests/e2e/ice/aiortc_sdp.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = tq::test::run_and_capture(argv, 60s);
  if (!out) return std::nullopt;
  return rtc::test::sdp_from_json(*out);
}

TEST(AgainstAiortc, OfferRoundTripsAndOurTextIsAnswered) {
  if (!tq::test::run_and_capture({tq::test::kSystemPython, "-c", "import aiortc"}))
    GTEST_SKIP() << "python3-aiortc is not installed (scripts/setup installs it)";
  auto offer_text = run_aiortc({"offer"});
  ASSERT_TRUE(offer_text && !offer_text->empty());
  auto offer = parse_sdp(*offer_text);
  ASSERT_TRUE(offer) << offer.error().message << "\n" << *offer_text;
  // Compared as text, so the order of lines, the line endings and attributes we do not interpret
  // must all survive parsing and writing.
  EXPECT_EQ(offer->marshal(), *offer_text);

  ASSERT_EQ(offer->media.size(), 2u);
  const auto& video = offer->media[0];
  const auto& data = offer->media[1];
  EXPECT_EQ(video.media, "video");
  EXPECT_EQ(data.media, "application");
  EXPECT_EQ(direction(video), Direction::kSendRecv);
  EXPECT_TRUE(rtcp_mux(video));
  EXPECT_FALSE(rtpmaps(video).empty());
  EXPECT_EQ(max_message_size(data), 65536u);
  // An offer leaves the DTLS role open with actpass; the answer further down has to settle it.
  EXPECT_EQ(setup(video), Setup::kActPass);
  ASSERT_FALSE(fingerprints(video).empty());
  EXPECT_EQ(fingerprints(video)[0].algorithm, "sha-256");
  auto bundle = groups(*offer);
  ASSERT_FALSE(bundle.empty());
  EXPECT_EQ(bundle[0].semantics, "BUNDLE");
  // The group must name the sections in the order they appear, video first.
  EXPECT_EQ(bundle[0].mids, (std::vector<std::string>{*video.mid(), *data.mid()}));
  auto cands = candidates(video);
  ASSERT_FALSE(cands.empty());
  EXPECT_EQ(cands[0].address, "127.0.0.1");
  EXPECT_EQ(cands.size(), video.values("candidate").size());  // every line parsed
  EXPECT_TRUE(end_of_candidates(video));

  // aiortc offers one transport per section; a single-transport stack refuses that offer.
  auto first = ice_credentials(*offer);
  // ice_credentials settles for the first set it finds, here the video section's.
  // remote_ice_credentials wants the sections to agree, so the same offer fails there.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ufrag, video.value("ice-ufrag"));
  auto conflict = remote_ice_credentials(*offer);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message,
            "set_remote_description called with multiple conflicting ice-ufrag values");

  // Our own writing of a bundled description (one transport) is what aiortc answers.
  SessionDescription ours = *offer;
  ours.origin.session_version += 1;
  // Giving the data section the video section's credentials turns two transports into one. The old
  // values are removed first so that each key stays single.
  for (auto key : {"ice-ufrag", "ice-pwd"}) {
    ours.media[1].remove(key);
    ours.media[1].add(key, video.value(key));
  }
  // A made-up attribute, to see that aiortc puts up with lines it does not know. Nothing below
  // expects it back in the answer.
  ours.media[0].add("x-quorvane-test", "kept");
  auto creds = remote_ice_credentials(ours);
  ASSERT_TRUE(creds) << creds.error().message;
  auto answer_text = run_aiortc({"answer", ours.marshal()});
  ASSERT_TRUE(answer_text && !answer_text->empty()) << "aiortc refused our description";
  auto answer = parse_sdp(*answer_text);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->marshal(), *answer_text);
  ASSERT_EQ(answer->media.size(), 2u);
  EXPECT_EQ(answer->media[0].mid(), video.mid());
  EXPECT_EQ(answer->media[1].mid(), data.mid());
  auto answer_setup = setup(answer->media[0]);
  // actpass is only for offers, so the answer must have picked one of the two sides.
  EXPECT_TRUE(answer_setup == Setup::kActive || answer_setup == Setup::kPassive);
  EXPECT_TRUE(remote_ice_credentials(*answer));
  // A different ufrag shows that the answer carries aiortc's own credentials and does not echo
  // ours.
  EXPECT_NE(remote_ice_credentials(*answer)->ufrag, creds->ufrag);
}

}  // namespace
}  // namespace rtc::sdp
