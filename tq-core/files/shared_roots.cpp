/*
 * Works out which folders may be shared and describes paths as entries. home_dir and logs_dir
 * derive their texts from the platform, and shared_path_context bundles them with the canonical
 * logs folder for the policy. allowed_roots joins the canonical home with what drive_roots finds,
 * and shared_roots turns these into the list offered to a viewer. Nothing is kept between calls,
 * so a drive that appears or goes away shows in the next one.
 */
#include "tq-core/files/shared_roots.hpp"

#include <dirent.h>

#include <algorithm>

namespace tq::core::files {

bool home_is_shareable(const std::string& home) {
  return is_absolute_path(home) && !path_names(home).empty();
}

// Gives empty text when no source names a home; home_is_shareable turns that away.
std::string home_dir(const FilesPlatform& platform) {
  if (auto v = platform.env("USERPROFILE")) return *v;
  if (auto v = platform.env("HOME")) return *v;
  if (platform.passwd_home)
    if (auto v = platform.passwd_home()) return *v;
  return {};
}

// HOME is asked before USERPROFILE here, the reverse of home_dir. With neither set the result is
// relative, and shared_path_context then leaves logs_real empty.
std::string logs_dir(const FilesPlatform& platform) {
  std::string base = ".";
  if (auto v = platform.env("HOME"))
    base = *v;
  else if (auto u = platform.env("USERPROFILE"))
    base = *u;
  return join_path(join_path(base, ".quorvane"), "logs");
}

std::string logs_dir() { return logs_dir(*FilesPlatform::system()); }

SharedPathContext shared_path_context(std::shared_ptr<const FilesPlatform> platform) {
  SharedPathContext ctx;
  ctx.home = home_dir(*platform);
  ctx.logs_dir = logs_dir(*platform);
  // Moved last, since the two calls above still read through the pointer.
  ctx.platform = std::move(platform);
  // Shared only while neither ".quorvane" nor "logs" leads somewhere else.
  const std::string& logs = ctx.logs_dir;
  if (!is_absolute_path(logs)) return ctx;
  auto dot = parent_path(logs);
  if (!dot) return ctx;
  auto base = parent_path(*dot);
  if (!base) return ctx;
  auto base_real = canonicalize(*base);
  if (!base_real) return ctx;
  auto real = canonicalize(logs);
  if (!real) return ctx;
  auto st = stat_follow(*real);
  auto lst = stat_link(*real);
  if (!st || !S_ISDIR(st->st_mode) || !lst || S_ISLNK(lst->st_mode)) return ctx;
  auto dot_name = last_name(*dot);
  auto logs_name = last_name(logs);
  if (!dot_name || !logs_name) return ctx;
  // Links above ".quorvane" are accepted, links at or below it are not. With /home a link to
  // /data/home, both sides give /data/home/ann/.quorvane/logs and match; with logs a link to
  // /var/log, the left side is /var/log and logs_real stays empty.
  if (path_names(*real) != path_names(join_path(join_path(*base_real, *dot_name), *logs_name)))
    return ctx;
  ctx.logs_real = *real;
  return ctx;
}

namespace {

// The external drives: mount points directly under <base>/<user>/.
std::vector<std::string> drive_roots(const FilesPlatform& platform) {
  std::vector<std::string> roots;
  auto user = platform.user_name ? platform.user_name() : std::nullopt;
  // The name becomes one folder name under each base; a slash or ".." in it would lead to another
  // folder.
  if (!user || user->empty() || user->find('/') != std::string::npos || *user == "." ||
      *user == "..")
    return roots;
  auto root_fs = stat_follow("/");
  for (const auto& base : platform.media_bases) {
    std::string folder = join_path(base, *user);
    auto folder_st = stat_follow(folder);
    if (!folder_st || !S_ISDIR(folder_st->st_mode)) continue;
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string mount = join_path(folder, name);
      auto lst = stat_link(mount);
      if (!lst || !S_ISDIR(lst->st_mode)) continue;
      // A mount point: its own file system, and never the root one.
      if (lst->st_dev == folder_st->st_dev) continue;
      // Needed when the user's folder is on a file system of its own, such as a tmpfs: a bind
      // mount of the root file system would pass the test above.
      if (root_fs && lst->st_dev == root_fs->st_dev) continue;
      roots.push_back(mount);
    }
  }
  return roots;
}

}  // namespace

std::vector<std::string> allowed_roots(const FilesPlatform& platform, const std::string& home) {
  std::vector<std::string> out;
  // home_is_shareable sees only the text, so a home that is a link to "/" is caught after
  // resolving; as a root, "/" would contain every path.
  if (home_is_shareable(home))
    if (auto real = canonicalize(home); real && *real != "/") out.push_back(*real);
  for (const auto& root : drive_roots(platform))
    if (auto real = canonicalize(root); real && *real != "/") out.push_back(*real);
  return out;
}

std::optional<proto::FileEntry> file_entry_for(const std::string& path,
                                               std::optional<std::string> name) {
  auto st = stat_follow(path);
  if (!st) return std::nullopt;
  proto::FileEntry e;
  if (name)
    e.name = std::move(*name);
  else if (auto last = last_name(path))
    e.name = display_text(*last);
  else
    e.name = display_text(path);
  e.path = display_text(path);
  e.is_dir = S_ISDIR(st->st_mode);
  e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st->st_size);
  // A time before 1970 is negative and would become a huge number in the unsigned field, so it is
  // given as 0.
  e.modified_at = st->st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st->st_mtim.tv_sec) : 0;
  // Set when nobody has a write bit: 0444 is read-only, 0464 is not. It does not tell whether this
  // process may write.
  e.readonly = (st->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  return e;
}

std::vector<proto::FileEntry> shared_roots(std::shared_ptr<const FilesPlatform> platform) {
  std::vector<proto::FileEntry> out;
  const std::string home = home_dir(*platform);
  std::optional<std::string> home_real;
  if (home_is_shareable(home)) {
    if (auto e = file_entry_for(home, "Home")) out.push_back(std::move(*e));
    for (const char* name : {"Desktop", "Documents", "Downloads"})
      if (auto e = file_entry_for(join_path(home, name), name)) out.push_back(std::move(*e));
    if (auto real = canonicalize(home)) home_real = *real;
  }
  for (const auto& root : allowed_roots(*platform, home)) {
    // The canonical home is among the allowed roots but is already listed as "Home".
    if (home_real && root == *home_real) continue;
    if (auto e = file_entry_for(root, display_text(root))) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<proto::FileEntry> shared_roots() { return shared_roots(FilesPlatform::system()); }

}  // namespace tq::core::files
