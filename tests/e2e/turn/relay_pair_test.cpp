// Two of our connections, relay only, through coturn on loopback over UDP and over TCP: every
// candidate either end offers is a relay candidate, each end's statistics name a relay/relay
// pair as selected, a data channel carries data both ways intact, and the H.264 one end sends
// decodes with ffmpeg to the pictures it was made from. Beside them, a UDP TURN server that
// never answers leaves each end on coturn over TCP once the hold-back runs out.
// Every step has a deadline well inside the test's time-out and names itself when it misses.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "rtc/h264/h264_depacketizer.hpp"
#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/peer/tests/video_settings.hpp"
#include "rtc/rtp/packetizer.hpp"
#include "tests/e2e/peer/peer_harness.hpp"
#include "tests/e2e/peer/peer_steps.hpp"
#include "tests/e2e/turn/coturn.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/log.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/transport/turn_lifecycle.hpp"
#include "webrtc/peer_connection/transport/turn_tcp_stream.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using e2e::Handler;
using e2e::Reactor;

constexpr uint32_t kVideoSsrc = 0x51525354;

void fail_with(std::string what) { throw std::runtime_error(what); }

// Both ends of one relayed call.
struct Pair {
  std::shared_ptr<Handler> ha = std::make_shared<Handler>();
  std::shared_ptr<Handler> hb = std::make_shared<Handler>();
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> dca, dcb;
  std::shared_ptr<TrackLocalStaticRtp> video;  // A's, when the call carries video
  size_t forwarded_a = 0, forwarded_b = 0;     // candidates handed to the other end so far
};

struct CallOptions {
  bool rebind = false;
  bool video = false;
};

Task<std::shared_ptr<PeerConnection>> build(std::shared_ptr<Runtime> rt,
                                            std::shared_ptr<Handler> handler,
                                            rtc::RTCIceServer server, CallOptions options) {
  rtc::RTCConfiguration config;
  config.ice_servers = {server};
  config.ice_transport_policy = rtc::RTCIceTransportPolicy::kRelay;
  PeerConnectionBuilder b;
  b.with_runtime(rt).with_event_handler(handler).with_udp_addrs({"127.0.0.1:0"});
  if (options.video) b.with_stack_settings(rtc::testing::video_settings());
  b.with_configuration(config);  // after the stack settings, which carry a configuration too
  DriverSettings settings;
  settings.rebind_on_ice_restart = options.rebind;
  b.with_driver_settings(settings);
  auto pc = co_await b.build();
  if (!pc) fail_with(pc.error().message);
  co_return *pc;
}

// The candidates `from` reports, from the `at`-th on, to `to` until the end marker.
Task<size_t> forward_all(std::shared_ptr<Handler> from, std::shared_ptr<PeerConnection> to,
                         size_t at) {
  for (;;) {
    auto end = co_await from->candidates.recv();
    if (!end) co_return at;
    const auto c = from->gathered().at(at++);
    if (*end) co_return at;
    (void)co_await to->add_ice_candidate(c);
  }
}

Task<void> forward_into(std::shared_ptr<Handler> from, std::shared_ptr<PeerConnection> to,
                        size_t at, primitives::Sender<size_t> done) {
  const size_t end = co_await forward_all(from, to, at);
  (void)done.try_send(end);
}

