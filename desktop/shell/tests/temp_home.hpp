#pragma once
// A temporary HOME for one test: the data folder is <path>/.quorvane; HOME and USERPROFILE
// come back as they were.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace desktop {

class TempHome {
 public:
  TempHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-home-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    save("HOME", home_);
    save("USERPROFILE", profile_);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("USERPROFILE");  // it would name the home folder before HOME
  }
  ~TempHome() {
    restore("HOME", home_);
    restore("USERPROFILE", profile_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root() const { return root_; }
  // The data folder.
  std::filesystem::path path() const { return root_ / ".quorvane"; }

 private:
  static void save(const char* var, std::optional<std::string>& slot) {
    if (const char* v = ::getenv(var)) slot = v;
  }
  static void restore(const char* var, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(var, slot->c_str(), 1);
    } else {
      ::unsetenv(var);
    }
  }
  std::filesystem::path root_;
  std::optional<std::string> home_, profile_;
};

}  // namespace desktop
