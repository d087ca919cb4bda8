#pragma once
// What the end-to-end tests of our connection against a peer program share: the event handler
// that collects candidates and the peer's channels, a reactor that moves the drivers while the
// test thread waits for the peer's lines, the "desc <type> <base64 SDP>" lines the peer
// programs speak, and the byte pattern and digest of their bulk channels.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/subprocess.hpp"
#include "tq-base/base64.hpp"
#include "tq-base/hex.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/media_stream/track_remote/track_remote.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"

namespace webrtc::e2e {

inline std::string source(const std::string& rel) { return tq::test::source_dir() + "/" + rel; }

inline bool chromium_available() {
  return std::filesystem::exists("/usr/bin/chromium") && std::filesystem::exists("/usr/bin/node") &&
         std::filesystem::exists(source("tests/e2e/chromium/node_modules/playwright-core"));
}

inline std::string sha256_hex(const std::vector<uint8_t>& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return tq::base::to_hex(std::span<const uint8_t>(d, n));
}

// The peer programs' source pattern.
inline std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(((i % 16384) * 131 + 7) & 0xFF);
  return out;
}

// Candidates up to the end marker, and the channels and tracks the peer opens.
class Handler final : public PeerConnectionEventHandler {
 public:
  Handler() {
    auto [cs, cq] = primitives::channel<bool>(1024);
    candidates_in = cs;
    candidates = cq;
    auto [ds, dq] = primitives::channel<std::shared_ptr<DataChannel>>(16);
    channels_in = ds;
    channels = dq;
    auto [ts, tq] = primitives::channel<std::shared_ptr<TrackRemote>>(16);
    tracks_in = ts;
    tracks = tq;
  }
  Task<void> on_ice_candidate(rtc::RTCIceCandidate c) override {
    auto init = c.to_json();
    const bool end = init.candidate.empty();
    {
      std::lock_guard lock(mutex_);
      gathered_.push_back(std::move(init));
    }
    (void)candidates_in.try_send(end);
    co_return;
  }
  Task<void> on_data_channel(std::shared_ptr<DataChannel> channel) override {
    (void)channels_in.try_send(std::move(channel));
    co_return;
  }
  Task<void> on_track(std::shared_ptr<TrackRemote> track) override {
    (void)tracks_in.try_send(std::move(track));
    co_return;
  }
  // Every candidate reported so far, the end markers too: the n-th is the one behind the n-th
  // item of `candidates`.
  std::vector<rtc::ice::RTCIceCandidateInit> gathered() const {
    std::lock_guard lock(mutex_);
    return gathered_;
  }
  primitives::Sender<bool> candidates_in;
  primitives::BoundedQueue<bool> candidates;  // true: the end marker
  primitives::Sender<std::shared_ptr<DataChannel>> channels_in;
  primitives::BoundedQueue<std::shared_ptr<DataChannel>> channels;
  primitives::Sender<std::shared_ptr<TrackRemote>> tracks_in;
  primitives::BoundedQueue<std::shared_ptr<TrackRemote>> tracks;

 private:
  mutable std::mutex mutex_;
  std::vector<rtc::ice::RTCIceCandidateInit> gathered_;
};

// An io_context that runs on two threads for the whole test, so that the drivers move while
// the test thread waits for the peer's lines.
class Reactor {
 public:
  Reactor() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Reactor() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(Task<T> task) {
    return start(std::move(task)).get();
  }
  template <class T>
  std::future<T> start(Task<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task),
                                 boost::asio::use_future);
  }
  // The task's result, or nothing and a failure naming `step` when it has not finished within
  // `limit`: a stalled step fails the test instead of hanging it.
  template <class T>
  std::optional<T> run_within(Task<T> task, std::chrono::milliseconds limit,
                              std::string_view step) {
    auto f = start(std::move(task));
    return finish_within(f, limit, step);
  }
  template <class T>
  static std::optional<T> finish_within(std::future<T>& f, std::chrono::milliseconds limit,
                                        std::string_view step) {
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << step << " did not finish within " << limit.count() << " ms";
      return std::nullopt;
    }
    try {
      return f.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << step << " failed: " << e.what();
      return std::nullopt;
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline std::string desc_line(const rtc::RTCSessionDescription& d) {
  return "desc " + std::string(rtc::to_string(d.sdp_type)) + " " + tq::base::base64_encode(d.sdp);
}

inline std::optional<rtc::RTCSessionDescription> parse_desc_line(const std::string& line) {
  std::istringstream words(line);
  std::string tag, type, text;
  words >> tag >> type >> text;
  auto bytes = tq::base::base64_decode(text);
  auto kind = rtc::parse_sdp_type(type);
  if (tag != "desc" || !bytes || !kind) return std::nullopt;
  return rtc::RTCSessionDescription{std::nullopt, std::string(bytes->begin(), bytes->end()), *kind};
}

}  // namespace webrtc::e2e
