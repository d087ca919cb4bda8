/*
 * Keeps a map from device name to saved mode and mirrors it in a small tab-separated text file.
 * The constructor loads what is there; put and remove change the map first and then call write,
 * which rewrites the whole file from the map, or deletes it once the map is empty. Without a path
 * the same calls work on memory alone.
 */
#include "tq-platform/display_mode/display_mode_put_back_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "tq-base/log.hpp"

namespace tq::platform {
namespace {

constexpr const char* kFileName = "display-mode-to-put-back.txt";

// Takes a field only when all of it is a decimal number: from_chars accepts no sign for an
// unsigned type, and the check on end refuses leftovers, so "-1", "1x" and 4294967296 all give
// none.
std::optional<std::uint32_t> number(std::string_view s) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A name that fits one field of one line.
bool storable(const std::string& device) {
  // A tab would shift the fields and a newline would split the line. The cast keeps UTF-8 bytes:
  // as signed chars they would be negative and count as below 0x20.
  return !device.empty() && std::none_of(device.begin(), device.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace

std::optional<std::string> DisplayModePutBackFile::default_path() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) home = std::getenv("USERPROFILE");
  if (!home || !*home) return std::nullopt;
  return std::string(home) + "/.quorvane/" + kFileName;
}

DisplayModePutBackFile::DisplayModePutBackFile(std::optional<std::string> path)
    : path_(std::move(path)) {
  if (!path_) return;
  std::ifstream in(*path_);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream s(line);
    for (std::string part; std::getline(s, part, '\t');) f.push_back(part);
    // The count is checked before each index, so a short line gives none instead of reading past
    // the vector.
    const auto w = f.size() == 4 ? number(f[1]) : std::nullopt;
    const auto h = f.size() == 4 ? number(f[2]) : std::nullopt;
    const auto r = f.size() == 4 ? number(f[3]) : std::nullopt;
    if (!w || !h || !r || !storable(f[0])) {
      base::logger("tq_platform::resolution")
          ->warn("A line of {} cannot be read; it is ignored", *path_);
      continue;
    }
    // A later line for the same device replaces an earlier one.
    modes_[f[0]] = SavedMode{*w, *h, *r};
  }
}

std::optional<SavedMode> DisplayModePutBackFile::get(const std::string& device) const {
  auto it = modes_.find(device);
  if (it == modes_.end()) return std::nullopt;
  return it->second;
}

bool DisplayModePutBackFile::put(const std::string& device, const SavedMode& mode) {
  modes_[device] = mode;
  // The map already holds the mode here, so get finds it even when this returns false.
  return storable(device) && write();
}

void DisplayModePutBackFile::remove(const std::string& device) {
  if (modes_.erase(device) != 0) write();
}

bool DisplayModePutBackFile::write() {
  if (!path_) return true;  // kept in memory only
  if (modes_.empty()) {
    ::unlink(path_->c_str());
    return true;
  }
  const std::string folder = path_->substr(0, path_->rfind('/'));
  ::mkdir(folder.c_str(), 0700);
  std::string text;
  for (const auto& [device, m] : modes_)
    if (storable(device))
      text += device + "\t" + std::to_string(m.width) + "\t" + std::to_string(m.height) + "\t" +
              std::to_string(m.millihertz) + "\n";
  // Written aside and renamed over, so that a crash mid-write leaves the old file whole.
  const std::string tmp = *path_ + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The data is flushed before the rename, so the new name does not point at unwritten content.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  ok = ok && ::rename(tmp.c_str(), path_->c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace tq::platform
