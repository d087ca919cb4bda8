// The page's own file browser on this computer: listings under the shared-path policy, and
// file operations on absolute paths without "..".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/log_setup.hpp"
#include "tq-base/base64.hpp"
#include "tq-core/async/blocking.hpp"
#include "tq-core/files/listing.hpp"

namespace desktop {
namespace fs = std::filesystem;
namespace json = tq::proto::json;
namespace files = tq::core::files;

namespace {

// A chunk is reserved whole before reading; the page asks for 12,288 bytes at a time.
constexpr uint32_t kMaxChunk = 4 * 1024 * 1024;

std::string system_error(int err) { return std::strerror(err); }

// Checks the text alone and does not touch the disk. The comparison is by whole path component:
// "/a/../b" is refused, "/a/..b" passes. Empty text isn't absolute, so it is refused too.
tq::Result<fs::path> check_local_path(const std::string& text) {
  fs::path p(text);
  if (!p.is_absolute()) return tq::fail("Only absolute paths are accepted");
  for (const auto& part : p)
    if (part == "..") return tq::fail("Paths may not contain '..'");
  return p;
}

// File operations may name any absolute path; the ones that create, replace or remove pass the
// file service's write policy too, so that a name a remote computer chose cannot make a hidden
// file (a start-up script, an autostart entry), write through a link or leave the shared
// folders. The answer is the canonical path the operation then opens without following links.
tq::Result<std::string> check_write(const fs::path& p) {
  auto allowed = files::resolve_writable_path(files::FilesPlatform::system(), p.string());
  if (!allowed) return tq::fail(allowed.error().display());
  return std::move(*allowed);
}

// A folder's parent for the page: none for "/" and for an external drive's root.
std::optional<std::string> listing_parent(const std::string& folder) {
  auto parent = files::parent_path(folder);
  if (!parent) return std::nullopt;
  auto platform = files::FilesPlatform::system();
  std::string home = files::home_dir(*platform);
  auto home_real = files::canonicalize(home);
  // A folder that is itself an allowed root gets no parent, with the home folder as the exception.
  // Home is compared in canonical form: if it resolves to /home/u, listing /home/u still offers
  // /home as parent. When home can't be resolved, the exception falls away and each matching root
  // ends the climb.
  for (const auto& root : files::allowed_roots(*platform, home))
    if (root == folder && !(home_real && *home_real == root)) return std::nullopt;
  return parent;
}

std::string entries_json(const std::vector<tq::proto::FileEntry>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    const auto& e = list[i];
    json::ObjectWriter o(out);
    json::write_text_entry(o, "name", e.name);
    json::write_text_entry(o, "path", e.path);
    json::write_uint64_entry(o, "size", e.size);
    json::write_bool_entry(o, "is_dir", e.is_dir);
    json::write_uint64_entry(o, "modified_at", e.modified_at);
    json::write_bool_entry(o, "readonly", e.readonly);
    json::end_json_object(o);
  }
  return out + "]";
}

using Listing = tq::Result<std::pair<std::string, std::vector<tq::proto::FileEntry>>>;

// Shared by the two directory commands. args is a reference held across a suspension, so the
// caller must keep it alive until the task ends; both callers do, by awaiting at once with args in
// their own frame.
Task<Listing> listing(std::shared_ptr<AppState> app, const Args& args) {
  auto path = args.optional_text("path");
  if (!path) co_return tq::fail(path.error().display());
  auto list = app->services.list_shared_directory;
  // A missing path and null both become an empty request; the listing function decides what that
  // means.
  std::string requested = path->value_or("");
  // The job owns copies of the function and the path, so it doesn't depend on this coroutine's
  // locals while it runs on the blocking pool.
  std::function<Listing()> got_job = [list, requested]() -> Listing { return list(requested); };
  auto got = co_await tq::core::async::run_blocking<Listing>(
      app->services.blocking, std::move(got_job), "list_shared_directory");
  if (!got) co_return tq::fail(got.error().display());
  co_return std::move(*got);
}

// Hands an existing path to the file manager hook. The existence check follows links, so a link
// whose target is gone counts as missing.
tq::Result<void> reveal(AppState& app, const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec || !fs::exists(absolute, ec)) return tq::fail("path doesn't exist");
  if (!app.services.reveal) return tq::fail("no file manager on this computer");
  return app.services.reveal(absolute);
}

}  // namespace

std::vector<tq::proto::FileEntry> default_shared_roots() { return files::shared_roots(); }