// One offer and answer, then the candidates of both ends to the other until each ends them.
Task<Pair> negotiate(std::shared_ptr<Runtime> rt, Pair p, bool restart) {
  std::optional<rtc::RTCOfferOptions> options;
  if (restart) options = rtc::RTCOfferOptions{true};
  auto offer = co_await p.a->create_offer(options);
  if (!offer) fail_with("create_offer");
  (void)co_await p.a->set_local_description(*offer);
  const auto remote_offer = rtc::RTCSessionDescription::offer(offer->sdp);
  (void)co_await p.b->set_remote_description(remote_offer);
  auto answer = co_await p.b->create_answer(std::nullopt);
  if (!answer) fail_with("create_answer");
  (void)co_await p.b->set_local_description(*answer);
  const auto remote_answer = rtc::RTCSessionDescription::answer(answer->sdp);
  (void)co_await p.a->set_remote_description(remote_answer);
  // B's candidates go to A beside A's to B.
  auto [done_in, done] = primitives::channel<size_t>(1);
  auto to_a = forward_into(p.hb, p.a, p.forwarded_b, done_in);
  (void)co_await rt->spawn_ambient(std::move(to_a));
  p.forwarded_a = co_await forward_all(p.ha, p.b, p.forwarded_a);
  auto b_done = co_await done.recv();
  if (!b_done) fail_with("forwarding B's candidates");
  p.forwarded_b = *b_done;
  co_return p;
}

Task<std::optional<DataChannelEvent>> next_of(std::shared_ptr<DataChannel> dc,
                                              DataChannelEvent::Kind kind) {
  for (;;) {
    auto e = co_await dc->poll_event();
    if (!e || e->kind == kind) co_return e;
  }
}

// Both ends up with A's data channel open at each, and B holding A's video track if any.
Task<Pair> connect(std::shared_ptr<Runtime> rt, rtc::RTCIceServer server, CallOptions options) {
  Pair p;
  p.a = co_await build(rt, p.ha, server, options);
  p.b = co_await build(rt, p.hb, server, options);
  if (options.video) {
    rtc::TrackCoding h264;
    h264.ssrc = kVideoSsrc;
    h264.codec = rtc::testing::video_settings()
                     .media_engine.codecs(rtc::media::RtpCodecKind::kVideo)[0]
                     .capability;
    p.video = TrackLocalStaticRtp::make({"video-track-0",
                                         "video-stream-0",
                                         rtc::media::RtpCodecKind::kVideo,
                                         "remote-screen",
                                         {h264}});
    auto added = co_await p.a->add_track(p.video);
    if (!added) fail_with("add_track");
  }
  auto dca = co_await p.a->create_data_channel("data", std::nullopt);
  if (!dca) fail_with("create_data_channel");
  p.dca = *dca;
  p = co_await negotiate(rt, std::move(p), false);
  auto dcb = co_await p.hb->channels.recv();
  if (!dcb) fail_with("no remote channel");
  p.dcb = *dcb;
  auto open = co_await next_of(p.dca, DataChannelEvent::Kind::Open);
  if (!open) fail_with("the channel closed before it opened");
  co_return p;
}

