#pragma once
// The own modes of displays this program changed, kept in display-mode-to-put-back.txt in the
// data folder (".quorvane" under HOME, else USERPROFILE; no file when neither is set), so that
// a run that crashed can be put right by the next one. One line per display:
//   <device name> TAB <width> TAB <height> TAB <refresh in millihertz>
// The file is written before a display is changed and removed once nothing is left to put back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tq::platform {

struct SavedMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t millihertz = 0;
  bool operator==(const SavedMode&) const = default;
};

class DisplayModePutBackFile {
 public:
  // Reads what an earlier run left; `path` none keeps the modes in memory only.
  explicit DisplayModePutBackFile(std::optional<std::string> path);

  // The file in the data folder, or none when the environment names no home.
  static std::optional<std::string> default_path();

  const std::map<std::string, SavedMode>& modes() const { return modes_; }
  std::optional<SavedMode> get(const std::string& device) const;
  // Saved to disk before it returns; false when the file could not be written (with no file,
  // kept in memory: true).
  bool put(const std::string& device, const SavedMode& mode);
  void remove(const std::string& device);

 private:
  bool write();
  std::optional<std::string> path_;
  std::map<std::string, SavedMode> modes_;
};

}  // namespace tq::platform
