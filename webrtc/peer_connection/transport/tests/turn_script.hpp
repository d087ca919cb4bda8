/*
 * Test helpers that play the server's side of a TURN exchange in memory and record log output. A
 * test hands each client packet to the script and carries the returned bytes back itself, over
 * sockets or directly, so no I/O happens here. The script keeps state between calls: the messages
 * seen, the mode and the allocation count. The log capture works separately, by attaching a sink
 * to a named logger for its own lifetime.
 */
#pragma once
// A TURN server with one user, answering the requests it is handed: 401 with realm and nonce
// without a user name, then signed successes (or, by mode, silence or 403).

#include <spdlog/sinks/ostream_sink.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rtc/common/net.hpp"
#include "rtc/stun/message.hpp"
#include "tq-base/log.hpp"

namespace webrtc::testing {

using rtc::SocketAddress;
using rtc::stun::Class;
using rtc::stun::Message;
using rtc::stun::Method;
namespace attr = rtc::stun::attr;

inline SocketAddress addr(const char* t) { return *SocketAddress::parse(t); }

// Answers what the clients send, as a TURN server with one user would.
struct ScriptedServer {
  std::string realm = "quorvane.test";
  std::string nonce = "n1";
  std::string password = "secret";
  enum class Mode { Answer, Silent, Refuse } mode = Mode::Answer;
  int allocations = 0;
  std::vector<Message> seen;

  std::optional<std::vector<uint8_t>> answer(const rtc::TaggedPacket& p) {
    return answer(p.payload);
  }
  std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t>& payload) {
    auto m = Message::decode(payload);
    if (!m) return std::nullopt;
    // Recorded before the mode is looked at, so a test can inspect a request that got no answer.
    seen.push_back(*m);
    if (m->cls() != Class::kRequest || mode == Mode::Silent) return std::nullopt;
    auto user = m->get_string(attr::kUsername);
    Message r(m->method(), Class::kSuccess, m->transaction_id());
    // Checked ahead of Refuse, so a request without a user name gets 401 in that mode too.
    if (!user) {
      Message e(m->method(), Class::kError, m->transaction_id());
      e.add_error_code(401, "Unauthorized");
      e.add_string(attr::kRealm, realm);
      e.add_string(attr::kNonce, nonce);
      return e.encode({}, true);
    }
    const auto key = rtc::stun::long_term_key(*user, realm, password);
    if (mode == Mode::Refuse) {
      Message e(m->method(), Class::kError, m->transaction_id());
      e.add_error_code(403, "Forbidden");
      return e.encode({}, true);
    }
    if (m->method() == Method::kAllocate) {
      auto relayed = addr("127.0.0.1:49152");
      // Each allocation gets its own port: the first 49152, the second 49153.
      relayed.set_port(static_cast<uint16_t>(49152 + allocations++));
      r.add_xor_address(attr::kXorRelayedAddress, relayed);
      r.add_u32(attr::kLifetime, 600);
    } else if (m->method() == Method::kRefresh) {
      // Echoes the requested lifetime, so a release asking for 0 is confirmed with 0. The request
      // must carry the attribute.
      r.add_u32(attr::kLifetime, *m->get_u32(attr::kLifetime));
    }
    return r.encode(key, true);
  }
};

// The lines one log target writes while the capture lives, down to trace.
class LogCapture {
 public:
  explicit LogCapture(const char* target) : logger_(tq::base::logger(target)) {
    tq::base::set_log_filter("trace");
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  // The logger is shared and the sink writes into stream_, so the sink must be detached before
  // stream_ is destroyed.
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  std::string text() {
    logger_->flush();
    return stream_.str();
  }
  size_t count(const std::string& needle) {
    const std::string all = text();
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace webrtc::testing
