#pragma once
// Two of our connections on loopback sockets, through the builder and the real driver: A
// offers, B answers, and both trickle their candidates to the other.

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtc/peer/tests/video_settings.hpp"
#include "tq-base/log.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/media_stream/track_remote/track_remote.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"

namespace webrtc::testing {

// One log target's lines as "level message", readable while the driver still logs.
class LiveLog {
 public:
  explicit LiveLog(std::string_view target)
      : log_(tq::base::logger(target)), sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %v");
    log_->sinks().push_back(sink_);
    level_ = log_->level();
    log_->set_level(spdlog::level::trace);
  }
  ~LiveLog() {
    log_->set_level(level_);
    log_->sinks().pop_back();
  }
  std::string text() const { return sink_->text(); }
  bool has(const std::string& what) const { return text().find(what) != std::string::npos; }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_;
};

// Forwards what the driver reports into queues the test reads.
class Recorder final : public PeerConnectionEventHandler {
 public:
  Recorder() {
    auto [cs, cq] = primitives::channel<rtc::ice::RTCIceCandidateInit>(1024);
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
    {
      std::lock_guard lock(mutex_);
      if (!init.candidate.empty()) gathered_.push_back(init.candidate);
    }
    (void)candidates_in.try_send(std::move(init));
    co_return;
  }
  // Every local candidate line reported so far, for tests that aim at our sockets.
  std::vector<std::string> gathered() const {
    std::lock_guard lock(mutex_);
    return gathered_;
  }
  Task<void> on_data_channel(std::shared_ptr<DataChannel> channel) override {
    ++remote_channels;
    (void)channels_in.try_send(std::move(channel));
    co_return;
  }

  primitives::Sender<rtc::ice::RTCIceCandidateInit> candidates_in;
  primitives::BoundedQueue<rtc::ice::RTCIceCandidateInit> candidates;
  Task<void> on_track(std::shared_ptr<TrackRemote> track) override {
    ++remote_tracks;
    (void)tracks_in.try_send(std::move(track));
    co_return;
  }

