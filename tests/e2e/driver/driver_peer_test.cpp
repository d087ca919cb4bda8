// Our connection, through the builder, the layer and the real driver on loopback sockets,
// against headless Chromium and aiortc: the session's channels open both ways, bulk data
// crosses each way with matching SHA-256, and a close reaches the other side. The peer
// programs are the connection core's (tests/e2e/peer), with their channel rules by label.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/peer/tests/video_settings.hpp"
#include "rtc/rtp/packetizer.hpp"
#include "tests/e2e/dtls/udp_loop.hpp"
#include "tests/e2e/peer/peer_harness.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/base64.hpp"
#include "tq-base/hex.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

using e2e::desc_line;
using e2e::Handler;
using e2e::parse_desc_line;
using e2e::pattern;
using e2e::Reactor;
using e2e::sha256_hex;
using e2e::source;

// Progress lines with the time since start, shown when a test fails.
void trace(const std::string& what) {
  static const auto start = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  std::fprintf(stderr, "[%7lld ms] %s\n", static_cast<long long>(ms.count()), what.c_str());
}

// Runs `task` to its end; a step that does not end within `limit` fails the test at once with
// its name, after `on_stall` has said what it can (the step's coroutine still holds the
// connection, so there is no going on).
template <class T>
T run_step(Reactor& reactor, Task<T> task, const char* step,
           std::chrono::seconds limit = std::chrono::seconds(90),
           const std::function<void()>& on_stall = nullptr) {
  trace(std::string("step ") + step);
  auto f = reactor.start(std::move(task));
  if (f.wait_for(limit) != std::future_status::ready) {
    trace(std::string("step ") + step + " did not end");
    if (on_stall) on_stall();
    std::fprintf(stderr, "FAILED: the step \"%s\" did not end within %lld s\n", step,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return f.get();
}

struct PeerProgram {
  const char* name;
  std::vector<std::string> (*argv)(const std::string& mode);
  bool (*available)();
};

const PeerProgram kPeers[] = {
    {"Chromium",
     [](const std::string& mode) {
       return std::vector<std::string>{"/usr/bin/node", source("tests/e2e/peer/chromium/peer.mjs"),
                                       mode};
     },
     [] {
       return std::filesystem::exists("/usr/bin/chromium") &&
              std::filesystem::exists("/usr/bin/node") &&
              std::filesystem::exists(source("tests/e2e/chromium/node_modules/playwright-core"));
     }},
    {"Aiortc",
     [](const std::string& mode) {
       return std::vector<std::string>{tq::test::kSystemPython,
                                       source("tests/e2e/peer/aiortc_peer.py"), mode};
     },
     [] {
       return std::filesystem::exists(tq::test::kSystemPython) &&
              tq::test::run_and_capture({tq::test::kSystemPython, "-c", "import aiortc"})
                  .has_value();
     }},
};

struct Ours {
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  std::shared_ptr<PeerConnection> pc;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;  // by label
};

const char* const kSessionLabels[] = {"control", "input", "files", "sink", "source"};

Task<Ours> build_ours(std::shared_ptr<Runtime> rt, bool video = false) {
  Ours o;
  PeerConnectionBuilder b;
  b.with_runtime(rt).with_event_handler(o.handler).with_udp_addrs({"127.0.0.1:0"});
  if (video) b.with_stack_settings(rtc::testing::video_settings());
  b.with_data_channel_send_limit(4u << 20);
  auto pc = co_await b.build();
  if (!pc) throw std::runtime_error(pc.error().message);
  o.pc = *pc;
  co_return o;
}

Task<Ours> open_channels(Ours o) {
  for (const char* label : kSessionLabels) {
    auto dc = co_await o.pc->create_data_channel(label, std::nullopt);
    if (!dc) throw std::runtime_error("create_data_channel");
    o.channels[label] = *dc;
  }
  rtc::DataChannelInit unordered;
  unordered.ordered = false;
  auto sync = co_await o.pc->create_data_channel("tiles-sync", unordered);
  if (!sync) throw std::runtime_error("create_data_channel");
  o.channels["tiles-sync"] = *sync;
  co_return o;
}

// Our description once gathering has ended, so that it carries our candidates.
Task<std::string> describe(Ours o, rtc::RTCSessionDescription d) {
  auto set = co_await o.pc->set_local_description(d);
  if (!set) throw std::runtime_error(set.error().message);
  for (;;) {
    auto end = co_await o.handler->candidates.recv();
    if (!end || *end) break;
  }
  auto local = co_await o.pc->local_description();
  co_return local ? desc_line(*local) : std::string();
}

Task<std::string> offer(Ours o) {
  auto d = co_await o.pc->create_offer(std::nullopt);
  if (!d) throw std::runtime_error(d.error().message);
  co_return co_await describe(o, *d);
}

Task<std::string> answer(Ours o, rtc::RTCSessionDescription remote) {
  auto set = co_await o.pc->set_remote_description(remote);
  if (!set) throw std::runtime_error(set.error().message);
  auto d = co_await o.pc->create_answer(std::nullopt);
  if (!d) throw std::runtime_error(d.error().message);
  co_return co_await describe(o, *d);
}

Task<bool> apply_answer(Ours o, rtc::RTCSessionDescription remote) {
  auto set = co_await o.pc->set_remote_description(remote);
  co_return bool(set);
}

struct Opened {
  bool ours_open = false;
  std::string hello;
};

// Every channel of ours opens, and the peer's own channel arrives with its greeting.
Task<Opened> wait_open(Ours o) {
  Opened out;
  out.ours_open = true;
  for (auto& [label, dc] : o.channels) {
    for (;;) {
      auto e = co_await dc->poll_event();
      if (!e) {
        out.ours_open = false;
        break;
      }
      if (e->kind == DataChannelEvent::Kind::Open) break;
    }
    trace("our channel open: " + label);
  }
  for (;;) {
    auto dc = co_await o.handler->channels.recv();
    if (!dc) co_return out;
    auto peer_label = (co_await (*dc)->label()).value_or("");
    trace("the peer's channel arrived: " + peer_label);
    if (peer_label != "from-peer") continue;
    for (;;) {
      auto e = co_await (*dc)->poll_event();
      if (!e) co_return out;
      if (e->kind == DataChannelEvent::Kind::Message) {
        out.hello.assign(e->message.data.begin(), e->message.data.end());
        co_return out;
      }
    }
  }
}

struct Bulk {
  std::string sent_sha, sink_reply;  // what we sent; the peer's "sha <hex> <bytes>"
  std::string received_sha, source_sha;
  size_t received = 0;
};

Task<void> send_sink(std::shared_ptr<DataChannel> sink, size_t bulk, size_t message,
                     std::shared_ptr<Bulk> out) {
  std::vector<uint8_t> all;
  all.reserve(bulk);
  for (size_t sent = 0; sent < bulk; sent += message) {
    std::vector<uint8_t> m = pattern(std::min(message, bulk - sent));
    m[0] = static_cast<uint8_t>(sent / message);
    all.insert(all.end(), m.begin(), m.end());
    if (!co_await sink->send(std::move(m))) {
      trace("a send on sink failed");
      co_return;
    }
    if ((sent + message) / (2u << 20) != sent / (2u << 20))
      trace("sink: " + std::to_string(sent + message) + " bytes given to the channel");
  }
  out->sent_sha = sha256_hex(all) + " " + std::to_string(all.size());
  (void)co_await sink->send_text("end");
  trace("sink: its end given to the channel");
}

// Reads the sink's events from the start, as an application reads each channel by itself,
// until the peer's digest of what it took arrives.
Task<void> read_sink_reply(std::shared_ptr<DataChannel> sink, std::shared_ptr<Bulk> out,
                           primitives::Sender<bool> done) {
  size_t events = 0;
  while (out->sink_reply.empty()) {
    auto e = co_await sink->poll_event();
    if (!e) break;
    ++events;
    if (e->kind == DataChannelEvent::Kind::Message && e->message.is_string)
      out->sink_reply.assign(e->message.data.begin() + 4, e->message.data.end());
  }
  trace("sink: the peer's digest arrived, after " + std::to_string(events) + " events");
  (void)done.try_send(true);
}

Task<std::shared_ptr<Bulk>> bulk_both_ways(Ours o, size_t bulk, size_t message) {
  auto out = std::make_shared<Bulk>();
  auto source_dc = o.channels.at("source");
  auto sink = o.channels.at("sink");
  auto [done_in, done] = primitives::channel<bool>(1);
  auto rt = o.pc->inner()->runtime;
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  Task<void> reader = read_sink_reply(sink, out, done_in);
  (void)co_await rt->spawn_ambient(std::move(reader));
  std::string go = "go " + std::to_string(bulk);
  (void)co_await source_dc->send_text(std::move(go));
  Task<void> writer = send_sink(sink, bulk, message, out);
  (void)co_await rt->spawn_ambient(std::move(writer));
  std::vector<uint8_t> received;
  received.reserve(bulk);
  while (out->source_sha.empty()) {
    auto e = co_await source_dc->poll_event();
    if (!e) break;
    if (e->kind != DataChannelEvent::Kind::Message) continue;
    if (e->message.is_string) {
      out->source_sha.assign(e->message.data.begin() + 4, e->message.data.end());
    } else {
      size_t before = received.size();
      received.insert(received.end(), e->message.data.begin(), e->message.data.end());
      if (received.size() / (2u << 20) != before / (2u << 20))
        trace("source: " + std::to_string(received.size()) + " bytes received");
    }
  }
  trace("source: its digest arrived");
  out->received = received.size();
  out->received_sha = sha256_hex(received);
  (void)co_await done.recv();
  co_return out;
}

// What each of our channels still holds, for a transfer that stalled.
Task<void> describe_channels(Ours o) {
  for (auto& [label, dc] : o.channels) {
    auto held = co_await dc->buffered_amount();
    auto state = co_await dc->ready_state();
    trace("channel " + label + ": buffered " + (held ? std::to_string(*held) : "?") + ", state " +
          (state ? std::to_string(static_cast<int>(*state)) : "?"));
  }
}

Task<bool> close_ours(Ours o) {
  auto r = co_await o.pc->close();
  co_return bool(r);
}

// The host's video track with its one H.264 coding, added before the offer.
Task<std::shared_ptr<TrackLocalStaticRtp>> add_video(Ours o) {
  rtc::TrackCoding h264;
  h264.ssrc = 0x51525354;
  h264.codec = rtc::testing::video_settings()
                   .media_engine.codecs(rtc::media::RtpCodecKind::kVideo)[0]
                   .capability;
  auto video = TrackLocalStaticRtp::make({"video-track-0",
                                          "video-stream-0",
                                          rtc::media::RtpCodecKind::kVideo,
                                          "remote-screen",
                                          {h264}});
  if (!co_await o.pc->add_track(video)) throw std::runtime_error("add_track");
  co_return video;
}

struct Sent {
  size_t frames = 0;
  bool written = true;
};

// 30 frames a second of the fixture over and over (a keyframe every 30 frames). One packet
// of frame `lose` is never sent and nothing answers the peer's NACK, so only a keyframe
// repairs the picture: the peer asks for one.
Task<Sent> send_frames(std::shared_ptr<Runtime> rt, std::shared_ptr<TrackLocalStaticRtp> video,
                       size_t frames, size_t lose) {
  Sent out;
  const auto units = rtc::h264::test::read_access_units(rtc::h264::test::fixture_path());
  rtc::rtp::PacketizerConfig config;
  config.ssrc = rtc::rtp::Ssrc(0x51525354);
  rtc::rtp::Packetizer packetizer(config, std::make_unique<rtc::h264::H264Payloader>(),
                                  rtc::rtp::random_sequencer());
  for (; out.frames < frames && !units.empty(); ++out.frames) {
    auto packets = packetizer.packetize(rt->now(), units[out.frames % units.size()], 3000);
    if (!packets) break;
    for (size_t i = 0; i < packets->size(); ++i) {
      if (out.frames == lose && i == 0) continue;
      out.written = out.written && (co_await video->write_rtp(std::move((*packets)[i])));
    }
    co_await rt->sleep(std::chrono::milliseconds(33));
  }
  co_return out;
}

// The first RTCP delivery to the track that carries a picture-loss request.
Task<bool> read_pli(std::shared_ptr<TrackLocalStaticRtp> video) {
  for (;;) {
    auto got = co_await video->read_rtcp();
    if (!got) co_return false;
    for (const auto& p : *got)
      if (std::holds_alternative<rtc::rtcp::PictureLossIndication>(p)) co_return true;
  }
}

TEST(DriverVideo, ChromiumDecodesOurH264AndItsPictureLossRequestReachesTheTrack) {
  const PeerProgram& chromium = kPeers[0];
  if (!chromium.available()) GTEST_SKIP() << "Chromium is not installed";
  ::setenv("TQ_SOURCE_DIR", tq::test::source_dir().c_str(), 0);
  Reactor reactor;
  auto rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  rtc::e2e::Child peer;
  rtc::e2e::spawn(peer, chromium.argv("answer"));
  Ours o = run_step(reactor, build_ours(rt, true), "build");
  auto video = run_step(reactor, add_video(o), "add the video track");
  peer.write_line(run_step(reactor, offer(o), "offer"));
  auto a = parse_desc_line(peer.wait_for("desc answer", 60s));
  ASSERT_TRUE(a);
  ASSERT_TRUE(run_step(reactor, apply_answer(o, *a), "apply the answer"));
  ASSERT_FALSE(peer.wait_for("state connected", 60s).empty());

  auto pli = reactor.start(read_pli(video));
  auto sent = reactor.start(send_frames(rt, video, 150, 40));
  // Chromium reports its decoded count four times a second.
  uint64_t decoded = 0, at_loss = 0;
  while (sent.wait_for(0s) != std::future_status::ready) {
    auto line = peer.process->read_line(std::chrono::milliseconds(100));
    if (!line || line->rfind("frames ", 0) != 0) continue;
    decoded = std::max<uint64_t>(decoded, std::stoull(line->substr(7)));
    if (at_loss == 0 && decoded >= 40) at_loss = decoded;
  }
  auto s = sent.get();
  EXPECT_TRUE(s.written);
  EXPECT_EQ(s.frames, 150u);
  // Decoding goes on after the loss: the keyframes that follow repair it.
  for (int i = 0; i < 20 && decoded < at_loss + 60; ++i) {
    auto line = peer.wait_for("frames ", 1s);
    if (!line.empty()) decoded = std::max<uint64_t>(decoded, std::stoull(line.substr(7)));
  }
  EXPECT_GE(decoded, at_loss + 60) << "decoded " << decoded << ", at the loss " << at_loss;
  ASSERT_EQ(pli.wait_for(10s), std::future_status::ready) << "no picture-loss request";
  EXPECT_TRUE(pli.get());
  EXPECT_TRUE(run_step(reactor, close_ours(o), "close"));
  peer.close_stdin();
}

struct Case {
  const PeerProgram* peer;
  bool we_offer;
};

class DriverAgainstPeer : public ::testing::TestWithParam<Case> {};

TEST_P(DriverAgainstPeer, SessionChannelsOpenBulkCrossesEachWayAndACloseReachesThePeer) {
  const Case c = GetParam();
  if (!c.peer->available()) GTEST_SKIP() << c.peer->name << " is not installed";
  const bool chromium = std::string(c.peer->name) == "Chromium";
  // A message over 64 KiB goes to Chromium; aiortc is a correctness peer, not a speed one.
  const size_t bulk = chromium ? (16u << 20) : (4u << 20);
  const size_t message = chromium ? 65536 + 4096 : 16384;
  Reactor reactor;
  auto rt = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  rtc::e2e::Child peer;
  rtc::e2e::spawn(peer, c.peer->argv(c.we_offer ? "answer" : "offer"));
  Ours o = run_step(reactor, build_ours(rt), "build");
  if (c.we_offer) {
    o = run_step(reactor, open_channels(o), "open the channels");
    peer.write_line(run_step(reactor, offer(o), "offer"));
    auto a = parse_desc_line(peer.wait_for("desc answer", 60s));
    ASSERT_TRUE(a);
    ASSERT_TRUE(run_step(reactor, apply_answer(o, *a), "apply the answer"));
  } else {
    auto remote = parse_desc_line(peer.wait_for("desc offer", 60s));
    ASSERT_TRUE(remote);
    peer.write_line(run_step(reactor, answer(o, *remote), "answer"));
    ASSERT_FALSE(peer.wait_for("state connected", 60s).empty());
    o = run_step(reactor, open_channels(o), "open the channels");
  }
  auto opened = run_step(reactor, wait_open(o), "channels open both ways");
  EXPECT_TRUE(opened.ours_open);
  EXPECT_EQ(opened.hello, "hello from peer");

  auto describe = [&] {
    auto f = reactor.start(describe_channels(o));
    if (f.wait_for(5s) != std::future_status::ready) trace("our channels do not answer");
    while (auto line = peer.process->read_line(std::chrono::milliseconds(200)))
      trace("the peer said: " + *line);
  };
  auto b = run_step(reactor, bulk_both_ways(o, bulk, message), "bulk both ways", 200s, describe);
  EXPECT_EQ(b->received, bulk);
  EXPECT_EQ(b->received_sha, b->source_sha);
  EXPECT_FALSE(b->sent_sha.empty());
  EXPECT_EQ(b->sink_reply, b->sent_sha);

  EXPECT_TRUE(run_step(reactor, close_ours(o), "close"));
  EXPECT_FALSE(peer.wait_for("closed sink", 30s).empty());
  peer.close_stdin();
}

INSTANTIATE_TEST_SUITE_P(Peers, DriverAgainstPeer,
                         ::testing::Values(Case{&kPeers[0], true}, Case{&kPeers[0], false},
                                           Case{&kPeers[1], true}, Case{&kPeers[1], false}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.peer->name) +
                                  (param_info.param.we_offer ? "WeOffer" : "WeAnswer");
                         });

}  // namespace
}  // namespace webrtc
