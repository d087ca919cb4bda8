#pragma once
// The updater behind the page's "plugin:updater|check" and "plugin:updater|download_and_install":
// the manifest from the configured endpoint, a package only when it is newer than this
// version, and an install that writes nothing where the program lives before the package's
// minisign signature has been checked with the configured key.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/shell/updater/manifest.hpp"
#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"

namespace desktop::updater {

struct UpdaterSettings {
  std::string endpoint;           // the manifest's https URL
  std::string pubkey;             // the Base64 of a minisign public-key file
  std::filesystem::path ca_file;  // development: a test authority besides the system's
  std::filesystem::path program;  // the program file an install replaces
  std::string current_version;
  uint64_t max_manifest = 1 << 20;
  uint64_t max_package = 256ull << 20;
  tq::base::Duration manifest_deadline = std::chrono::seconds(30);
  tq::base::Duration package_deadline = std::chrono::minutes(10);
};

// Download progress, the plug-in's three events.
struct UpdateProgress {
  enum class Kind { kStarted, kProgress, kFinished } kind;
  std::optional<uint64_t> content_length;  // kStarted
  uint64_t chunk_length = 0;               // kProgress
};

class Updater {
 public:
  Updater(UpdaterSettings settings, tq::base::Clock& clock);

  // The offer as the page reads it, or "null" when there is nothing newer. The manifest of
  // an offer is kept for the next install.
  boost::asio::awaitable<tq::Result<std::string>> check();

  // Checks again when no offer is kept; downloads, verifies and renames the new program file
  // over the old one (its mode kept). The caller restarts the program.
  boost::asio::awaitable<tq::Result<void>> download_and_install(
      std::function<void(const UpdateProgress&)> progress);

 private:
  boost::asio::awaitable<tq::Result<std::optional<UpdateManifest>>> fetch_offer();

  UpdaterSettings settings_;
  tq::base::Clock* clock_;
  std::mutex mutex_;
  std::optional<UpdateManifest> offer_;
};

// Writes `bytes` beside `program` and renames them over it, keeping its mode: the old file
// stays whole until the rename.
tq::Result<void> replace_program_file(const std::filesystem::path& program, std::string_view bytes);

}  // namespace desktop::updater
