#pragma once
// The program's logging: one filter, two outputs (standard output and a size-rotated file in
// the logs folder), and the desktop line log (standard error and host.log).

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tq-base/result.hpp"

namespace desktop {

inline constexpr uint64_t kRotationThreshold = 5'242'880;
inline constexpr std::string_view kVersion = "0.1.36";
inline constexpr std::string_view kShellTarget = "virevodarur_lib";
// Used when QUORVANE_LOG gives no filter.
inline constexpr std::string_view kDefaultLogFilter =
    "info,webrtc=warn,rtc=warn,turn=warn,desktop::window=warn,desktop::webview=warn";

// The data folder: ".quorvane" under HOME when set and valid UTF-8 (empty counts as set),
// else under USERPROFILE by the same rule, else under the current folder.
std::filesystem::path data_folder();
// "logs" in the data folder; only builds the path.
std::filesystem::path logs_folder();

// The file output of the structured log: "quorvane.log" in `folder`, appended to, renamed to
// "quorvane.1.log" before a write would take it past 5 MiB. Callers hold `mutex`.
class RotatingLogWriter {
 public:
  explicit RotatingLogWriter(std::filesystem::path folder);
  ~RotatingLogWriter();
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  // Bytes taken, or the file's error text; without a file every byte is taken unwritten.
  tq::Result<size_t> write(std::span<const char> bytes);
  bool has_file() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }

  std::mutex mutex;

 private:
  void open();
  std::filesystem::path folder_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The write-all loop of the file output: one writer call per lock hold.
tq::Result<void> write_all(RotatingLogWriter& writer, std::string_view line);

// The filter that QUORVANE_LOG gives: nullopt (unset, not UTF-8, or any directive that does
// not parse) means the default; a set but empty value gives "off".
std::optional<std::string> parse_log_env(const char* value);

// One structured line: "<RFC 3339 UTC, microseconds>Z <level:5> <target>: <message>\n", with
// ANSI colour on the level and dimmed time and target when `colour`.
std::string format_log_line(std::chrono::system_clock::time_point when,
                            spdlog::level::level_enum level, std::string_view target,
                            std::string_view message, bool colour);

// Sets the process-wide filter and both outputs; `writer` outlives the process.
void init_logging(std::shared_ptr<RotatingLogWriter> writer);

// The desktop line log: "[quorvane] <message>" on standard error, "[HOST] <message>" in
// host.log of the data folder. Never fails; any thread.
void host_log(std::string_view message);
// "[APP] " + message through host_log.
void app_log(std::string_view message);

}  // namespace desktop