std::string sha256_of_pattern(size_t total, uint8_t seed) {
  std::vector<uint8_t> all(total);
  for (size_t i = 0; i < total; ++i) all[i] = static_cast<uint8_t>(i * 31 + seed);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(all.data(), all.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

Task<void> send_pattern(std::shared_ptr<DataChannel> dc, size_t total, uint8_t seed) {
  constexpr size_t kMessage = 16 * 1024;
  for (size_t at = 0; at < total; at += kMessage) {
    std::vector<uint8_t> m(std::min(kMessage, total - at));
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>((at + i) * 31 + seed);
    auto r = co_await dc->send(std::move(m));
    if (!r) fail_with(r.error().message);
  }
}

// `total` bytes of the pattern from `from` to `to`; the SHA-256 of what arrived. `progress`
// counts the bytes received so far.
Task<std::string> transfer(std::shared_ptr<Runtime> rt, std::shared_ptr<DataChannel> from,
                           std::shared_ptr<DataChannel> to, size_t total, uint8_t seed,
                           std::shared_ptr<std::atomic<size_t>> progress) {
  auto sending = send_pattern(from, total, seed);
  (void)co_await rt->spawn_ambient(std::move(sending));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  size_t got = 0;
  while (got < total) {
    auto m = co_await next_of(to, DataChannelEvent::Kind::Message);
    if (!m) break;
    EVP_DigestUpdate(ctx, m->message.data.data(), m->message.data.size());
    got += m->message.data.size();
    *progress = got;
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  co_return std::string(reinterpret_cast<char*>(md), len);
}

struct SentUnit {
  uint32_t timestamp = 0;  // RTP
  std::vector<uint8_t> annexb;
};

// `frames` access units of the fixture in turn, paced at 30 a second; the units sent. The last
// packet's sequence number goes to `last` before that packet is written.
Task<std::vector<SentUnit>> send_frames(std::shared_ptr<Runtime> rt,
                                        std::shared_ptr<TrackLocalStaticRtp> video, size_t frames,
                                        std::shared_ptr<std::atomic<int>> last) {
  const auto units = rtc::h264::test::read_access_units(rtc::h264::test::fixture_path());
  if (units.empty()) fail_with("the H.264 fixture has no access units");
  rtc::rtp::PacketizerConfig config;
  config.ssrc = rtc::rtp::Ssrc(kVideoSsrc);
  rtc::rtp::Packetizer packetizer(config, std::make_unique<rtc::h264::H264Payloader>(),
                                  rtc::rtp::random_sequencer());
  std::vector<SentUnit> sent;
  for (size_t n = 0; n < frames; ++n) {
    const auto& unit = units[n % units.size()];
    auto packets = packetizer.packetize(rt->now(), unit, 3000);
    if (!packets || packets->empty()) fail_with("packetize");
    if (n + 1 == frames) *last = packets->back().header.sequence_number;
    for (auto& p : *packets) {
      auto written = co_await video->write_rtp(std::move(p));
      if (!written) fail_with(written.error().message);
    }
    sent.push_back({packets->front().header.timestamp, unit});
    co_await rt->sleep(33ms);
  }
  co_return sent;
}

struct Received {
  std::vector<uint8_t> annexb;  // from the first unit that carries a sequence parameter set
  uint32_t first = 0;           // that unit's RTP timestamp
  size_t gaps = 0;              // sequence numbers that did not follow on
};

bool has_sps(const std::vector<uint8_t>& annexb) {
  for (auto nal : rtc::h264::split_annexb(annexb))
    if (!nal.empty() && rtc::h264::nal_type(nal[0]) == rtc::h264::kNalSps) return true;
  return false;
}

// What the remote track brings, back to Annex-B, up to the packet numbered `last`. Decoding
// starts, as any receiver's does, at a keyframe with its parameter sets: the driver drops what
// arrives before it has registered the remote track.
Task<Received> receive_frames(std::shared_ptr<Handler> handler,
                              std::shared_ptr<std::atomic<int>> last) {
  auto track = co_await handler->tracks.recv();
  if (!track) fail_with("no remote track");
  Received out;
  rtc::h264::H264Depacketizer depacketizer;
  std::optional<uint16_t> previous;
  bool started = false;
  std::vector<uint8_t> unit;
  for (;;) {
    auto e = co_await (*track)->read();
    if (!e) fail_with("the remote track ended");
    auto* rtp = std::get_if<track_remote_event::OnRtpPacket>(&*e);
    if (!rtp) continue;
    const uint16_t seq = rtp->packet.header.sequence_number;
    out.gaps += previous && static_cast<uint16_t>(*previous + 1) != seq;
    previous = seq;
    (void)depacketizer.depacketize(rtp->packet.payload, unit);
    if (rtp->packet.header.marker) {
      if (!started && has_sps(unit)) {
        started = true;
        out.first = rtp->packet.header.timestamp;
      }
      if (started) out.annexb.insert(out.annexb.end(), unit.begin(), unit.end());
      unit.clear();
    }
    if (*last >= 0 && seq == *last) co_return out;
  }
}

// ffmpeg's CRC of every picture it decodes from an Annex-B file.
std::vector<std::string> decoded_crcs(const std::string& path) {
  auto out = tq::test::run_and_capture({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f",
                                        "h264", "-i", path, "-f", "framecrc", "-"},
                                       30s);
  std::vector<std::string> crcs;
  if (!out) return crcs;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') crcs.push_back(line.substr(line.rfind(',') + 2));
  return crcs;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Task<Pair> renegotiate(std::shared_ptr<Runtime> rt, Pair p, bool restart) {
  co_return co_await negotiate(rt, std::move(p), restart);
}

Task<bool> set_servers(Pair p, rtc::RTCIceServer server) {
  rtc::RTCConfiguration config;
  config.ice_servers = {server};
  config.ice_transport_policy = rtc::RTCIceTransportPolicy::kRelay;
  const std::vector<std::shared_ptr<PeerConnection>> both{p.a, p.b};
  for (const auto& pc : both) {
    auto set = co_await pc->set_configuration(config);
    if (!set) co_return false;
  }
  co_return true;
}

Task<bool> close(Pair p) {
  auto a = co_await p.a->close();
  auto b = co_await p.b->close();
  co_return a&& b;
}

// The release tasks and the writers of closed TURN streams run on the connections' runtime:
// keep it turning until they end (they are bounded by the release's 2 s and the writers' own
// deadlines; 5 s here).
Task<bool> wait_for_lifecycle_tasks(std::shared_ptr<Runtime> rt) {
  for (int i = 0; i < 500 && (running_release_tasks() > 0 || running_turn_stream_writers() > 0);
       ++i)
    co_await rt->sleep(10ms);
  co_return running_release_tasks() == 0 && running_turn_stream_writers() == 0;
}

Task<bool> pause(std::shared_ptr<Runtime> rt, std::chrono::milliseconds d) {
  co_await rt->sleep(d);
  co_return true;
}

size_t count_of(const std::string& all, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = all.find(needle, at)) != std::string::npos; ++at) ++n;
  return n;
}

std::vector<std::string> candidate_lines(const Handler& h) {
  std::vector<std::string> out;
  for (const auto& c : h.gathered())
    if (!c.candidate.empty()) out.push_back(c.candidate);
  return out;
}

// A time-limited credential: the user name is the expiry and the user, the password the
// Base64 of its HMAC-SHA1 under the server's secret.
rtc::RTCIceServer rest_credential(const std::string& url, std::chrono::seconds valid) {
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + valid)
                          .count();
  const std::string user = std::to_string(expiry) + ":alice";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), tq::test::kTurnRestSecret, static_cast<int>(strlen(tq::test::kTurnRestSecret)),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &len);
  std::string password(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(password.data()), mac,
                                static_cast<int>(len));
  password.resize(static_cast<size_t>(n));
  return {{url}, user, password};
}

