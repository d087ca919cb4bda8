#pragma once
// The file-system seam of the file service: where the home folder, the logs folder and the
// external drives are found, path text helpers ("/" is the only separator; a backslash is a
// byte of a name), and opening a checked path without following links again, so that a link
// swapped in after the policy's check fails the operation instead of leading elsewhere.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tq-base/result.hpp"

namespace tq::core::files {

// What the file service asks of the system, chosen at construction; tests replace parts of it.
struct FilesPlatform {
  // An environment variable, only when set and valid UTF-8.
  std::function<std::optional<std::string>(std::string_view)> env;
  // The user's home folder from the password database, when the environment names none.
  std::function<std::optional<std::string>()> passwd_home;
  // The user's login name: external drives are mounted under <base>/<user>/.
  std::function<std::optional<std::string>()> user_name;
  // The folders whose <user> folder holds the mount points of external drives.
  std::vector<std::string> media_bases = {"/media", "/run/media"};
  // Called with a checked path right before an operation opens it (tests swap links here).
  std::function<void(const std::string&)> before_use;

  // The running process's environment and user.
  static std::shared_ptr<const FilesPlatform> system();
};

// --- Path text ---
// The names of a path: empty names and "." dropped, ".." kept.
std::vector<std::string> path_names(std::string_view path);
bool is_absolute_path(std::string_view path);
// "/" followed by the names joined with "/" (an absolute path) or the names alone.
std::string join_names(const std::vector<std::string>& names, bool absolute);
std::string join_path(std::string_view base, std::string_view name);
// The path without its last name; none for "/" or a path without names.
std::optional<std::string> parent_path(std::string_view path);
// The last name; none for "/".
std::optional<std::string> last_name(std::string_view path);
// Whether `path` is `base` or lies under it, name by name, bytes compared exactly.
bool path_within(std::string_view path, std::string_view base);
// The names of `path` below `base` (empty for `base` itself); none when not within.
std::optional<std::vector<std::string>> names_below(std::string_view path, std::string_view base);
// Bytes that are not UTF-8 become U+FFFD.
std::string display_text(std::string_view bytes);

// --- Queries ---
std::optional<struct stat> stat_follow(const std::string& path);
std::optional<struct stat> stat_link(const std::string& path);
// realpath, or the system's error text.
Result<std::string> canonicalize(const std::string& path);
// The system's text for an error number, such as "No such file or directory".
std::string os_error_text(int err);

// --- Opening checked paths ---
// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens an absolute path with `flags` through no symbolic link at all (openat2 with
// RESOLVE_NO_SYMLINKS where the kernel has it, else a walk from "/" with O_NOFOLLOW); the
// error number on failure (ELOOP for a link anywhere on the way).
Result<Fd, int> open_no_links(const std::string& path, int flags, mode_t mode = 0);
// The folder above `path` opened as O_PATH|O_DIRECTORY through no link, and the last name.
struct ParentDir {
  Fd dir;
  std::string name;
};
Result<ParentDir, int> open_parent_no_links(const std::string& path);

}  // namespace tq::core::files
