/*
 * Runs DisplayModePutBackFile on real files in a temporary folder and checks both what it returns
 * and the exact text on disk. A second object on the same path plays the next run of the program.
 * The last test changes HOME and USERPROFILE, which hold for the whole process.
 */
#include "tq-platform/display_mode/display_mode_put_back_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

class PutBackFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("tq-put-back-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The .quorvane folder is not made here, so the first put has to create it.
    path_ = (dir_ / ".quorvane" / "display-mode-to-put-back.txt").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string contents() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(PutBackFile, KeepsOwnModesAcrossRunsAndGoesAwayWhenEmpty) {
  {
    DisplayModePutBackFile f(path_);
    EXPECT_TRUE(f.put("DP-1", {1920, 1080, 60000}));
    EXPECT_TRUE(f.put("HDMI-1", {2560, 1440, 59951}));
    EXPECT_EQ(contents(), "DP-1\t1920\t1080\t60000\nHDMI-1\t2560\t1440\t59951\n");
  }
  DisplayModePutBackFile again(path_);
  EXPECT_EQ(again.get("HDMI-1"), (SavedMode{2560, 1440, 59951}));
  again.remove("DP-1");
  again.remove("HDMI-1");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PutBackFile, IgnoresLinesThatCannotBeRead) {
  fs::create_directories(fs::path(path_).parent_path());
  // Each bad line breaks one rule: too few fields, a sign, a fifth field, a letter after the
  // digits.
  std::ofstream(path_) << "DP-1\t1920\t1080\t60000\nbroken line\nX\t-1\t2\t3\nY\t1\t2\t3\t4\n"
                          "Z\t1x\t2\t3\n";
  DisplayModePutBackFile f(path_);
  EXPECT_EQ(f.modes().size(), 1u);
  EXPECT_EQ(f.get("DP-1"), (SavedMode{1920, 1080, 60000}));
}

TEST_F(PutBackFile, NamesThatDoNotFitALineStayInMemory) {
  DisplayModePutBackFile f(path_);
  // The tab makes put return before write, so no file appears.
  EXPECT_FALSE(f.put("bad\tname", {1, 2, 3}));
  EXPECT_EQ(f.get("bad\tname"), (SavedMode{1, 2, 3}));
  EXPECT_FALSE(fs::exists(path_));
}

TEST(PutBackFilePath, LiesInTheDataFolderUnderHome) {
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DisplayModePutBackFile::default_path(),
            "/home/someone/.quorvane/display-mode-to-put-back.txt");
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(DisplayModePutBackFile::default_path(), std::nullopt);
  DisplayModePutBackFile memory_only(std::nullopt);
  EXPECT_TRUE(memory_only.put("DP-1", {1, 2, 3}));
  ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace tq::platform