// The lines of the TURN log targets, each with the time it was logged.
class TimedLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::chrono::system_clock::time_point at;
    std::string text;
  };
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    lines_.push_back({msg.time, fmt::to_string(formatted)});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// coturn with the test's options, the TURN log targets captured, and the reactor that moves
// both connections while each step runs under its own deadline.
class RelayCall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tq::test::coturn_installed()) GTEST_SKIP() << "coturn is not installed";
    sink_ = std::make_shared<TimedLines>();
    for (const char* target : {"webrtc::peer_connection::transport::turn_relayer",
                               "webrtc::peer_connection::transport::turn_tcp"}) {
      auto log = tq::base::logger(target);
      levels_.emplace_back(log, log->level());
      log->sinks().push_back(sink_);
      log->set_level(spdlog::level::debug);
    }
  }
  void TearDown() override {
    for (auto& [log, level] : levels_) {
      log->sinks().pop_back();
      log->set_level(level);
    }
  }

  // coturn up and answering, or a failure saying why not.
  bool start_server(std::vector<std::string> extra = {}, bool rest = false) {
    server_.emplace(std::move(extra), rest);
    EXPECT_TRUE(server_->started()) << "coturn did not start";
    EXPECT_TRUE(server_->started() && server_->wait_ready())
        << "coturn did not answer a Binding request";
    return !HasFailure();
  }
  template <class T>
  std::optional<T> step(Task<T> task, std::chrono::seconds limit, std::string_view name) {
    return reactor_.run_within(std::move(task), limit, name);
  }
  // A call relayed both ways up to its open channel: gathering ends within the client's
  // transaction time-out (7.8 s) and the TCP hold-back.
  std::optional<Pair> connect_call(rtc::RTCIceServer server, CallOptions options = {}) {
    return step(connect(rt_, std::move(server), options), 60s, "connecting the relayed call");
  }
  // `total` bytes from one end to the other; the digest of what arrived. It waits while bytes
  // keep arriving (a TURN stream on a loaded machine is slow, not stuck) and fails naming the
  // direction once nothing has moved for 30 s.
  std::optional<std::string> send_over(std::shared_ptr<DataChannel> from,
                                       std::shared_ptr<DataChannel> to, size_t total, uint8_t seed,
                                       std::string_view name) {
    auto progress = std::make_shared<std::atomic<size_t>>(0);
    auto f = reactor_.start(transfer(rt_, from, to, total, seed, progress));
    size_t seen = 0;
    auto moved = std::chrono::steady_clock::now();
    while (f.wait_for(1s) != std::future_status::ready) {
      const size_t now = *progress;
      if (now != seen) {
        seen = now;
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > 30s) {
        ADD_FAILURE() << name << " stalled at " << seen << " of " << total
                      << " bytes: nothing arrived for 30 s";
        return std::nullopt;
      }
    }
    return Reactor::finish_within(f, 1s, name);
  }
  // `total` bytes each way, each digest checked.
  void exchange(const Pair& p, size_t total, uint8_t seed) {
    auto at_b = send_over(p.dca, p.dcb, total, seed, "the transfer from A to B");
    if (at_b) {
      EXPECT_EQ(*at_b, sha256_of_pattern(total, seed)) << "A to B, seed " << int(seed);
    }
    const auto back = static_cast<uint8_t>(seed + 1);
    auto at_a = send_over(p.dcb, p.dca, total, back, "the transfer from B to A");
    if (at_a) {
      EXPECT_EQ(*at_a, sha256_of_pattern(total, back)) << "B to A, seed " << int(back);
    }
  }
  void close_call(const Pair& p) {
    auto closed = step(close(p), 10s, "closing both connections");
    EXPECT_TRUE(closed && *closed);
    auto ended = step(wait_for_lifecycle_tasks(rt_), 10s, "ending the release tasks");
    EXPECT_TRUE(ended && *ended) << running_release_tasks() << " release tasks and "
                                 << running_turn_stream_writers() << " stream writers still run";
  }
  // Both ends' selected pairs join a relay candidate of their own to one of the other end's;
  // ours came from the TURN URL `via`.
  void expect_relay_pairs(const Pair& p, const std::string& via) {
    for (const auto& pc : {p.a, p.b}) {
      auto pair = step(e2e::selected_pair(pc), 10s, "reading the selected pair");
      if (!pair) continue;
      EXPECT_EQ(pair->local.candidate_type, rtc::ice::CandidateType::kRelay) << to_string(*pair);
      EXPECT_EQ(pair->remote.candidate_type, rtc::ice::CandidateType::kRelay) << to_string(*pair);
      EXPECT_EQ(pair->local.url, via) << to_string(*pair);
    }
  }
  std::vector<TimedLines::Line> lines_with(std::string_view text) const {
    std::vector<TimedLines::Line> out;
    for (auto& l : sink_->lines())
      if (l.text.find(text) != std::string::npos) out.push_back(std::move(l));
    return out;
  }
  std::string log() const {
    std::string all;
    for (const auto& l : sink_->lines()) all += l.text;
    return all;
  }

  Reactor reactor_;
  std::shared_ptr<Runtime> rt_ = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  std::optional<tq::test::Coturn> server_;

 private:
  std::shared_ptr<TimedLines> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> levels_;
};

