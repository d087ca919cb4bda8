/*
 * Checks the functions that choose a mode and word the results, with literal input and exact
 * expected values, without a service, clock or backend. A table of named cases runs through
 * choose_mode, each case becoming a test of its own; the remaining tests cover the scale limit,
 * the two list texts and the texts for refusals and display-change results.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

#include "tq-platform/display_mode/display_mode.hpp"

namespace tq::platform {
namespace {

// Sorts the modes, so a case can list them in any order, and passes the same mode for both
// remaining members.
ModeTable table(ScreenMode own, std::vector<ScreenMode> modes) {
  std::sort(modes.begin(), modes.end());
  return ModeTable{modes, own, own};
}

const ScreenMode kOwn{1920, 1080, 60};
const ModeTable kFullHd = table(
    kOwn, {{1024, 576, 60}, {1280, 720, 60}, {1366, 768, 60}, {1600, 900, 60}, {1920, 1080, 60}});

// The name appears in failure messages and, reworked by the lambda at the end of the suite, in the
// test's own name.
struct ChoiceCase {
  const char* name;
  ModeTable table;
  ViewerArea area;
  std::optional<ModeChoice> want;
};

class ChooseMode : public testing::TestWithParam<ChoiceCase> {};

// An empty want means that no listed mode is better than leaving the display as it is.
TEST_P(ChooseMode, PicksTheLargestFittingModeAtTheLargestScale) {
  EXPECT_EQ(choose_mode(GetParam().table, GetParam().area), GetParam().want) << GetParam().name;
}

// In the 2x case 3840x2160 divides to 1920x1080, and at 3x to 1280x720. In "own aspect at 1x",
// 1024x768 doubled is 2048x1536 and would fit 2100x1600, yet the mode with the own 16:9 shape
// wins. In "another aspect", 1280x1024 has 1310720 pixels against 1305600 for 1600x816, so it wins
// narrowly. The "equal areas" modes both have 1638400 pixels, and neither has the own square
// shape, so the width decides.
INSTANTIATE_TEST_SUITE_P(
    Examples, ChooseMode,
    testing::Values(
        ChoiceCase{"smaller area at 1x", kFullHd, {1600, 900, 1}, ModeChoice{{1600, 900, 60}, 1}},
        ChoiceCase{
            "high density area at 2x", kFullHd, {3840, 2160, 2}, ModeChoice{{1920, 1080, 60}, 2}},
        ChoiceCase{
            "area holding the own mode gets no 1x mode", kFullHd, {2560, 1440, 1}, std::nullopt},
        ChoiceCase{"own frequency before a higher one",
                   table(kOwn, {{1600, 900, 60}, {1600, 900, 75}, {1920, 1080, 60}}),
                   {1600, 900, 1},
                   ModeChoice{{1600, 900, 60}, 1}},
        ChoiceCase{"higher frequency when none is the own",
                   table({1920, 1080, 50}, {{1600, 900, 60}, {1600, 900, 75}, {1920, 1080, 50}}),
                   {1600, 900, 1},
                   ModeChoice{{1600, 900, 75}, 1}},
        ChoiceCase{"own aspect at 1x before another aspect at 2x",
                   table({2560, 1440, 60}, {{1024, 768, 60}, {1920, 1080, 60}, {2560, 1440, 60}}),
                   {2100, 1600, 2},
                   ModeChoice{{1920, 1080, 60}, 1}},
        ChoiceCase{"another aspect when nothing of the own fits",
                   table(kOwn, {{1280, 1024, 60}, {1600, 816, 60}, {1920, 1080, 60}}),
                   {1600, 1024, 1},
                   ModeChoice{{1280, 1024, 60}, 1}},
        ChoiceCase{"small modes are not eligible",
                   table(kOwn, {{800, 600, 60}, {1920, 1080, 60}}),
                   {900, 700, 1},
                   std::nullopt},
        ChoiceCase{"a small own mode is",
                   table({800, 600, 60}, {{800, 600, 60}}),
                   {800, 600, 1},
                   ModeChoice{{800, 600, 60}, 1}},
        ChoiceCase{"equal areas: the wider",
                   table({2000, 2000, 60}, {{1600, 1024, 60}, {1024, 1600, 60}}),
                   {1600, 1600, 1},
                   ModeChoice{{1600, 1024, 60}, 1}},
        ChoiceCase{"nothing fits", kFullHd, {640, 480, 1}, std::nullopt},
        ChoiceCase{"empty table", table(kOwn, {}), {1600, 900, 1}, std::nullopt},
        ChoiceCase{"dpr 3 limits to 3x", kFullHd, {3840, 2160, 3}, ModeChoice{{1280, 720, 60}, 3}}),
    [](const auto& param_info) {
      // GoogleTest allows only letters, digits and underscores here and needs unique names:
      // "smaller area at 1x" becomes "smaller_area_at_1x". Two case names that differ only in
      // punctuation would clash.
      std::string n = param_info.param.name;
      for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(MultiplierLimit, RoundsTheDevicePixelRatioWithinOneToThree) {
  // Halves round up, so 1.5 gives 2 and 2.5 gives 3, and 4 is cut to 3. Infinity is not cut to 3
  // but gives 1, like zero, negative values and NaN.
  const std::pair<double, std::uint32_t> cases[] = {
      {1.49, 1}, {1.5, 2}, {2.5, 3},          {4, 3},       {0, 1},
      {-1, 1},   {0.4, 1}, {std::nan(""), 1}, {INFINITY, 1}};
  for (auto [dpr, want] : cases) EXPECT_EQ(multiplier_limit(dpr), want) << dpr;
}

// 1920x1080 is listed at 60 and 75 Hz but appears once, since the text leaves the frequency out.
TEST(DescribeModeList, ListsEachSizeOnceLargestFirst) {
  EXPECT_EQ(describe_mode_list(table(
                kOwn, {{1024, 768, 60}, {1920, 1080, 60}, {1920, 1080, 75}, {1920, 1200, 60}})),
            "1920x1200, 1920x1080, 1024x768");
  EXPECT_EQ(describe_mode_list(table(kOwn, {})), "");
}

TEST(PendingListing, QuotesAndEscapesNames) {
  // The expected value is a raw string, so its backslashes are part of the output: the quote and
  // the backslash in the name each gain one in front.
  EXPECT_EQ(pending_listing({"DP-1", "a\"b\\c"}), R"(["DP-1", "a\"b\\c"])");
  EXPECT_EQ(pending_listing({}), "[]");
}

TEST(RefusalText, GivesTheViewerTheReason) {
  using namespace std::chrono_literals;
  // The rest is cut, not rounded: 1800.999 ms is shown as 1800 ms.
  EXPECT_EQ(refusal_text(adapt::TooSoon{1800ms + 999us}),
            "the display changed moments ago; next change in 1800 ms");
  EXPECT_EQ(refusal_text(adapt::AnotherViewer{}), "another viewer adapts this computer's display");
  EXPECT_EQ(refusal_text(adapt::Kept{"Display 7 not found"}), "Display 7 not found");
  EXPECT_EQ(refusal_text(adapt::Failed{"x"}), "x");
  // A put-back is no refusal, so there is no text to give.
  EXPECT_EQ(refusal_text(adapt::PutBack{true}), std::nullopt);
}

// Codes -5 and -4 share one text, and a code outside the known set, here -7, gets the general one.
TEST(DisplayChangeErrorText, NamesEachResult) {
  EXPECT_EQ(display_change_error_text(-6), "the display is part of a DualView");
  EXPECT_EQ(display_change_error_text(-5), "invalid parameters");
  EXPECT_EQ(display_change_error_text(-4), "invalid parameters");
  EXPECT_EQ(display_change_error_text(-3), "the settings could not be written");
  EXPECT_EQ(display_change_error_text(-2), "the mode is not supported");
  EXPECT_EQ(display_change_error_text(-1), "the graphics driver failed");
  EXPECT_EQ(display_change_error_text(1), "the computer would have to restart");
  EXPECT_EQ(display_change_error_text(-7), "unknown error");
}

}  // namespace
}  // namespace tq::platform
