/*
 * Runs a child process and exchanges NUL-terminated JSON messages with it over two pipes, while a
 * third carries its printed output. start() spawns the child and two threads: one matches replies
 * to callers by id and hands on events, the other cuts output into lines. A sender numbers its
 * message and stores the callback under mutex_, and the reader takes it out again. close() shuts
 * the write end first, waits for the child, then joins the threads before closing the read ends.
 */
#include "desktop/shell/webview/cdp_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "tq-proto/json.hpp"

extern char** environ;

namespace desktop::webview {
namespace json = tq::proto::json;

namespace {
constexpr int kPipeCapacity = 1 << 20;
}  // namespace

// A missing key or a non-object gives one shared null, so lookups can be nested without checks.
// Otherwise the reference points into v and lasts no longer than v.
const JsonValue& member(const JsonValue& v, std::string_view key) {
  static const JsonValue kNull;
  if (!v.is<JsonValue::Object>()) return kNull;
  const auto& o = v.get<JsonValue::Object>();
  auto it = o.find(key);
  return it == o.end() ? kNull : it->second;
}

std::string text_of(const JsonValue& v) { return v.is<std::string>() ? v.get<std::string>() : ""; }

tq::Result<std::unique_ptr<CdpPipe>> CdpPipe::start(const std::vector<std::string>& argv,
                                                    OnEvent on_event,
                                                    std::function<void(std::string)> on_output,
                                                    std::function<void()> on_exit) {
  int to[2], from[2], out[2];
  // Close-on-exec keeps these descriptors from the child, which keeps only the dup2 copies. If it
  // held to[1] itself, it would never see its input end.
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    return tq::fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from[1], 4);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // The error number comes back as rc, not through errno, so it survives the close calls below.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The child's ends are closed here too: reads on from[0] and out[0] report the end only when no
  // process holds a write end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to[0]);
  ::close(from[1]);
  ::close(out[1]);
  // Room for a whole page script in each direction: a large message then goes in one write
  // rather than in the default 64 KiB steps, each waiting for the other side to read. Where
  // the system allows less, the default stays.
  for (int fd : {to[1], from[0]}) ::fcntl(fd, F_SETPIPE_SZ, kPipeCapacity);
  if (rc != 0) {
    ::close(to[1]);
    ::close(from[0]);
    ::close(out[0]);
    return tq::fail(argv[0] + ": " + std::strerror(rc));
  }
  std::unique_ptr<CdpPipe> p(new CdpPipe());
  p->pid_ = pid;
  p->to_ = to[1];
  p->from_ = from[0];
  p->out_ = out[0];
  p->on_event_ = std::move(on_event);
  p->on_output_ = std::move(on_output);
  p->on_exit_ = std::move(on_exit);
  // Started last, because both threads use the fields set above. The raw pointer holds because the
  // destructor's close() joins them.
  p->reader_ = std::thread([raw = p.get()] { raw->read_loop(); });
  p->output_ = std::thread([raw = p.get()] { raw->output_loop(raw->out_); });
  return p;
}

void CdpPipe::send(const std::string& method, const std::string& params_json,
                   const std::string& session, OnReply on_reply) {
  send_pieces(method, {params_json.empty() ? std::string_view("{}") : params_json}, session,
              std::move(on_reply));
}

void CdpPipe::send_pieces(const std::string& method, std::initializer_list<std::string_view> params,
                          const std::string& session, OnReply on_reply) {
  // Held until the last byte is written, so messages from two threads cannot mix and close()
  // cannot take to_ away midway.
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  std::string head;
  json::ObjectWriter o(head);
  json::write_uint64_entry(o, "id", id);
  json::write_text_entry(o, "method", method);
  o.key("params");
  // The pieces follow the open "params" key, then this tail ends the message. For session "S" it
  // is ,"sessionId":"S"} and the NUL.
  std::string tail;
  if (!session.empty()) {
    tail = ",\"sessionId\":";
    json::write_json_string(tail, session);
  }
  tail += "}";
  tail.push_back('\0');
  // Stored before anything is written, so the reader finds it however soon the reply comes.
  if (on_reply) waiting_[id] = std::move(on_reply);
  std::vector<iovec> parts;
  parts.reserve(params.size() + 2);
  auto add = [&parts](std::string_view piece) {
    if (!piece.empty()) parts.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  };
  add(head);
  for (std::string_view piece : params) add(piece);
  add(tail);
  size_t next = 0;
  while (next < parts.size() && to_ >= 0) {
    ssize_t n = ::writev(to_, parts.data() + next,
                         static_cast<int>(std::min<size_t>(parts.size() - next, IOV_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A write may stop inside a part. With parts of 10, 20 and 5 bytes and 25 written, the first
    // is passed and the second resumes 15 bytes in with 5 left.
    auto written = static_cast<size_t>(n);
    while (next < parts.size() && written >= parts[next].iov_len) written -= parts[next++].iov_len;
    if (written > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + written;
      parts[next].iov_len -= written;
    }
  }
}

void CdpPipe::read_loop() {
  std::string buffer;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // One read can bring several messages or part of one. From "A\0B\0C", A and B are handled and
    // C stays in the buffer for the next read.
    for (size_t nul; (nul = buffer.find('\0', start)) != std::string::npos; start = nul + 1) {
      std::string_view text(buffer.data() + start, nul - start);
      auto value = json::parse_value<JsonValue>(text, json::read_json_value);
      if (!value) continue;
      const JsonValue& id = member(*value, "id");
      if (id.is<uint64_t>()) {
        // Moved out under the lock but called after it is released, since a callback may call
        // send(), which takes the same mutex.
        OnReply reply;
        {
          std::lock_guard lock(mutex_);
          auto it = waiting_.find(id.get<uint64_t>());
          if (it != waiting_.end()) {
            reply = std::move(it->second);
            waiting_.erase(it);
          }
        }
        if (!reply) continue;
        const JsonValue& error = member(*value, "error");
        if (!error.is_null()) {
          reply(tq::fail(text_of(member(error, "message"))));
        } else {
          reply(member(*value, "result"));
        }
      } else if (on_event_) {
        // Runs on the thread that reads replies, so a handler that waits for one here holds up its
        // arrival.
        on_event_(text_of(member(*value, "method")), member(*value, "params"),
                  text_of(member(*value, "sessionId")));
      }
    }
    buffer.erase(0, start);
  }
  if (!closed_.load() && on_exit_) on_exit_();
}

void CdpPipe::output_loop(int fd) {
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      if (on_output_) on_output_(std::move(line));
      line.clear();
    } else if (line.size() < 4096) {
      line += c;
    }
  }
}

void CdpPipe::close() {
  // Later calls return at once. Setting the flag before the pipe closes also keeps read_loop()
  // from reporting an exit we asked for.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  int status;
  bool ended = false;
  // 100 tries 50 ms apart give the child about five seconds to end by itself before it is killed.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) ::usleep(50'000);
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // Joined before from_ and out_ are closed, so neither thread reads a descriptor number that has
  // been reused.
  if (reader_.joinable()) reader_.join();
  if (output_.joinable()) output_.join();
  ::close(from_);
  ::close(out_);
}

CdpPipe::~CdpPipe() { close(); }

}  // namespace desktop::webview