// Per transport, the one TURN URL of coturn.
class RelayOnly : public RelayCall, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string url() const { return server_->url(GetParam()); }
  rtc::RTCIceServer user() const { return {{url()}, "alice", "secret"}; }
};

TEST_P(RelayOnly, DataAndH264BetweenTwoOfOursThroughCoturn) {
  const bool ffmpeg = std::filesystem::exists("/usr/bin/ffmpeg");
  ASSERT_TRUE(start_server());
  auto p = connect_call(user(), {false, ffmpeg});
  ASSERT_TRUE(p);
  exchange(*p, 4 << 20, 1);
  expect_relay_pairs(*p, url());

  if (ffmpeg) {
    // The fixture three times over: what arrives, back in Annex-B, decodes picture for picture
    // to what was sent from the same unit on.
    constexpr size_t kFrames = 90;
    auto last = std::make_shared<std::atomic<int>>(-1);
    auto arriving = reactor_.start(receive_frames(p->hb, last));
    auto sent = step(send_frames(rt_, p->video, kFrames, last), 20s, "sending our frames");
    auto received = Reactor::finish_within(arriving, 20s, "receiving our frames");
    if (sent && received) {
      size_t from = 0;
      while (from < sent->size() && (*sent)[from].timestamp != received->first) ++from;
      // At most the first group of pictures goes before the track is registered.
      EXPECT_LT(from, 30u);
      std::vector<uint8_t> expected;
      for (size_t n = from; n < sent->size(); ++n)
        expected.insert(expected.end(), (*sent)[n].annexb.begin(), (*sent)[n].annexb.end());
      tq::test::TempDir dir;
      write_file(dir.path() + "/sent.h264", expected);
      write_file(dir.path() + "/received.h264", received->annexb);
      const auto want = decoded_crcs(dir.path() + "/sent.h264");
      EXPECT_EQ(want.size(), kFrames - from);
      const auto got = decoded_crcs(dir.path() + "/received.h264");
      if (received->gaps == 0) {
        EXPECT_EQ(got, want);
      } else {
        // A TURN stream whose reader falls behind drops relayed packets and says so; a loss
        // with no such line is a fault.
        EXPECT_NE(log().find("is slower than what is sent"), std::string::npos)
            << received->gaps << " gaps in the sequence numbers without a drop reported";
        EXPECT_FALSE(got.empty());
      }
    }
  }

  close_call(*p);
  // The release task confirmed both allocations; over TCP it takes the streams over and the
  // answers come back through them, behind what the streams still hold of the video: on a
  // loaded machine an answer may miss the task's 2 s, and that allocation then ends in the
  // designed outcome of an unconfirmed release (a confirmed one over TCP is the strict check of
  // the lighter fallback call below).
  const size_t confirmed = count_of(log(), "released (the server confirmed)");
  if (std::string(GetParam()) == "tcp")
    EXPECT_EQ(confirmed + count_of(log(), "release not confirmed in time"), 2u) << log();
  else
    EXPECT_EQ(confirmed, 2u) << log();
  const auto a_lines = candidate_lines(*p->ha);
  const auto b_lines = candidate_lines(*p->hb);
  ASSERT_FALSE(a_lines.empty());
  ASSERT_FALSE(b_lines.empty());
  for (const auto& c : a_lines) EXPECT_NE(c.find("typ relay"), std::string::npos) << c;
  for (const auto& c : b_lines) EXPECT_NE(c.find("typ relay"), std::string::npos) << c;
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed: the relayed H.264 was not checked";
}

