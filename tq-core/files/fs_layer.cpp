/*
 * Supplies the path and descriptor helpers under the file service. The path functions work on text
 * alone: they split a path into names, compare or rejoin those, and never touch the disk. The stat
 * helpers and canonicalize ask the system about a path, following links or not as each one states.
 * Opening goes through open_no_links, which tries openat2 and falls back to a walk from the root,
 * folder by folder, so that a link anywhere in the path is refused either way.
 */
#include "tq-core/files/fs_layer.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tq-base/text.hpp"

namespace tq::core::files {

// The object is built once, at the first call, and shared from then on. Its functions still query
// the environment and the user database each time they are called.
std::shared_ptr<const FilesPlatform> FilesPlatform::system() {
  static const auto platform = [] {
    auto p = std::make_shared<FilesPlatform>();
    p->env = [](std::string_view name) -> std::optional<std::string> {
      // The view need not end in a zero byte, which getenv requires, hence the copy.
      const char* v = ::getenv(std::string(name).c_str());
      if (!v || !base::is_valid_utf8(v)) return std::nullopt;
      return std::string(v);
    };
    auto passwd = [](bool want_home) -> std::optional<std::string> {
      long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
      // sysconf may answer -1 when the system sets no limit; 16,384 bytes are used then.
      std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
      struct passwd pw {};
      struct passwd* found = nullptr;
      if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
      const char* v = want_home ? pw.pw_dir : pw.pw_name;
      if (!v || !base::is_valid_utf8(v)) return std::nullopt;
      // The fields of pw point into buf, so the text has to be copied before buf goes away.
      return std::string(v);
    };
    p->passwd_home = [passwd] { return passwd(true); };
    p->user_name = [passwd] { return passwd(false); };
    return p;
  }();
  return platform;
}

// Empty names and "." vanish, while ".." is kept for the caller to judge: "/a//./b/../" gives a, b
// and "..". Whether the path was absolute is lost here and must be tested separately.
std::vector<std::string> path_names(std::string_view path) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = end + 1;
  }
  return names;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string join_names(const std::vector<std::string>& names, bool absolute) {
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '/';
    out += names[i];
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// "/a/b" gives "/a" and "/a" gives "/", but "/" itself and a single relative name such as "a" have
// no parent.
std::optional<std::string> parent_path(std::string_view path) {
  auto names = path_names(path);
  if (names.empty()) return std::nullopt;
  names.pop_back();
  if (names.empty() && !is_absolute_path(path)) return std::nullopt;
  return join_names(names, is_absolute_path(path));
}

std::optional<std::string> last_name(std::string_view path) {
  auto names = path_names(path);
  if (names.empty()) return std::nullopt;
  return names.back();
}

// Compares whole names, so "/srv/database" is not below "/srv/data" although the text begins
// alike. A path equal to the base gives an empty list, which is different from no result. Links
// are not resolved, and ".." counts as an ordinary name.
std::optional<std::vector<std::string>> names_below(std::string_view path, std::string_view base) {
  if (is_absolute_path(path) != is_absolute_path(base)) return std::nullopt;
  auto p = path_names(path);
  auto b = path_names(base);
  if (p.size() < b.size()) return std::nullopt;
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

bool path_within(std::string_view path, std::string_view base) {
  return names_below(path, base).has_value();
}

std::string display_text(std::string_view bytes) {
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    // The longest prefix of 1 to 4 bytes that is one well-formed character, else U+FFFD.
    size_t len = 0;
    for (size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (base::is_valid_utf8(bytes.substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so readable text right after a broken byte survives.
      ++i;
    }
  }
  return out;
}

std::optional<struct stat> stat_follow(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> stat_link(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string os_error_text(int err) {
  char buf[256];
  // This form of strerror_r returns the text's address, which may or may not be buf, so the
  // returned pointer is what gets copied.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

// realpath resolves links and ".." on disk, so the path has to exist. It allocates the result
// itself, which is why it is freed here after the copy.
Result<std::string> canonicalize(const std::string& path) {
  if (path.empty()) return fail(os_error_text(ENOENT));
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return fail(os_error_text(errno));
  std::string out(real);
  ::free(real);
  return out;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, moving a handle onto itself would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// openat2 is missing from older kernels; ENOSYS sends the caller to the walk.
int openat2_no_links(const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  // Unlike open, openat2 rejects a mode with EINVAL when the flags do not create a file.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Applies to every part of the path, whereas O_NOFOLLOW covers only the last one.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

Result<Fd, int> walk_no_links(const std::string& path, int flags, mode_t mode) {
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Unexpected(errno);
  auto names = path_names(path);
  // The root has no name to open, so "." is opened relative to it with the caller's flags.
  if (names.empty()) {
    Fd whole(::openat(dir.get(), ".", flags | O_CLOEXEC, mode));
    if (!whole) return Unexpected(errno);
    return whole;
  }
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == "..") return Unexpected(EINVAL);
    Fd next(::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link opened with these flags reports ENOTDIR; it becomes ELOOP, the code openat2 gives for
    // a link. An ordinary file in the middle of the path is reported the same way.
    if (!next) return Unexpected(errno == ENOTDIR ? ELOOP : errno);
    dir = std::move(next);
  }
  Fd last(::openat(dir.get(), names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!last) return Unexpected(errno);
  return last;
}

}  // namespace

Result<Fd, int> open_no_links(const std::string& path, int flags, mode_t mode) {
  // A zero byte would end the C string early, and a shorter path than the one given would be
  // opened.
  if (!is_absolute_path(path) || path.find('\0') != std::string::npos) return Unexpected(EINVAL);
  for (const auto& n : path_names(path))
    if (n == "..") return Unexpected(EINVAL);
  int fd = openat2_no_links(path, flags, mode);
  if (fd >= 0) return Fd(fd);
  // Only a missing system call leads to the walk. Other errors, such as a refused link, are final.
  if (errno != ENOSYS) return Unexpected(errno);
  return walk_no_links(path, flags, mode);
}

// The last name itself is not opened and need not exist, which lets callers create it. "/new"
// gives the root folder and "new"; "/" has no last name and fails with EINVAL.
Result<ParentDir, int> open_parent_no_links(const std::string& path) {
  auto parent = parent_path(path);
  auto name = last_name(path);
  if (!parent || !name) return Unexpected(EINVAL);
  auto dir = open_no_links(*parent, O_PATH | O_DIRECTORY);
  if (!dir) return Unexpected(dir.error());
  return ParentDir{std::move(*dir), *name};
}

}  // namespace tq::core::files
