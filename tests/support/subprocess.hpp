#pragma once
// Child processes for cross-process tests: started without a shell, killed (with their
// process group) when the handle goes away.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::test {

struct SubprocessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  bool capture_stdout = false;             // stdout readable through read_line()
  bool quiet = false;                      // send stdout and stderr to /dev/null
  std::string cwd;
  bool pipe_stdin = false;  // stdin a pipe written through write_stdin()
};

class Subprocess {
 public:
  Subprocess(std::vector<std::string> argv, SubprocessOptions options = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // One line of the child's stdout (without the newline), or nullopt at end or time-out.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the child to exit; its exit status, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void kill(int signal = 15);
  // With pipe_stdin: writes all of `data` to the child's stdin; false once it is gone.
  bool write_stdin(std::string_view data);
  // Ends the child's stdin (it reads end of file).
  void close_stdin();

 private:
  int pid_ = -1;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// Runs a command to its end and returns its stdout; nullopt when it failed to start or exited
// with a non-zero status.
std::optional<std::string> run_and_capture(
    std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The folder of the source tree (from TQ_SOURCE_DIR, set by the test runner).
std::string source_dir();

// Debian's own python3, which sees Debian's Python packages (aiortc and friends).
inline constexpr const char* kSystemPython = "/usr/bin/python3";

}  // namespace tq::test