TEST_P(RelayOnly, AnIceRestartReallocatesFromNewSockets) {
  ASSERT_TRUE(start_server());
  auto p = connect_call(user(), {true, false});
  ASSERT_TRUE(p);
  constexpr size_t kTotal = 1 << 20;
  exchange(*p, kTotal, 1);
  // Both ends release their relays, allocate from new sockets, and the channel goes on.
  p = step(renegotiate(rt_, *p, true), 60s, "the ICE restart");
  ASSERT_TRUE(p);
  exchange(*p, kTotal, 3);
  expect_relay_pairs(*p, url());
  close_call(*p);
  const std::string all = log();
  // Each end: its first relay released and abandoned at the restart, a second allocation made.
  EXPECT_EQ(count_of(all, "release not confirmed before the connection closed"), 2u) << all;
  EXPECT_GE(count_of(all, "TURN allocation started from"), 4u) << all;
  for (const auto& c : candidate_lines(*p->ha))
    EXPECT_NE(c.find("typ relay"), std::string::npos) << c;
}

// Up on the first REST credentials; both ends get new ones through set_configuration and a
// renegotiation, then outlive the allocations' 6 s lifetime twice over before sending again.
TEST_P(RelayOnly, RestCredentialsRotatedMidCall) {
  ASSERT_TRUE(start_server({"--max-allocate-lifetime", "6"}, true));
  auto p = connect_call(rest_credential(url(), 1h));
  ASSERT_TRUE(p);
  constexpr size_t kTotal = 1 << 20;
  auto before = send_over(p->dca, p->dcb, kTotal, 1, "the first transfer");
  if (before) {
    EXPECT_EQ(*before, sha256_of_pattern(kTotal, 1));
  }
  auto set = step(set_servers(*p, rest_credential(url(), 2h)), 10s, "set_configuration");
  ASSERT_TRUE(set && *set);
  p = step(renegotiate(rt_, *p, false), 30s, "the renegotiation");
  ASSERT_TRUE(p);
  // The relays live only by their refreshes from here on.
  ASSERT_TRUE(step(pause(rt_, 13s), 30s, "waiting out two lifetimes"));
  exchange(*p, kTotal, 3);
  expect_relay_pairs(*p, url());
  close_call(*p);
  const std::string all = log();
  // A new REST user name: each end's allocation keeps refreshing under its own.
  EXPECT_EQ(count_of(all, "name another user; the allocation keeps its own"), 2u) << all;
  EXPECT_EQ(count_of(all, "refresh failed"), 0u) << all;
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayOnly, ::testing::Values("udp", "tcp"));