tq::Result<std::pair<std::string, std::vector<tq::proto::FileEntry>>> default_list_shared_directory(
    std::string requested) {
  auto got = files::read_directory_listing(requested);
  if (!got) return tq::fail(got.error().display());
  return std::make_pair(std::move(got->path), std::move(got->entries));
}

// Runs directly on the calling thread, unlike the listings, which go to the blocking pool.
Answer get_local_roots(AppState& app, const Args&) {
  return entries_json(app.services.shared_roots());
}

Task<Answer> list_local_directory(std::shared_ptr<AppState> app, Args args) {
  auto got = co_await listing(app, args);
  if (!got) co_return tq::fail(got.error().display());
  // The parent is worked out from the path the listing returned, not from the one requested, which
  // may have been empty.
  std::optional<std::string> parent = listing_parent(got->first);
  std::string out;
  json::ObjectWriter o(out);
  json::write_text_entry(o, "path", got->first);
  json::write_optional_text_entry(o, "parent", parent);
  // The writer appends to out, so once the key is written the array text can be added straight to
  // the string as its value. It must come before the object is closed.
  o.key("entries");
  out += entries_json(got->second);
  json::end_json_object(o);
  co_return out;
}

// Same listing as list_local_directory, but the answer is the bare array, without path or parent.
Task<Answer> read_local_directory(std::shared_ptr<AppState> app, Args args) {
  auto got = co_await listing(app, args);
  if (!got) co_return tq::fail(got.error().display());
  co_return entries_json(got->second);
}

Answer get_local_file_size(AppState&, const Args& args) {
  auto path = args.text("path");
  if (!path) return tq::fail(path.error().display());
  auto p = check_local_path(*path);
  if (!p) return tq::fail(p.error().display());
  struct stat st {};
  // stat follows links, so a link reports its target's size. The digits returned are already a
  // valid JSON number.
  if (::stat(p->c_str(), &st) != 0) return tq::fail(system_error(errno));
  return std::to_string(st.st_size);
}

