/*
 * Runs child processes for tests with fork and exec, and gathers what they print. The constructor
 * sets up pipes and environment and forks; afterwards the parent talks to the child through at
 * most two pipe ends, one read by line and one written. The exit status is collected once and
 * kept, and that stored status also decides whether signals may still be sent. Destruction stops a
 * child that has not been waited for. `run_and_capture` strings these steps together for commands
 * that end by themselves.
 */
#include "tests/support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace tq::test {

// C linkage makes this the C library's own `environ`, although it is declared inside a namespace.
extern "C" char** environ;

// On a pipe or fork failure `pid_` stays at or becomes -1, which is what `started()` tests;
// nothing is thrown for it.
Subprocess::Subprocess(std::vector<std::string> argv, SubprocessOptions options) {
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps the child from holding spare pipe ends. With its own copy of the stdin
  // write end it would never read end of file. The copies made by dup2 do not carry the flag, so
  // descriptors 0 and 1 survive the exec.
  if (options.capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  int stdin_fds[2] = {-1, -1};
  if (options.pipe_stdin && ::pipe2(stdin_fds, O_CLOEXEC) != 0) {
    if (pipe_fds[0] >= 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    return;
  }

  // Everything that allocates happens before the fork: in a process with several threads, the
  // child may only make async-signal-safe calls until it execs.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto key = entry.substr(0, entry.find('='));
    // Inherited entries that the options override are left out, so no key appears twice.
    if (!options.env.count(key)) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into `env_strings`, which must not grow or move from here on.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (options.capture_stdout) ::dup2(pipe_fds[1], 1);
    if (options.pipe_stdin) ::dup2(stdin_fds[0], 0);
    // With capture on, only stderr is silenced and stdout still goes to the pipe.
    if (options.quiet) {
      int null_fd = ::open("/dev/null", O_WRONLY);
      if (!options.capture_stdout) ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // A status of 126 means the folder change failed, 127 below that the program could not be run.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent must drop its write end, or reading would never reach end of file after the child
  // exits.
  if (options.capture_stdout) {
    ::close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];
  }
  if (options.pipe_stdin) {
    ::close(stdin_fds[0]);
    stdin_fd_ = stdin_fds[1];
  }
  pid_ = pid;
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) {
    // SIGTERM gives the group three seconds to finish before SIGKILL; each wait also reaps the
    // child if it has ended.
    kill(SIGTERM);
    if (!wait(std::chrono::seconds(3))) {
      kill(SIGKILL);
      wait(std::chrono::seconds(3));
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  close_stdin();
}

bool Subprocess::write_stdin(std::string_view data) {
  while (!data.empty()) {
    if (stdin_fd_ < 0) return false;
    // MSG_NOSIGNAL is for sockets; a pipe whose reader left raises SIGPIPE, so block it.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    // Saved at once, since the signal calls below may change errno.
    const int err = errno;
    if (n < 0 && err == EPIPE) {
      // The zero time-out only collects a signal that is already pending. Left pending, it would
      // be delivered as soon as the old mask returns.
      const timespec zero{0, 0};
      ::sigtimedwait(&pipe_only, nullptr, &zero);  // take the pending SIGPIPE
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0) {
      if (err == EINTR) continue;
      return false;
    }
    // A pipe may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Subprocess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Resetting to -1 makes a second call harmless and lets `write_stdin` return false.
  stdin_fd_ = -1;
}

void Subprocess::kill(int signal) {
  // The negative number addresses the process group the child made for itself with setpgid. Once
  // the status is collected the number may belong to another process, so nothing is sent.
  if (pid_ > 0 && !status_) ::kill(-pid_, signal);
}

std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are served first, even when the time-out is zero or negative.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    // End of file and read errors both end the stream. Text after the last newline is handed out
    // once as a final line, and later calls return nullopt.
    if (n <= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      if (!buffer_.empty()) {
        std::string rest;
        rest.swap(buffer_);
        return rest;
      }
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported as the shell does: SIGTERM, number 15, gives 143. The result
      // is stored because a child can be reaped only once.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::string> run_and_capture(std::vector<std::string> argv,
                                           std::chrono::milliseconds timeout) {
  SubprocessOptions options;
  options.capture_stdout = true;
  Subprocess p(std::move(argv), options);
  if (!p.started()) return std::nullopt;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    out += *line;
    out += '\n';
  }
  // The extra second covers a child that closed stdout just before the deadline but has not exited
  // yet. If it still runs after that, the destructor of `p` kills it.
  auto status = p.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  if (!status || *status != 0) return std::nullopt;
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tq-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `tmpl` now holds the real name. On failure the
  // path stays empty and the destructor removes nothing.
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string source_dir() {
  const char* dir = std::getenv("TQ_SOURCE_DIR");
  return dir ? dir : ".";
}

}  // namespace tq::test
