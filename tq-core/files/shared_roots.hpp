#pragma once
// The places the file service starts from: the home folder, the logs folder, the external
// drives, the roots offered to a viewer, and the FileEntry of a path.
//
// Home: USERPROFILE, then HOME, then the password database. A home that is not absolute, or
// is "/", shares nothing. External drives: mount points directly under <media base>/<user>/
// that are real folders (not links) on another file system than "/".

#include <optional>
#include <string>
#include <vector>

#include "tq-core/files/fs_layer.hpp"
#include "tq-proto/files.hpp"

namespace tq::core::files {

// Built afresh for every request.
struct SharedPathContext {
  std::string home;
  std::string logs_dir;
  std::optional<std::string> logs_real;  // the canonical logs folder, when it is a real folder
  std::shared_ptr<const FilesPlatform> platform;
};

std::string home_dir(const FilesPlatform& platform);
std::string logs_dir(const FilesPlatform& platform);
SharedPathContext shared_path_context(std::shared_ptr<const FilesPlatform> platform);
// The canonical home folder (when it shares anything) and the canonical drive roots.
std::vector<std::string> allowed_roots(const FilesPlatform& platform, const std::string& home);
std::optional<proto::FileEntry> file_entry_for(const std::string& path,
                                               std::optional<std::string> name);
std::vector<proto::FileEntry> shared_roots(std::shared_ptr<const FilesPlatform> platform);
std::vector<proto::FileEntry> shared_roots();
std::string logs_dir();

// Whether a home folder text may be shared at all.
bool home_is_shareable(const std::string& home);

}  // namespace tq::core::files
