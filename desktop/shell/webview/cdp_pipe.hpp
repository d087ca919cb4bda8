#pragma once
// Chromium as our child, driven over the DevTools protocol on a pipe: NUL-terminated JSON
// messages, ours on its fd 3 and its on fd 4. No port listens. Chromium ends when the pipe
// closes.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-proto/records.hpp"

namespace desktop::webview {

using tq::proto::JsonValue;

class CdpPipe {
 public:
  // A reply's "result", or its error's "message".
  using OnReply = std::function<void(tq::Result<JsonValue>)>;
  // method, params, sessionId (empty for the browser).
  using OnEvent = std::function<void(const std::string&, const JsonValue&, const std::string&)>;

  // Starts `argv` (the program first) with the pipe on fds 3 and 4; its standard output and
  // error go to `on_output` line by line. Events arrive on the reader thread.
  static tq::Result<std::unique_ptr<CdpPipe>> start(const std::vector<std::string>& argv,
                                                    OnEvent on_event,
                                                    std::function<void(std::string)> on_output,
                                                    std::function<void()> on_exit);
  ~CdpPipe();

  // Sends one command; `params_json` is a JSON object text. Any thread.
  void send(const std::string& method, const std::string& params_json,
            const std::string& session = {}, OnReply on_reply = {});
  // The same with the params' text in pieces, written as they stand: a large body goes out
  // without being copied into the message first.
  void send_pieces(const std::string& method, std::initializer_list<std::string_view> params,
                   const std::string& session = {}, OnReply on_reply = {});
  pid_t pid() const { return pid_; }
  // Closes the pipe and waits for the process to end.
  void close();

 private:
  CdpPipe() = default;
  void read_loop();
  void output_loop(int fd);

  pid_t pid_ = -1;
  int to_ = -1;    // our end of its fd 3
  int from_ = -1;  // our end of its fd 4
  int out_ = -1;   // its standard output and error
  std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, OnReply> waiting_;
  OnEvent on_event_;
  std::function<void(std::string)> on_output_;
  std::function<void()> on_exit_;
  std::thread reader_, output_;
  std::atomic<bool> closed_{false};
};

// The text of a value, and its members by name (null when missing).
const JsonValue& member(const JsonValue& v, std::string_view key);
std::string text_of(const JsonValue& v);

}  // namespace desktop::webview
