#pragma once
// The shared-path policy: every path a viewer names becomes one canonical local path, or a
// one-line refusal that goes back to the viewer unchanged.

#include <optional>
#include <string>
#include <variant>

#include "tq-base/result.hpp"
#include "tq-core/files/shared_roots.hpp"

namespace tq::core::files {

inline constexpr std::string_view kLogsRoot = "quorvane-logs:";

// An allowed path, or the refusal text as the error.
using PolicyResult = Result<std::string>;

PolicyResult resolve_shared_path(const SharedPathContext& ctx, std::string_view requested,
                                 bool for_write);

// Nothing: the path is not inside the logs folder.
std::optional<PolicyResult> resolve_logs_path(const SharedPathContext& ctx, const std::string& path,
                                              bool for_write);

PolicyResult resolve_writable_path(std::shared_ptr<const FilesPlatform> platform,
                                   std::string_view requested);

// The path echoed with a refusal: the logs folder's text for the pseudo-root.
std::string expand_logs_root(const FilesPlatform& platform, std::string_view requested);

}  // namespace tq::core::files
