/*
 * Keeps one running program per user through a lock file and a Unix socket, and produces the links
 * and desktop entries by which the system starts it. A start takes the lock and tries to pass its
 * arguments on as JSON; if nobody listens, it becomes the listener, and a thread of its own reads
 * one hand-over per connection and calls back. The socket must be listening before the lock is
 * given up, and the thread must be joined before its descriptors are closed. The entries are plain
 * text built around one quoted Exec value, which the autostart check rebuilds to recognise its own
 * entry.
 */
#include "desktop/shell/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "desktop/shell/opener/opener.hpp"
#include "tq-base/text.hpp"
#include "tq-proto/json.hpp"

namespace desktop {
namespace fs = std::filesystem;
namespace json = tq::proto::json;

namespace {

// The listener tests this bound before each read, so it can gather up to one buffer more than this
// less a byte: 65,535 + 4,096 bytes.
constexpr size_t kMaxHandOver = 64 * 1024;

// A variable that is set but empty counts as unset, so an empty XDG variable also gives the
// fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string home() { return env_or("HOME", "."); }

// The kernel supplies the user id of the other end, so the peer cannot state it itself. Both sides
// ask: the starting program before it sends its arguments, the listener before it reads any.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Gives one JSON object, such as {"args":["/opt/q","quorvane:x"],"cwd":"/home/u"}. The array is
// appended to the writer's own output string between the key and the next entry; read_hand_over
// expects these two key names.
std::string hand_over_text(const SecondStart& s) {
  std::string out;
  json::ObjectWriter o(out);
  o.key("args");
  out += '[';
  for (size_t i = 0; i < s.args.size(); ++i) {
    if (i) out += ',';
    json::write_json_string(out, s.args[i]);
  }
  out += ']';
  json::write_text_entry(o, "cwd", s.working_folder);
  json::end_json_object(o);
  return out;
}

// The reverse of hand_over_text. Text that is not such a record gives nullopt, and the listener
// then drops the connection's message without calling back.
std::optional<SecondStart> read_hand_over(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"args", "cwd"};
  auto read = [](const json::Value& v) -> json::Read<SecondStart> {
    SecondStart s;
    auto r = json::read_record(v, {"struct SecondStart", kKeys, 0b11},
                               [&](size_t i, const json::Value& f) -> json::Read<void> {
                                 // The index is the position in kKeys: 0 is "args", 1 is "cwd".
                                 // Reordering the keys needs the same change here.
                                 if (i == 1)
                                   return json::read_into(f, s.working_folder, json::read_text);
                                 auto a = json::read_array<std::string>(f, json::read_text);
                                 if (!a) return tq::Unexpected(std::move(a).error());
                                 s.args = std::move(*a);
                                 return {};
                               });
    if (!r) return tq::Unexpected(std::move(r).error());
    return s;
  };
  auto s = json::parse_value<SecondStart>(text, read);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Both connect and bind take their address from here. The struct starts zeroed and the copy stops
// one byte short of the field, so the path stays null-terminated.
sockaddr_un socket_address(const fs::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Passes the start on to a listening instance; false when none listens.
bool hand_over(const fs::path& socket_path, const SecondStart& self) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto addr = socket_address(socket_path);
  // connect fails when the socket file is absent and also when it was left by a process that has
  // ended; both mean that nobody listens.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peer_is_us(fd);
  if (ok) {
    std::string text = hand_over_text(self);
    std::string_view rest = text;
    // send may take only part of the text, so the rest is sent again. MSG_NOSIGNAL turns a
    // listener that went away into an error here instead of a SIGPIPE that would end the program.
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    (void)!::read(fd, &c, 1);  // the first instance has read it all when it closes
  }
  ::close(fd);
  return ok;
}

}  // namespace

// An XDG_RUNTIME_DIR that is set is used as it is; only the fallback folder is created and checked
// here.
tq::Result<fs::path> instance_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return fs::path(run);
  fs::path folder = fs::temp_directory_path() / ("quorvane-" + std::to_string(::getuid()));
  ::mkdir(folder.c_str(), 0700);
  // The folder may exist from an earlier start, so the result of mkdir is not looked at and the
  // folder itself is checked. lstat does not follow a symbolic link, so a link of that name is
  // refused as well; so is a mode such as 0750, because 0750 & 077 is 050.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return tq::fail("the instance folder " + folder.string() + " is not ours");
  return folder;
}

