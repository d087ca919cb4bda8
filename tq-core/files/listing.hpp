#pragma once
// Folder listings under the shared-path policy: every listed entry is one the policy allows
// for reading; folders first, then names by their lower-cased forms.

#include <optional>
#include <string>
#include <vector>

#include "tq-core/files/path_policy.hpp"

namespace tq::core::files {

struct SharedDirectory {
  std::string path;  // the folder's allowed path
  std::vector<proto::FileEntry> entries;
};

struct DirectoryListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<proto::FileEntry> entries;
};

// Folders before files; names by full Unicode lower-casing, bytes compared; stable.
bool entry_order(const proto::FileEntry& a, const proto::FileEntry& b);

Result<SharedDirectory> read_shared_directory(const SharedPathContext& ctx,
                                              std::string_view requested);
Result<DirectoryListing> list_shared_directory(const SharedPathContext& ctx,
                                               std::string_view requested);
// The shell's local browsing: a fresh context of the running process.
Result<SharedDirectory> read_directory_listing(std::string_view requested);

}  // namespace tq::core::files