  primitives::Sender<std::shared_ptr<DataChannel>> channels_in;
  primitives::BoundedQueue<std::shared_ptr<DataChannel>> channels;
  std::atomic<int> remote_channels{0};
  primitives::Sender<std::shared_ptr<TrackRemote>> tracks_in;
  primitives::BoundedQueue<std::shared_ptr<TrackRemote>> tracks;
  std::atomic<int> remote_tracks{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> gathered_;
};

inline void fail_with(const char* what) { throw std::runtime_error(what); }

struct PairOptions {
  size_t send_limit = 0;  // 0: no limit
  bool rebind = false;
  bool tcp = false;  // ICE-TCP listeners beside the UDP sockets
  bool udp = true;
  std::optional<rtc::PeerConnectionSettings> stack;
  std::optional<rtc::RTCConfiguration> configuration;  // after the stack's own
};

inline Task<std::shared_ptr<PeerConnection>> build(std::shared_ptr<Runtime> rt,
                                                   std::shared_ptr<Recorder> handler,
                                                   PairOptions options) {
  PeerConnectionBuilder b;
  b.with_runtime(rt).with_event_handler(handler);
  b.with_udp_addrs(options.udp ? std::vector<std::string>{"127.0.0.1:0"}
                               : std::vector<std::string>{});
  if (options.tcp) b.with_tcp_addrs({"127.0.0.1:0"});
  b.with_driver_settings(DriverSettings{options.rebind, {}});
  b.with_data_channel_send_limit(options.send_limit);
  if (options.stack) b.with_stack_settings(*options.stack);
  if (options.configuration) b.with_configuration(*options.configuration);
  auto pc = co_await b.build();
  if (!pc) throw std::runtime_error(pc.error().message);
  co_return *pc;
}

inline Task<std::shared_ptr<PeerConnection>> build(std::shared_ptr<Runtime> rt,
                                                   std::shared_ptr<Recorder> handler, bool rebind) {
  PairOptions options;
  options.rebind = rebind;
  co_return co_await build(std::move(rt), std::move(handler), options);
}

// The local candidates up to the end marker; each one is also handed to `to`.
inline Task<std::vector<std::string>> forward(std::shared_ptr<Recorder> from,
                                              std::shared_ptr<PeerConnection> to) {
  std::vector<std::string> seen;
  for (;;) {
    auto c = co_await from->candidates.recv();
    if (!c || c->candidate.empty()) co_return seen;
    seen.push_back(c->candidate);
    if (to) (void)co_await to->add_ice_candidate(*c);
  }
}

inline Task<void> forward_all(std::shared_ptr<Recorder> from, std::shared_ptr<PeerConnection> to) {
  (void)co_await forward(std::move(from), std::move(to));
}

inline Task<std::optional<DataChannelEvent>> next_of(std::shared_ptr<DataChannel> dc,
                                                     DataChannelEvent::Kind kind) {
  for (;;) {
    auto e = co_await dc->poll_event();
    if (!e || e->kind == kind) co_return e;
  }
}

struct Pair {
  std::shared_ptr<Recorder> ha = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> hb = std::make_shared<Recorder>();
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> dca, dcb;
  std::vector<std::shared_ptr<DataChannel>> ours;    // A's, in the order made
  std::vector<std::shared_ptr<DataChannel>> theirs;  // B's, in the order announced
};

inline Task<Pair> build_pair(std::shared_ptr<Runtime> rt, PairOptions options) {
  Pair p;
  p.a = co_await build(rt, p.ha, options);
  p.b = co_await build(rt, p.hb, options);
  co_return p;
}

// A offers what it holds; B answers; both trickle their candidates to the other. Completes
// once B has announced `remote_channels` channels and each of A's has opened; B's channels
// are then in the order of A's.
inline Task<Pair> negotiate(std::shared_ptr<Runtime> rt, Pair p, size_t remote_channels) {
  auto offer = co_await p.a->create_offer(std::nullopt);
  if (!offer) fail_with("create_offer");
  (void)co_await p.a->set_local_description(*offer);
  auto remote_offer = rtc::RTCSessionDescription::offer(offer->sdp);
  (void)co_await p.b->set_remote_description(remote_offer);
  auto answer = co_await p.b->create_answer(std::nullopt);
  if (!answer) fail_with("create_answer");
  (void)co_await p.b->set_local_description(*answer);
  auto remote_answer = rtc::RTCSessionDescription::answer(answer->sdp);
  (void)co_await p.a->set_remote_description(remote_answer);
  (void)co_await rt->spawn_ambient(forward_all(p.ha, p.b));
  (void)co_await rt->spawn_ambient(forward_all(p.hb, p.a));
  while (p.theirs.size() < remote_channels) {
    auto dc = co_await p.hb->channels.recv();
    if (!dc) fail_with("no remote channel");
    p.theirs.push_back(*dc);
  }
  for (auto& dc : p.ours) (void)co_await next_of(dc, DataChannelEvent::Kind::Open);
  // B may announce them in any order: line them up with A's by label.
  std::vector<std::shared_ptr<DataChannel>> lined;
  for (auto& dc : p.ours) {
    auto label = co_await dc->label();
    for (auto& t : p.theirs)
      if (t && label && (co_await t->label()).value_or("") == *label) lined.push_back(t);
  }
  if (lined.size() == p.theirs.size()) p.theirs = std::move(lined);
  if (!p.ours.empty()) p.dca = p.ours.front();
  if (!p.theirs.empty()) p.dcb = p.theirs.front();
  co_return p;
}

// One channel of A per label, with the default options or the given ones.
inline Task<Pair> connect(std::shared_ptr<Runtime> rt, std::vector<std::string> labels,
                          PairOptions options = {},
                          std::vector<std::optional<rtc::DataChannelInit>> inits = {}) {
  Pair p = co_await build_pair(rt, options);
  for (size_t i = 0; i < labels.size(); ++i) {
    std::optional<rtc::DataChannelInit> init = i < inits.size() ? inits[i] : std::nullopt;
    auto dc = co_await p.a->create_data_channel(labels[i], init);
    if (!dc) fail_with("create_data_channel");
    p.ours.push_back(*dc);
  }
  co_return co_await negotiate(rt, std::move(p), labels.size());
}

// The host's video track: its one H.264 coding under the given SSRC.
inline std::shared_ptr<TrackLocalStaticRtp> host_video_track(uint32_t ssrc) {
  rtc::TrackCoding h264;
  h264.ssrc = ssrc;
  h264.codec = rtc::testing::video_settings()
                   .media_engine.codecs(rtc::media::RtpCodecKind::kVideo)[0]
                   .capability;
  return TrackLocalStaticRtp::make({"video-track-0",
                                    "video-stream-0",
                                    rtc::media::RtpCodecKind::kVideo,
                                    "remote-screen",
                                    {h264}});
}

// A pair whose A sends `video` beside a "control" channel, negotiated.
inline Task<Pair> connect_with_video(std::shared_ptr<Runtime> rt, PairOptions options,
                                     std::shared_ptr<TrackLocalStaticRtp> video) {
  Pair p = co_await build_pair(rt, options);
  if (!co_await p.a->add_track(video)) fail_with("add_track");
  auto dc = co_await p.a->create_data_channel("control", std::nullopt);
  if (!dc) fail_with("create_data_channel");
  p.ours.push_back(*dc);
  co_return co_await negotiate(rt, std::move(p), 1);
}

}  // namespace webrtc::testing
