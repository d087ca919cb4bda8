/*
 * Hooks a string-backed sink onto a named logger for the life of the object, so a test can count
 * the lines logged in that span.
 */
#pragma once
// The lines logged to one target while the capture lives.

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>

#include "tq-base/log.hpp"

namespace tq::core::tunnel::testing {

class LogCapture {
 public:
  explicit LogCapture(const char* target) : logger_(tq::base::logger(target)) {
    tq::base::set_log_filter("info");
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  // Erases by pointer, which leaves the logger's other sinks in place. A sink left behind would
  // write to the destroyed `stream_`.
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  std::string text() {
    logger_->flush();
    return stream_.str();
  }
  std::size_t count(const std::string& needle) {
    std::string all = text();
    std::size_t n = 0;
    // Moves on one character per hit, so overlapping matches count: "aa" is found twice in "aaa".
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
  void clear() {
    logger_->flush();
    stream_.str("");
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace tq::core::tunnel::testing
