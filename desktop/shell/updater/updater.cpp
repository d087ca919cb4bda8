/*
 * Fetches the update manifest, keeps a newer version as the current offer, and on request
 * downloads, verifies and installs its package. check stores its result in offer_, and
 * download_and_install starts from a copy of that or fetches a manifest itself. mutex_ guards
 * offer_ and is not held across a co_await. The install order matters: the package goes to
 * replace_program_file only after verify_package has accepted it.
 */
#include "desktop/shell/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "desktop/shell/updater/https_get.hpp"
#include "desktop/shell/updater/minisign.hpp"
#include "tq-base/log.hpp"
#include "tq-core/signaling/web_url.hpp"

namespace desktop::updater {
namespace fs = std::filesystem;

namespace {

auto& updater_log() {
  static auto log = tq::base::logger("desktop::updater");
  return log;
}

// write may take fewer bytes than asked, so the loop continues with the rest. An interrupted call
// is repeated; an error or a write of 0 bytes ends it with false, possibly after part of the data
// is in the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Updater::Updater(UpdaterSettings settings, tq::base::Clock& clock)
    : settings_(std::move(settings)), clock_(&clock) {}

boost::asio::awaitable<tq::Result<std::optional<UpdateManifest>>> Updater::fetch_offer() {
  // Without a key nothing could be installed, so nothing is offered either.
  if (auto key = parse_public_key_setting(settings_.pubkey); !key)
    co_return tq::Unexpected(std::move(key).error());
  HttpsGet get;
  get.url = settings_.endpoint;
  get.ca_file = settings_.ca_file;
  get.max_body = settings_.max_manifest;
  get.deadline = settings_.manifest_deadline;
  auto body = co_await https_get(std::move(get), std::ref(*clock_));
  if (!body)
    co_return tq::fail("the update manifest could not be fetched: " + body.error().display());
  auto manifest = parse_manifest(*body);
  if (!manifest) co_return tq::Unexpected(std::move(manifest).error());
  // An equal or older version is a success with an empty optional, which callers must tell apart
  // from an error.
  if (!is_newer_version(manifest->version, settings_.current_version))
    co_return std::optional<UpdateManifest>();
  co_return std::optional<UpdateManifest>(std::move(*manifest));
}

boost::asio::awaitable<tq::Result<std::string>> Updater::check() {
  auto offer = co_await fetch_offer();
  if (!offer) co_return tq::Unexpected(std::move(offer).error());
  std::lock_guard lock(mutex_);
  // An empty result also overwrites offer_, so an earlier offer is dropped once the endpoint has
  // nothing newer. A failed fetch has returned above and leaves the earlier offer in place.
  offer_ = std::move(*offer);
  if (!offer_) co_return std::string("null");
  updater_log()->info("update {} is available", offer_->version);
  co_return offer_json(*offer_, settings_.current_version);
}

boost::asio::awaitable<tq::Result<void>> Updater::download_and_install(
    std::function<void(const UpdateProgress&)> progress) {
  std::optional<UpdateManifest> manifest;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps this install on one manifest, even if a check replaces offer_ while the
    // download is suspended.
    manifest = offer_;
  }
  if (!manifest) {
    auto fresh = co_await fetch_offer();
    if (!fresh) co_return tq::Unexpected(std::move(fresh).error());
    manifest = std::move(*fresh);
  }
  if (!manifest) co_return tq::fail("No update is available");

  // Everything that can be refused without the package is refused first.
  auto key = parse_public_key_setting(settings_.pubkey);
  if (!key) co_return tq::Unexpected(std::move(key).error());
  auto signature = parse_signature_file(manifest->signature);
  if (!signature) co_return tq::Unexpected(std::move(signature).error());
  // The announced size can only lower the limit: with the default of 268435456 bytes, a size of
  // 12345678 becomes the bound, while a larger one is ignored.
  uint64_t bound = settings_.max_package;
  if (manifest->size && *manifest->size < bound) bound = *manifest->size;

  HttpsGet get;
  get.url = manifest->url;
  get.ca_file = settings_.ca_file;
  get.max_body = bound;
  get.deadline = settings_.package_deadline;
  if (progress) {
    // The callbacks hold their own copies of `progress`, because `get` is moved into the request.
    get.on_started = [progress](std::optional<uint64_t> length) {
      progress(UpdateProgress{UpdateProgress::Kind::kStarted, length, 0});
    };
    get.on_chunk = [progress](uint64_t n) {
      progress(UpdateProgress{UpdateProgress::Kind::kProgress, std::nullopt, n});
    };
  }
  // The package stays in memory, within the bound, until its signature holds: no byte of it
  // reaches a file before that.
  auto package = co_await https_get(std::move(get), std::ref(*clock_));
  if (!package)
    co_return tq::fail("the update package could not be fetched: " + package.error().display());
  // Finished means that the download is complete; verification and the install can still fail
  // after it.
  if (progress) progress(UpdateProgress{UpdateProgress::Kind::kFinished, std::nullopt, 0});
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(package->data()),
                                 package->size());
  if (auto ok = verify_package(*key, *signature, bytes); !ok) {
    updater_log()->warn("update {} refused: {}", manifest->version, ok.error().display());
    co_return tq::Unexpected(std::move(ok).error());
  }
  if (auto ok = replace_program_file(settings_.program, *package); !ok)
    co_return tq::Unexpected(std::move(ok).error());
  updater_log()->info("update {} installed", manifest->version);
  std::lock_guard lock(mutex_);
  offer_.reset();
  co_return tq::Result<void>{};
}

tq::Result<void> replace_program_file(const fs::path& program, std::string_view bytes) {
  struct stat old {};
  if (::stat(program.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    return tq::fail("the program file " + program.string() + " cannot be replaced");
  // The temporary file sits in the program's own folder because rename cannot cross file systems.
  // mkstemp writes the chosen name over the X's in `temp`, which the later rename and unlink rely
  // on.
  std::string temp = (program.parent_path() / ("." + program.filename().string() + ".XXXXXX"));
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return tq::fail("cannot write beside " + program.string() + ": " + strerror(errno));
  // mkstemp creates the file with mode 0600, so the old mode must be copied, without the setuid
  // and setgid bits: 04755 becomes 0755. fsync comes before the rename so that the program's name
  // does not point to data that never reached the disk after a crash.
  bool ok =
      write_all(fd, bytes) && ::fchmod(fd, old.st_mode & 07777 & ~06000) == 0 && ::fsync(fd) == 0;
  // close stands first in the expression so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), program.c_str()) == 0) return {};
  // The reason is saved before unlink, which can change errno.
  std::string why = strerror(errno);
  ::unlink(temp.c_str());
  return tq::fail("cannot replace " + program.string() + ": " + why);
}

}  // namespace desktop::updater