// A UDP TURN server that takes every request and answers none, listed beside coturn over TCP:
// each end stops waiting for UDP after the hold-back and the call runs over its TURN stream.
TEST_F(RelayCall, AUdpServerThatNeverAnswersLeavesTheCallOnTheTurnStream) {
  ASSERT_TRUE(start_server());
  tq::test::LoopbackUdp silent;  // bound, so nothing answers with a port-unreachable either
  const std::string over_tcp = server_->url("tcp");
  const std::string silent_url = "turn:127.0.0.1:" + std::to_string(silent.local().port());
  auto p = connect_call({{silent_url, over_tcp}, "alice", "secret"});
  ASSERT_TRUE(p);
  exchange(*p, 1 << 20, 1);
  expect_relay_pairs(*p, over_tcp);
  close_call(*p);

  // Per end, the fallback comes once the hold-back that gathering began has run out, while the
  // UDP Allocate is still being retransmitted (its transaction times out only at 7.8 s).
  const auto held = lines_with("TURN over TCP held back for up to 1s");
  const auto fallbacks = lines_with("TURN over TCP: no UDP relay yet; connecting");
  ASSERT_EQ(held.size(), 2u) << log();
  ASSERT_EQ(fallbacks.size(), 2u) << log();
  for (size_t i = 0; i < 2; ++i) {
    const auto waited = fallbacks[i].at - held[i].at;
    EXPECT_GE(waited, 1s) << log();
    EXPECT_LT(waited, 7800ms) << log();
  }
  const std::string all = log();
  EXPECT_EQ(count_of(all, "no UDP allocation succeeded"), 0u) << all;
  EXPECT_EQ(count_of(all, "(over tcp)"), 2u) << all;
  EXPECT_EQ(count_of(all, "released (the server confirmed)"), 2u) << all;
}

}  // namespace
}  // namespace webrtc
