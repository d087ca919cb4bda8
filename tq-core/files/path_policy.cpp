/*
 * Decides whether a requested path may be used and in which canonical form. resolve_shared_path
 * cleans the text, lets resolve_logs_path claim anything inside the logs folder, and tests the
 * rest against the allowed roots, the excluded names and the hidden names. The tests that matter
 * for links run on the resolved path, since the text alone does not show where a link leads. The
 * result is a path only, so callers still open it without following links.
 */
#include "tq-core/files/path_policy.hpp"

#include <array>

#include "tq-base/text.hpp"

namespace tq::core::files {
namespace {

constexpr std::array<std::string_view, 6> kExcludedHomeNames = {
    "Library", "AppData", "Application Data", "Local Settings", "ntuser.dat", "snap"};

constexpr std::string_view kHidden = "Hidden files and folders are not shared";
constexpr std::string_view kNoLogs = "There are no Quorvane logs on this computer yet";

bool hidden_name(const std::string& name) { return !name.empty() && name[0] == '.'; }

bool any_hidden(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (hidden_name(n)) return true;
  return false;
}

Unexpected<Error> refuse(std::string_view text) { return fail(std::string(text)); }

}  // namespace

std::optional<PolicyResult> resolve_logs_path(const SharedPathContext& ctx, const std::string& path,
                                              bool for_write) {
  if (!is_absolute_path(ctx.logs_dir)) return std::nullopt;
  auto rest = names_below(path, ctx.logs_dir);
  // The same folder may be named by its canonical path, which differs from logs_dir when the home
  // folder is reached through a link.
  if (!rest && ctx.logs_real) rest = names_below(path, *ctx.logs_real);
  if (!rest) return std::nullopt;
  if (for_write) return PolicyResult(refuse("The Quorvane logs folder is read-only"));
  if (!ctx.logs_real) {
    if (!stat_link(ctx.logs_dir)) return PolicyResult(refuse(kNoLogs));
    return PolicyResult(refuse("The Quorvane logs folder leads elsewhere and is not shared"));
  }
  for (const auto& n : *rest)
    if (n == ".." || hidden_name(n)) return PolicyResult(refuse(kHidden));
  std::string joined = *ctx.logs_real;
  for (const auto& n : *rest) joined = join_path(joined, n);
  auto real = canonicalize(joined);
  if (!real)
    return PolicyResult(
        fail("Cannot access " + display_text(joined) + ": " + real.error().message));
  // A link inside the logs folder may point anywhere, so the resolved path is measured against the
  // canonical folder again.
  auto below = names_below(*real, *ctx.logs_real);
  if (!below) return PolicyResult(refuse("Links out of the Quorvane logs folder are not followed"));
  if (any_hidden(*below)) return PolicyResult(refuse(kHidden));
  return PolicyResult(*real);
}

PolicyResult resolve_shared_path(const SharedPathContext& ctx, std::string_view requested,
                                 bool for_write) {
  // A NUL would cut the path short at the system's interface.
  if (requested.find('\0') != std::string_view::npos)
    return refuse("Only absolute paths are accepted");
  std::string_view trimmed = base::trim_white_space(requested);
  if (trimmed == kLogsRoot) {
    auto logs = resolve_logs_path(ctx, ctx.logs_dir, for_write);
    if (!logs) return refuse(kNoLogs);
    return std::move(*logs);
  }
  std::string path = trimmed.empty() ? ctx.home : std::string(trimmed);
  if (!is_absolute_path(path)) return refuse("Only absolute paths are accepted");
  const auto names = path_names(path);
  for (const auto& n : names)
    if (n == "..") return refuse("Paths may not contain '..'");
  // "." and repeated slashes are gone from here on, so the link test sees the real last name.
  const std::string given = join_names(names, true);
  // This comes before the hidden-name test, which would refuse the logs folder for its ".quorvane"
  // part.
  if (auto logs = resolve_logs_path(ctx, given, for_write)) return std::move(*logs);
  if (any_hidden(names)) return refuse(kHidden);

  std::vector<std::string> ancestor = names;
  std::vector<std::string> missing;  // innermost first
  // Finds the deepest existing folder, because realpath fails on a missing name. For
  // /home/ann/Documents/new.txt with new.txt absent, missing holds that one name and is joined
  // back after Documents is resolved. A write may lack its last name only; a read with missing
  // names goes on, and the later open reports the error.
  while (!stat_follow(join_names(ancestor, true))) {
    if (ancestor.empty()) break;
    missing.push_back(ancestor.back());
    ancestor.pop_back();
  }
  if (for_write && missing.size() >= 2) return refuse("The folder does not exist");
  const std::string ancestor_path = join_names(ancestor, true);
  auto real = canonicalize(ancestor_path);
  if (!real)
    return fail("Cannot access " + display_text(ancestor_path) + ": " + real.error().message);
  std::string full = *real;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) full = join_path(full, *it);

  bool under_root = false;
  for (const auto& root : allowed_roots(*ctx.platform, ctx.home))
    if (path_within(full, root)) under_root = true;
  if (!under_root) return refuse("Only the home folder and external drives are shared");

  if (home_is_shareable(ctx.home)) {
    if (auto home_real = canonicalize(ctx.home)) {
      // Only the first name below home counts: ~/AppData is refused, ~/Documents/AppData is not.
      auto below = names_below(full, *home_real);
      if (below && !below->empty()) {
        for (auto excluded : kExcludedHomeNames)
          if (base::ascii_iequals(below->front(), excluded))
            return fail("The " + display_text(below->front()) + " folder is not shared");
      }
    }
  }
  // Tested again on the resolved path, since a link with a visible name can lead into a hidden
  // folder.
  if (any_hidden(path_names(full))) return refuse(kHidden);
  if (for_write) {
    // Looks at the path as given, because in full the link is already replaced by its target. This
    // also catches a dangling link, which the walk above counted as a missing name.
    auto lst = stat_link(given);
    if (lst && S_ISLNK(lst->st_mode)) return refuse("Links cannot be written through");
  }
  return full;
}

PolicyResult resolve_writable_path(std::shared_ptr<const FilesPlatform> platform,
                                   std::string_view requested) {
  auto ctx = shared_path_context(std::move(platform));
  return resolve_shared_path(ctx, requested, true);
}

std::string expand_logs_root(const FilesPlatform& platform, std::string_view requested) {
  if (base::trim_white_space(requested) == kLogsRoot) return display_text(logs_dir(platform));
  return std::string(requested);
}

}  // namespace tq::core::files