// Answers up to length bytes from offset as a Base64 JSON string. A chunk shorter than asked means
// the end of the file was reached, and an offset at or past the end gives an empty string, not an
// error.
Task<Answer> read_local_file_chunk(std::shared_ptr<AppState> app, Args args) {
  auto path = args.text("path");
  if (!path) co_return tq::fail(path.error().display());
  auto offset = args.required<uint64_t>("offset", json::read_u64);
  if (!offset) co_return tq::fail(offset.error().display());
  auto length = args.required<uint32_t>("length", json::read_u32);
  if (!length) co_return tq::fail(length.error().display());
  auto p = check_local_path(*path);
  if (!p) co_return tq::fail(p.error().display());
  if (*length > kMaxChunk) co_return tq::fail("A chunk may hold at most 4194304 bytes");
  fs::path file = *p;
  uint64_t at = *offset;
  uint32_t want = *length;
  std::function<Answer()> got_job = [file, at, want]() -> Answer {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tq::fail(system_error(errno));
    std::string data(want, '\0');
    size_t filled = 0;
    while (filled < want) {
      // pread may return less than asked, so the loop continues at at + filled. For a 10,000-byte
      // file with offset 8,192 and length 4,096, the first call gives 1,808 bytes, the next gives
      // 0 and ends the loop.
      ssize_t n = ::pread(fd, data.data() + filled, want - filled, static_cast<off_t>(at + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(fd);
        return tq::fail(system_error(err));
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    ::close(fd);
    // Cuts off the unread zero bytes, which would otherwise reach the page as file content.
    data.resize(filled);
    return json_text(tq::base::base64_encode(std::string_view(data)));
  };
  auto got = co_await tq::core::async::run_blocking<Answer>(
      app->services.blocking, std::move(got_job), "read_local_file_chunk");
  if (!got) co_return tq::fail(got.error().display());
  co_return std::move(*got);
}

// Writes one decoded chunk and answers the file's size afterwards. Arguments, Base64 and path
// policy are all checked before the file is opened, so a refused call neither creates nor
// truncates anything.
Task<Answer> write_local_file_chunk(std::shared_ptr<AppState> app, Args args) {
  auto path = args.text("path");
  if (!path) co_return tq::fail(path.error().display());
  auto data = args.text("dataBase64");
  if (!data) co_return tq::fail(data.error().display());
  auto append = args.boolean("append");
  if (!append) co_return tq::fail(append.error().display());
  auto bytes = tq::base::base64_decode(*data);
  if (!bytes) co_return tq::fail("Invalid Base64 data");
  auto p = check_local_path(*path);
  if (!p) co_return tq::fail(p.error().display());
  auto allowed = check_write(*p);
  if (!allowed) co_return tq::fail(allowed.error().display());
  std::string file = std::move(*allowed);
  bool add = *append;
  std::function<Answer()> got_job = [file, add, data_bytes = std::move(*bytes)]() -> Answer {
    auto parent = files::parent_path(file);
    // O_CREAT makes only the file, never its folder. Checking first gives a clear message when the
    // parent is missing or isn't a folder.
    auto st_parent = parent ? files::stat_follow(*parent) : std::nullopt;
    if (!st_parent || !S_ISDIR(st_parent->st_mode)) return tq::fail("The folder does not exist");
    // Without append the file is emptied on opening, so only the first chunk of a transfer may
    // pass false. Two chunks of 12,288 bytes sent as false then true answer 12288 and 24576.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (add ? O_APPEND : O_TRUNC);
    auto opened = files::open_no_links(file, flags, 0644);
    if (!opened) return tq::fail(files::os_error_text(opened.error()));
    int fd = opened->get();
    size_t done = 0;
    while (done < data_bytes.size()) {
      ssize_t n = ::write(fd, data_bytes.data() + done, data_bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so it is reported as EIO; retrying it could loop forever.
      // Bytes written before a failure stay in the file.
      if (n <= 0) return tq::fail(system_error(n < 0 ? errno : EIO));
      done += static_cast<size_t>(n);
    }
    struct stat st {};
    // This is the size of the whole file, not of the chunk; 0 stands in when fstat fails, and the
    // write still counts as done.
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return std::to_string(size);
  };
  auto got = co_await tq::core::async::run_blocking<Answer>(
      app->services.blocking, std::move(got_job), "write_local_file_chunk");
  if (!got) co_return tq::fail(got.error().display());
  co_return std::move(*got);
}

// Makes one level only: the parent must already exist, and an existing entry of the same name is
// an error.
Answer create_local_directory(AppState&, const Args& args) {
  auto path = args.text("path");
  if (!path) return tq::fail(path.error().display());
  auto p = check_local_path(*path);
  if (!p) return tq::fail(p.error().display());
  auto allowed = check_write(*p);
  if (!allowed) return tq::fail(allowed.error().display());
  auto parent = files::open_parent_no_links(*allowed);
  if (!parent) return tq::fail(files::os_error_text(parent.error()));
  // Created relative to the opened parent, so the path isn't resolved a second time after the link
  // check. The process umask may narrow the mode.
  if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0755) != 0)
    return tq::fail(system_error(errno));
  // The JSON text null is the answer of a command that has no value to return.
  return std::string("null");
}

// Deletes a file or an empty folder; there is no recursion, so a folder with contents fails with
// the system's error.
Answer delete_local_entry(AppState&, const Args& args) {
  auto path = args.text("path");
  if (!path) return tq::fail(path.error().display());
  auto p = check_local_path(*path);
  if (!p) return tq::fail(p.error().display());
  auto allowed = check_write(*p);
  if (!allowed) return tq::fail(allowed.error().display());
  auto parent = files::open_parent_no_links(*allowed);
  if (!parent) return tq::fail(files::os_error_text(parent.error()));
  // The policy refuses links, so the entry itself is never one here.
  struct stat st {};
  int dir = parent->dir.get();
  const char* name = parent->name.c_str();
  // If the lookup fails, folder stays false and the unlinkat below reports the error. The kind
  // must be known beforehand, since unlinkat removes folders only with AT_REMOVEDIR and other
  // entries only without it.
  bool folder = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  if (::unlinkat(dir, name, folder ? AT_REMOVEDIR : 0) != 0) return tq::fail(system_error(errno));
  return std::string("null");
}

// Changes nothing on disk, so the path passes check_local_path but not the write policy.
Answer open_local_path(AppState& app, const Args& args) {
  auto path = args.text("path");
  if (!path) return tq::fail(path.error().display());
  auto p = check_local_path(*path);
  if (!p) return tq::fail(p.error().display());
  if (auto ok = reveal(app, *p); !ok) return tq::fail(ok.error().display());
  return std::string("null");
}

Answer open_log_folder(AppState& app, const Args&) {
  fs::path folder = app.services.data_folder / "logs";
  std::error_code ec;
  // A failure here is not reported at once: if the folder is still absent, reveal answers that the
  // path doesn't exist.
  fs::create_directories(folder, ec);
  // Selects the log file when there is one, otherwise the folder itself, so the command also works
  // before anything has been logged.
  fs::path target = fs::exists(folder / "quorvane.log", ec) ? folder / "quorvane.log" : folder;
  if (auto ok = reveal(app, target); !ok) return tq::fail(ok.error().display());
  return std::string("null");
}

}  // namespace desktop