// Ends in one of three ways: an instance that listens, the kHandedOver error after passing the
// start on, or another error when the lock, socket or pipe cannot be had. The caller tells the
// last two apart by the text.
tq::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const fs::path& folder, const SecondStart& self, std::function<void(SecondStart)> on_second) {
  fs::path socket_path = folder / (std::string(kAppIdentifier) + ".sock");
  fs::path lock_path = folder / (std::string(kAppIdentifier) + ".lock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return tq::fail("cannot open " + lock_path.string());
  // Two first starts at once: the second waits here and then finds the first listening.
  ::flock(lock_fd, LOCK_EX);
  if (hand_over(socket_path, self)) {
    ::close(lock_fd);
    return tq::fail(std::string(kHandedOver));
  }
  ::unlink(socket_path.c_str());
  // bind fails on a path that exists, so a socket file left by an ended process had to be removed
  // just before.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = socket_address(socket_path);
  // bind creates the socket file under the umask, so 077 keeps group and others out from its first
  // moment. The umask belongs to the whole process and is therefore put back at once.
  mode_t old = ::umask(077);
  bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(fd, 8) == 0;
  ::umask(old);
  if (!bound) {
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return tq::fail("cannot listen on " + socket_path.string());
  }
  // The constructor is private, so make_unique cannot be used. The descriptors and the path are
  // stored before the pipe is made: if pipe2 fails, the destructor closes and unlinks them.
  std::unique_ptr<SingleInstance> me(new SingleInstance());
  me->listen_fd_ = fd;
  me->lock_fd_ = lock_fd;
  me->socket_path_ = socket_path;
  if (::pipe2(me->wake_, O_CLOEXEC) != 0) return tq::fail("pipe failed");
  ::flock(lock_fd, LOCK_UN);
  // The lock was given up only once the socket listened, so the next start to get it finds a
  // listener. Its descriptor stays open until release. The thread gets copies of the descriptors
  // and does not touch the object.
  int wake = me->wake_[0];
  me->thread_ = std::thread([fd, wake, on_second = std::move(on_second)] {
    while (true) {
      // Waits without a timeout for a new connection or for the byte that release writes into the
      // pipe.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the socket, so a pending connection does not delay the end of the thread.
      if (fds[1].revents) return;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!peer_is_us(c)) {
        ::close(c);
        continue;
      }
      // Connections are served one at a time, so a caller that sends nothing may hold up the
      // others for only two seconds per read.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string text;
      char buf[4096];
      // The caller shuts down its sending side after the text, which makes read return 0 here. A
      // timeout or an error ends the loop too, and what has arrived by then is parsed.
      while (text.size() < kMaxHandOver) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
      // The connection is closed before the callback, so the second start can end without waiting
      // for on_second to finish.
      if (auto s = read_hand_over(text)) on_second(std::move(*s));
    }
  });
  return me;
}

