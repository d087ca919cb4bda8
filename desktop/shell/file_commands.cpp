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

namespace desktop {
namespace fs = std::filesystem;
namespace json = tq::proto::json;

namespace {

// A chunk is reserved whole before reading; the page asks for 12,288 bytes at a time.
constexpr uint32_t kMaxChunk = 4 * 1024 * 1024;

std::string system_error(int err) { return std::strerror(err); }

tq::Result<fs::path> check_local_path(const std::string& text) {
  fs::path p(text);
  if (!p.is_absolute()) return tq::fail("Only absolute paths are accepted");
  for (const auto& part : p)
    if (part == "..") return tq::fail("Paths may not contain '..'");
  return p;
}

// What a remote computer's choice of name must not do: make or replace a hidden entry, or
// write through a link.
tq::Result<void> check_write(const fs::path& p) {
  std::string name = p.filename().string();
  if (!name.empty() && name[0] == '.') return tq::fail("Hidden files and folders are not shared");
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return tq::fail("Links cannot be written through");
  return {};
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

Task<Listing> listing(std::shared_ptr<AppState> app, const Args& args) {
  auto path = args.optional_text("path");
  if (!path) co_return tq::fail(path.error().display());
  auto list = app->services.list_shared_directory;
  std::string requested = path->value_or("");
  std::function<Listing()> got_job = [list, requested]() -> Listing {
    if (!list) return tq::fail("The folder does not exist");
    return list(requested);
  };
  auto got = co_await tq::core::async::run_blocking<Listing>(
      app->services.blocking, std::move(got_job), "list_shared_directory");
  if (!got) co_return tq::fail(got.error().display());
  co_return std::move(*got);
}

tq::Result<void> reveal(AppState& app, const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec || !fs::exists(absolute, ec)) return tq::fail("path doesn't exist");
  if (!app.services.reveal) return tq::fail("no file manager on this computer");
  return app.services.reveal(absolute);
}

}  // namespace

Answer get_local_roots(AppState& app, const Args&) {
  return entries_json(app.services.shared_roots ? app.services.shared_roots()
                                                : std::vector<tq::proto::FileEntry>{});
}

Task<Answer> list_local_directory(std::shared_ptr<AppState> app, Args args) {
  auto got = co_await listing(app, args);
  if (!got) co_return tq::fail(got.error().display());
  fs::path folder(got->first);
  std::optional<std::string> parent;
  if (folder.has_parent_path() && folder.parent_path() != folder)
    parent = folder.parent_path().string();
  std::string out;
  json::ObjectWriter o(out);
  json::write_text_entry(o, "path", got->first);
  json::write_optional_text_entry(o, "parent", parent);
  o.key("entries");
  out += entries_json(got->second);
  json::end_json_object(o);
  co_return out;
}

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
  if (::stat(p->c_str(), &st) != 0) return tq::fail(system_error(errno));
  return std::to_string(st.st_size);
}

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
      ssize_t n = ::pread(fd, data.data() + filled, want - filled, static_cast<off_t>(at + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return tq::fail(system_error(err));
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(filled);
    return json_text(tq::base::base64_encode(std::string_view(data)));
  };
  auto got = co_await tq::core::async::run_blocking<Answer>(
      app->services.blocking, std::move(got_job), "read_local_file_chunk");
  if (!got) co_return tq::fail(got.error().display());
  co_return std::move(*got);
}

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
  if (auto ok = check_write(*p); !ok) co_return tq::fail(ok.error().display());
  fs::path file = *p;
  bool add = *append;
  std::function<Answer()> got_job = [file, add, data_bytes = std::move(*bytes)]() -> Answer {
    std::error_code ec;
    if (!file.has_parent_path() || !fs::is_directory(file.parent_path(), ec))
      return tq::fail("The folder does not exist");
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (add ? O_APPEND : O_TRUNC);
    int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0) return tq::fail(system_error(errno));
    size_t done = 0;
    while (done < data_bytes.size()) {
      ssize_t n = ::write(fd, data_bytes.data() + done, data_bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = errno;
        ::close(fd);
        return tq::fail(system_error(err));
      }
      done += static_cast<size_t>(n);
    }
    struct stat st {};
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    ::close(fd);
    return std::to_string(size);
  };
  auto got = co_await tq::core::async::run_blocking<Answer>(
      app->services.blocking, std::move(got_job), "write_local_file_chunk");
  if (!got) co_return tq::fail(got.error().display());
  co_return std::move(*got);
}

Answer create_local_directory(AppState&, const Args& args) {
  auto path = args.text("path");
  if (!path) return tq::fail(path.error().display());
  auto p = check_local_path(*path);
  if (!p) return tq::fail(p.error().display());
  if (auto ok = check_write(*p); !ok) return tq::fail(ok.error().display());
  if (::mkdir(p->c_str(), 0755) != 0) return tq::fail(system_error(errno));
  return std::string("null");
}

Answer delete_local_entry(AppState&, const Args& args) {
  auto path = args.text("path");
  if (!path) return tq::fail(path.error().display());
  auto p = check_local_path(*path);
  if (!p) return tq::fail(p.error().display());
  if (auto ok = check_write(*p); !ok) return tq::fail(ok.error().display());
  struct stat st {};
  bool folder = ::stat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  int rc = folder ? ::rmdir(p->c_str()) : ::unlink(p->c_str());
  if (rc != 0) return tq::fail(system_error(errno));
  return std::string("null");
}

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
  fs::create_directories(folder, ec);
  fs::path target = fs::exists(folder / "quorvane.log", ec) ? folder / "quorvane.log" : folder;
  if (auto ok = reveal(app, target); !ok) return tq::fail(ok.error().display());
  return std::string("null");
}

// Tunnels come with the tunnel client; until then there are none.
Task<Answer> tunnel_connect(std::shared_ptr<AppState>, Args args) {
  auto a = args.required<bool>("args", [](const json::Value&) -> json::Read<bool> { return true; });
  if (!a) co_return tq::fail(a.error().display());
  co_return tq::fail("Tunnels are not available in this build");
}

Answer tunnel_list(AppState&, const Args&) { return std::string("[]"); }

Answer tunnel_disconnect(AppState&, const Args& args) {
  auto id = args.text("sessionId");
  if (!id) return tq::fail(id.error().display());
  return tq::fail("Tunnel not found");
}

}  // namespace desktop
