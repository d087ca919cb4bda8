/*
 * Turns an allowed folder into the entries a viewer may see. read_shared_directory resolves the
 * request through the policy, opens the result without following links, collects the names and
 * puts each of them through the policy again before making its entry. list_shared_directory takes
 * that result, converts the folder's path to display text and adds a parent; refusal texts pass up
 * unchanged.
 */
#include "tq-core/files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>

#include "tq-core/pake/unicode_text.hpp"

namespace tq::core::files {

bool entry_order(const proto::FileEntry& a, const proto::FileEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return unicode_lower(a.name) < unicode_lower(b.name);
}

Result<SharedDirectory> read_shared_directory(const SharedPathContext& ctx,
                                              std::string_view requested) {
  auto allowed = resolve_shared_path(ctx, requested, false);
  if (!allowed) return fail(allowed.error().message);
  const std::string folder = *allowed;
  if (ctx.platform->before_use) ctx.platform->before_use(folder);
  auto fd = open_no_links(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail("Cannot read " + display_text(folder) + ": " + os_error_text(fd.error()));
  DIR* d = ::fdopendir(fd->get());
  if (!d) return fail("Cannot read " + display_text(folder) + ": " + os_error_text(errno));
  // After fdopendir succeeds the stream owns the descriptor and closedir closes it, so Fd has to
  // let go or the same number would be closed twice.
  fd->release();
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  SharedDirectory out{folder, {}};
  for (const auto& name : names) {
    if (!name.empty() && name[0] == '.') continue;
    const std::string item = join_path(folder, name);
    // A refused name, such as a link that leads out of the shared roots, is left out without
    // failing the listing.
    if (!resolve_shared_path(ctx, item, false)) continue;
    if (auto entry = file_entry_for(item, display_text(name)))
      out.entries.push_back(std::move(*entry));
  }
  if (out.entries.size() >= 2)
    std::stable_sort(out.entries.begin(), out.entries.end(), entry_order);
  return out;
}

Result<DirectoryListing> list_shared_directory(const SharedPathContext& ctx,
                                               std::string_view requested) {
  auto dir = read_shared_directory(ctx, requested);
  if (!dir) return fail(dir.error().message);
  DirectoryListing out{display_text(dir->path), std::nullopt, std::move(dir->entries)};
  // For a home of /home/ann the parent /home lies under no shared root, so parent stays empty.
  if (auto parent = parent_path(dir->path))
    if (auto allowed = resolve_shared_path(ctx, *parent, false))
      out.parent = display_text(*allowed);
  return out;
}

Result<SharedDirectory> read_directory_listing(std::string_view requested) {
  return read_shared_directory(shared_path_context(FilesPlatform::system()), requested);
}

}  // namespace tq::core::files