// Can be called again, as the destructor does after an explicit call: each descriptor is set to -1
// once closed. It must not be called from on_second, because that runs on the thread joined here.
void SingleInstance::release() {
  if (wake_[1] >= 0) {
    (void)!::write(wake_[1], "x", 1);
    // Joined before the pipe and the socket are closed, since the thread still polls both until it
    // sees the byte.
    if (thread_.joinable()) thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

SingleInstance::~SingleInstance() { release(); }

// For example " QUORVANE:a b\n" gives "quorvane:a%20b": the outer blanks are cut, the scheme is
// lower-cased and the inner space is encoded.
std::optional<std::string> parse_link(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  size_t colon = text.find(':');
  // A colon at position 0 would leave an empty scheme; past this line scheme[0] exists.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  // Setting bit 0x20 maps 'Q' (0x51) to 'q' (0x71), so one range test covers both cases. A digit
  // such as '1' already has that bit and stays outside the range.
  if (!((scheme[0] | 0x20) >= 'a' && (scheme[0] | 0x20) <= 'z')) return std::nullopt;
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string out = tq::base::ascii_lower(scheme);
  out += ':';
  // Tabs and line feeds are dropped; spaces and other controls are percent-encoded.
  for (char c : text.substr(colon + 1)) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Bytes of 0x80 and above pass unchanged, as does '%', so escapes already in the link are not
    // encoded twice. The unsigned copy keeps high bytes from comparing as negative.
    if (u < 0x20 || u == 0x7F || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      // The high four bits come first: '<' is 0x3C and becomes "%3C".
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Two entries are the program path and the link, so a start with further switches does not count
// as a link start.
std::optional<std::string> qualifying_link(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  auto link = parse_link(args[1]);
  // rfind from position 0 tests for a prefix. The scheme is already lower-cased, and the colon in
  // the prefix keeps a longer scheme such as "quorvanes" from matching.
  if (!link || link->rfind(std::string(kLinkScheme) + ":", 0) != 0) return std::nullopt;
  return link;
}

fs::path desktop_entry_path() {
  return fs::path(env_or("XDG_DATA_HOME", home() + "/.local/share")) / "applications" /
         (std::string(kAppIdentifier) + ".desktop");
}

fs::path autostart_entry_path() {
  return fs::path(env_or("XDG_CONFIG_HOME", home() + "/.config")) / "autostart" /
         (std::string(kAppIdentifier) + ".desktop");
}

// With "%u" as arguments, /opt/my app becomes "/opt/my app" %u with the quotes, and /opt/q stays
// bare. In /opt/a$b the dollar sign first gets one backslash, and the second pass makes it two.
std::string desktop_exec(const std::string& program, std::string_view args) {
  // Quoted only when it holds a reserved character: both forms mean the same to a launcher,
  // but the generic opener of xdg-utils splits Exec at spaces and keeps quotes as part of
  // the program's name, so a quoted path it could not start.
  bool reserved = program.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string quoted = reserved ? "\"" : "";
  // Inside double quotes `"`, `` ` ``, `$` and `\` take a backslash; the entry's own escape
  // rules then double every backslash.
  for (char c : program) {
    if (reserved && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (reserved) quoted += '"';
  std::string out;
  // A percent sign in the path is doubled because a single one starts a field code. The arguments
  // are added after this pass, so their "%u" stays a field code.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (!args.empty()) {
    out += ' ';
    out += args;
  }
  return out;
}

namespace {

// Writes beside the target and renames over it, so a reader sees the old entry or the new one but
// no half-written file. Both names share a folder, which keeps the rename within one file system.
// A folder that could not be created shows up as a failed write.
tq::Result<void> write_entry(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return tq::fail("cannot write " + path.string());
  }
  // The inner block has ended the stream by now, so its buffered text is in the file before the
  // file gets its final name.
  fs::rename(temp, path, ec);
  if (ec) return tq::fail("cannot write " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace

// Blocks until the program has ended; a wait interrupted by a signal is taken up again. A program
// ended by a signal gives -1.
tq::Result<int> run_program(const std::vector<std::string>& argv) {
  auto spawned = spawn_program(argv);
  if (!spawned) return tq::fail(spawned.error().display());
  const pid_t pid = *spawned;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The launcher puts one link in place of "%u", which yields the two-entry command line that
// qualifying_link asks for. The entry is written first, since xdg-mime is then given its file
// name.
tq::Result<void> register_link_scheme(const std::string& program) {
  std::string text =
      "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=" + desktop_exec(program, "%u") +
      "\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/quorvane;\n";
  if (auto ok = write_entry(desktop_entry_path(), text); !ok) return ok;
  auto rc = run_program({"xdg-mime", "default", std::string(kAppIdentifier) + ".desktop",
                         "x-scheme-handler/quorvane"});
  if (!rc) return tq::fail(rc.error().display());
  if (*rc != 0) return tq::fail("xdg-mime ended with " + std::to_string(*rc));
  return {};
}

// The "--minimized" argument must match the one in autostart_is_enabled, which compares the whole
// Exec line.
tq::Result<void> autostart_enable(const std::string& program) {
  return write_entry(autostart_entry_path(),
                     "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=" +
                         desktop_exec(program, "--minimized") + "\nTerminal=false\n");
}

tq::Result<void> autostart_disable() {
  std::error_code ec;
  // A missing file is not an error for fs::remove, so disabling twice succeeds.
  fs::remove(autostart_entry_path(), ec);
  if (ec) return tq::fail(ec.message());
  return {};
}

// True only for an entry whose Exec line is exactly the one autostart_enable writes for this
// program path. An entry for a copy of the program elsewhere counts as off, and so does one with
// "Hidden=true", by which desktop settings switch an entry off without deleting it.
bool autostart_is_enabled(const std::string& program) {
  std::ifstream in(autostart_entry_path());
  if (!in) return false;
  std::string line;
  bool ours = false, hidden = false;
  std::string exec = "Exec=" + desktop_exec(program, "--minimized");
  while (std::getline(in, line)) {
    if (line == exec) ours = true;
    if (line == "Hidden=true") hidden = true;
  }
  return ours && !hidden;
}

}  // namespace desktop
