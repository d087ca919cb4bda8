/*
 * Writes the program's two logs: structured lines that go to standard output and a rotating file,
 * and simple host lines that go to standard error and host.log. init_logging installs two sinks
 * that share one line format; the file sink passes each line through write_all to the writer,
 * whose mutex guards its descriptor and size. Logging does not stop the program: without a file
 * the writer takes the bytes and drops them, and the sinks ignore write errors. The host log keeps
 * no state between calls and opens its file each time.
 */
#include "desktop/shell/log_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tq-base/log.hpp"
#include "tq-base/text.hpp"

namespace desktop {
namespace fs = std::filesystem;

fs::path data_folder() {
  // A HOME that is not valid UTF-8 does not end the search; USERPROFILE is tried next.
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    if (v && tq::base::is_valid_utf8(v)) return fs::path(v) / ".quorvane";
  }
  return fs::path(".") / ".quorvane";
}

fs::path logs_folder() { return data_folder() / "logs"; }

RotatingLogWriter::RotatingLogWriter(fs::path folder) : folder_(std::move(folder)) { open(); }

RotatingLogWriter::~RotatingLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// A failure leaves fd_ at -1 and is not reported; has_file tells it.
void RotatingLogWriter::open() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  fd_ = ::open((folder_ / "quorvane.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  size_ = 0;
  if (fd_ < 0) return;
  struct stat st {};
  // The file is appended to, so what an earlier run left in it counts towards the rotation
  // threshold.
  if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
}

tq::Result<size_t> RotatingLogWriter::write(std::span<const char> bytes) {
  // Tested before writing: at 5,242,800 bytes a line of 100 would make 5,242,900, over 5,242,880,
  // so the file is rotated first and the line starts the new one. Reaching the threshold exactly
  // does not rotate.
  if (size_ + bytes.size() > kRotationThreshold) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::create_directories(folder_, ec);
    // Replaces an older quorvane.1.log, so one earlier file is kept. If the rename fails, open
    // takes up the old file with its full size, and the next write tries to rotate again.
    fs::rename(folder_ / "quorvane.log", folder_ / "quorvane.1.log", ec);
    open();
  }
  // Claiming all bytes lets write_all finish instead of treating a missing file as an error.
  if (fd_ < 0) return bytes.size();
  ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return tq::fail(std::strerror(errno));
  size_ += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

// write may take only part of the line, so the rest is offered again. The mutex is taken anew for
// each call and is free between them.
tq::Result<void> write_all(RotatingLogWriter& writer, std::string_view line) {
  while (!line.empty()) {
    tq::Result<size_t> n = [&] {
      std::lock_guard lock(writer.mutex);
      return writer.write(std::span<const char>(line.data(), line.size()));
    }();
    if (!n) {
      // An interrupted write took nothing, so the same rest is tried again.
      if (errno == EINTR) continue;
      return tq::fail(n.error().display());
    }
    // Without this a writer that takes nothing would keep the loop going forever.
    if (*n == 0) return tq::fail("failed to write whole buffer");
    line.remove_prefix(*n);
  }
  return {};
}

namespace {

bool is_level(std::string_view s) {
  std::string l = tq::base::ascii_lower(s);
  return l == "trace" || l == "debug" || l == "info" || l == "warn" || l == "error" || l == "off";
}

// Colons are allowed for names such as "desktop::window".
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// For example "Info,,webrtc=WARN" gives "info,webrtc=warn": empty items are skipped and the rest
// is lower-cased. One item that does not parse rejects the whole value.
std::optional<std::string> parse_log_env(const char* value) {
  if (!value || !tq::base::is_valid_utf8(value)) return std::nullopt;
  std::string_view rest(value);
  std::string out;
  bool any = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (!item.empty()) {
      size_t eq = item.find('=');
      // Without "=", an item may be a level for everything or a bare target; with it, the left
      // side must be a target and the right side a level.
      bool ok = eq == std::string_view::npos
                    ? (is_level(item) || is_target(item))
                    : (is_target(item.substr(0, eq)) && is_level(item.substr(eq + 1)));
      if (!ok) return std::nullopt;
      if (any) out += ',';
      out += tq::base::ascii_lower(item);
      any = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached with nothing but empty items, as in "" or ",".
  if (!any) return std::string("off");
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point when,
                            spdlog::level::level_enum level, std::string_view target,
                            std::string_view message, bool colour) {
  using namespace std::chrono;
  // One count of microseconds gives both parts of the stamp: 1,500,000 splits into second 1 and
  // the fraction 500000, written as 1970-01-01T00:00:01.500000Z.
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(micros / 1'000'000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros % 1'000'000));
  // The starting values serve the default case, so error and any level without a case of its own
  // are written as ERROR. The shorter names carry a leading space to fill five columns.
  const char* name = "ERROR";
  const char* tint = "\x1b[31m";
  switch (level) {
    case spdlog::level::trace:
      name = "TRACE", tint = "\x1b[35m";
      break;
    case spdlog::level::debug:
      name = "DEBUG", tint = "\x1b[34m";
      break;
    case spdlog::level::info:
      name = " INFO", tint = "\x1b[32m";
      break;
    case spdlog::level::warn:
      name = " WARN", tint = "\x1b[33m";
      break;
    default:
      break;
  }
  std::string line;
  line.reserve(message.size() + target.size() + 48);
  if (colour) line += "\x1b[2m";
  line += stamp;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += tint;
  line += name;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

namespace {

// Formats whole lines itself: spdlog's pattern cannot write the level right-aligned in five.
class LineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // A null writer means standard output; otherwise lines go to the rotating file.
  LineSink(std::shared_ptr<RotatingLogWriter> writer, bool colour)
      : writer_(std::move(writer)), colour_(colour) {}

 protected:
  // The base class has a null mutex and so does not lock. The file path locks inside write_all,
  // and standard output gets the whole line in one fwrite, which locks the stream itself.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    std::string_view text(msg.payload.data(), msg.payload.size());
    std::string line = format_log_line(msg.time, msg.level, target, text, colour_);
    if (writer_) {
      (void)write_all(*writer_, line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
  // Nothing is held back: standard output is flushed after each line and the file is written
  // without a buffer.
  void flush_() override {}

 private:
  std::shared_ptr<RotatingLogWriter> writer_;
  bool colour_;
};

}  // namespace

// Colour goes to standard output only, and a non-empty NO_COLOR turns it off there; the file gets
// plain text. A QUORVANE_LOG that does not parse falls back to the default filter.
void init_logging(std::shared_ptr<RotatingLogWriter> writer) {
  auto filter = parse_log_env(std::getenv("QUORVANE_LOG"));
  const char* no_color = std::getenv("NO_COLOR");
  bool colour = !(no_color && *no_color);
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<LineSink>(nullptr, colour));
  sinks.push_back(std::make_shared<LineSink>(std::move(writer), false));
  tq::base::set_log_sinks(std::move(sinks));
  tq::base::set_log_filter(filter ? *filter : std::string(kDefaultLogFilter));
}

// Standard error comes first, so the message is seen even when the file cannot be opened. The file
// line goes out in one write on an O_APPEND descriptor of this call's own, so threads share
// nothing here.
void host_log(std::string_view message) {
  std::string err = "[quorvane] ";
  err += message;
  err += '\n';
  std::fwrite(err.data(), 1, err.size(), stderr);
  fs::path folder = data_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  int fd = ::open((folder / "host.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = "[HOST] ";
  line += message;
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The prefixes add up: host.log gets "[HOST] [APP] message" and standard error "[quorvane] [APP]
// message".
void app_log(std::string_view message) {
  std::string text = "[APP] ";
  text += message;
  host_log(text);
}

}  // namespace desktop
