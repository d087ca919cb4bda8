/*
 * Checks the rotating log file, the parsing of the log filter, the layout of a log line, the host
 * log and the choice of data folder. The rotation tests share a fixture of paths and drive the
 * writer with sizes around kRotationThreshold, then read the result from the sizes of the current
 * and previous files. The host log and data folder tests pass no path to the functions they call,
 * so the TempHome has to be set up first.
 */
#include "desktop/shell/log_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "desktop/shell/tests/temp_home.hpp"

namespace desktop {
namespace {
namespace fs = std::filesystem;

// Gives 0 for a missing file instead of throwing, so a size of 0 would not prove that the file
// exists.
size_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

class Rotation : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it in declaration order.
  TempHome home;
  fs::path logs = home.path() / "logs";
  fs::path current = logs / "quorvane.log";
  fs::path previous = logs / "quorvane.1.log";
};

TEST_F(Rotation, ExactlyTheThresholdStaysAndTheNextByteRotates) {
  RotatingLogWriter w(logs);
  std::string big(kRotationThreshold - 10, 'a');
  ASSERT_TRUE(write_all(w, big));
  // Threshold - 10 + 10 lands exactly on the limit, which is still allowed. The single byte after
  // it would pass the limit, so the full file is moved aside and the new one holds 1 byte.
  ASSERT_TRUE(write_all(w, std::string(10, 'b')));
  EXPECT_EQ(size_of(current), kRotationThreshold);
  EXPECT_FALSE(fs::exists(previous));
  ASSERT_TRUE(write_all(w, "c"));
  EXPECT_EQ(size_of(previous), kRotationThreshold);
  EXPECT_EQ(size_of(current), 1u);
  // A second rotation replaces the first; never a third file.
  ASSERT_TRUE(write_all(w, std::string(kRotationThreshold, 'd')));
  // The 1 byte is the "c" from before: 1 + threshold is over the limit, so that short file was
  // moved over the earlier full one.
  EXPECT_EQ(size_of(previous), 1u);
  EXPECT_EQ(size_of(current), kRotationThreshold);
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 2);
}

TEST_F(Rotation, OversizeFileAtStartAndOversizeLineBothRotateAndTheLineIsWrittenWhole) {
  fs::create_directories(logs);
  std::ofstream(current) << std::string(kRotationThreshold + 5, 'x');
  RotatingLogWriter w(logs);
  // The writer counts what an earlier run left in the file, otherwise the first line would be
  // appended to a file already over the limit.
  EXPECT_EQ(w.size(), kRotationThreshold + 5);
  ASSERT_TRUE(write_all(w, "first\n"));
  EXPECT_EQ(size_of(previous), kRotationThreshold + 5);
  std::string huge(kRotationThreshold + 100, 'y');
  ASSERT_TRUE(write_all(w, huge));
  // The 6 bytes are "first\n". The limit is tested before a line is written and lines are not
  // split, so the new file may end up larger than the threshold.
  EXPECT_EQ(size_of(previous), 6u);
  EXPECT_EQ(size_of(current), huge.size());
}

TEST_F(Rotation, AFailedRenameKeepsAppendingAndRetriesUntilItWorks) {
  fs::create_directories(previous / "blocker");  // a full folder cannot be renamed over
  RotatingLogWriter w(logs);
  ASSERT_TRUE(write_all(w, std::string(kRotationThreshold, 'a')));
  // This byte calls for a rotation that cannot happen, so it joins the full file, giving threshold
  // + 1. Once the blocker is gone, the next write moves that whole file aside.
  ASSERT_TRUE(write_all(w, "b"));
  EXPECT_EQ(size_of(current), kRotationThreshold + 1);
  fs::remove_all(previous);
  ASSERT_TRUE(write_all(w, "c"));
  EXPECT_EQ(size_of(previous), kRotationThreshold + 1);
  EXPECT_EQ(size_of(current), 1u);
}

TEST_F(Rotation, TheLogsFolderDeletedWhileRunningComesBackAtTheNextRotation) {
  RotatingLogWriter w(logs);
  ASSERT_TRUE(write_all(w, std::string(kRotationThreshold, 'a')));
  fs::remove_all(logs);
  // The full file made this byte due for a rotation, but there is no longer a file to move aside;
  // the byte must still land in a newly made folder.
  ASSERT_TRUE(write_all(w, "b"));
  EXPECT_EQ(size_of(current), 1u);
}

// One bad directive discards the entire value, while empty parts between commas are dropped. A
// value that is set but holds no directive gives "off", which differs from an unset variable,
// where no filter is returned.
TEST(LogFilter, AWholeValueOrNothing) {
  struct Case {
    const char* value;
    std::optional<std::string> filter;
  } cases[] = {
      {nullptr, std::nullopt},
      {"debug", "debug"},
      {"info,tq_core::session=debug", "info,tq_core::session=debug"},
      {"warn,,webrtc=trace,", "warn,webrtc=trace"},
      {"info,tq_core=loud", std::nullopt},
      {"info,[span]=debug", std::nullopt},
      {"", "off"},
      {",", "off"},
      {"\xff", std::nullopt},
  };
  // The fallback text keeps a null pointer from being streamed as a C string.
  for (const auto& c : cases)
    EXPECT_EQ(parse_log_env(c.value), c.filter) << (c.value ? c.value : "unset");
}

TEST(LogLine, FormatWithAndWithoutColour) {
  auto when =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1'765'000'000'123'456));
  std::string plain = format_log_line(when, spdlog::level::info, "virevodarur_lib", "hello", false);
  EXPECT_EQ(plain, "2025-12-06T05:46:40.123456Z  INFO virevodarur_lib: hello\n");
  // The timestamp takes 27 characters and a space follows, so index 28 starts the level, padded on
  // the left to five characters, plus the space after it.
  EXPECT_EQ(format_log_line(when, spdlog::level::warn, "t", "m", false).substr(28, 6), " WARN ");
  std::string coloured = format_log_line(when, spdlog::level::err, "t", "m", true);
  // Looks for an escape character and an unbroken level name, without fixing which colour codes
  // are used.
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("ERROR"), std::string::npos);
}

TEST(HostLog, AppendsPrefixedLinesToHostLogInTheDataFolder) {
  TempHome home;
  app_log("one");
  host_log("two");
  std::ifstream in(home.path() / "host.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[HOST] [APP] one\n[HOST] two\n");
}

TEST(DataFolder, HomeEvenEmptyWinsOverUserProfile) {
  TempHome home;
  ::setenv("USERPROFILE", "/elsewhere", 1);
  ::setenv("HOME", "", 1);
  // An empty HOME still counts as set and yields a relative path; USERPROFILE is consulted once
  // HOME is unset.
  EXPECT_EQ(data_folder(), fs::path("") / ".quorvane");
  ::unsetenv("HOME");
  EXPECT_EQ(data_folder(), fs::path("/elsewhere/.quorvane"));
  ::unsetenv("USERPROFILE");
  // Paths compare element by element, so the leading "." makes this result distinct from the one
  // for an empty HOME.
  EXPECT_EQ(data_folder(), fs::path(".") / ".quorvane");
}

}  // namespace
}  // namespace desktop
