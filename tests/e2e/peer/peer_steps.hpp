#pragma once
// The steps of our connection that the end-to-end tests against Chromium and aiortc share:
// building it through the builder and the layer, its channels, its descriptions once
// gathering has ended, the wait for every channel to open, the candidate pair its statistics
// name as selected, and a step runner that fails fast with the step's name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/peer/tests/video_settings.hpp"
#include "rtc/rtp/packetizer.hpp"
#include "tests/e2e/peer/peer_harness.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/tests/driver_pair_util.hpp"

namespace webrtc::e2e {

// Progress lines with the time since start, shown when a test fails.
inline void trace(const std::string& what) {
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

struct Ours {
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  std::shared_ptr<PeerConnection> pc;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;  // by label
};

inline const char* const kSessionLabels[] = {"control", "input", "files", "sink", "source"};

// How our connection is built; the defaults are the session's: UDP on loopback only.
struct BuildOptions {
  bool video = false;
  std::vector<std::string> udp = {"127.0.0.1:0"};
  std::vector<std::string> tcp;
  std::vector<rtc::RTCIceServer> ice_servers;
  bool relay_only = false;  // candidates of the ICE servers' relays alone
  bool rebind_on_ice_restart = false;
};

inline Task<Ours> build_ours(std::shared_ptr<Runtime> rt, BuildOptions options) {
  Ours o;
  PeerConnectionBuilder b;
  b.with_runtime(rt).with_event_handler(o.handler).with_udp_addrs(options.udp);
  if (!options.tcp.empty()) b.with_tcp_addrs(options.tcp);
  if (options.video) b.with_stack_settings(rtc::testing::video_settings());
  if (!options.ice_servers.empty()) {
    rtc::RTCConfiguration config;
    config.ice_servers = options.ice_servers;
    if (options.relay_only) config.ice_transport_policy = rtc::RTCIceTransportPolicy::kRelay;
    b.with_configuration(config);  // after the stack settings, which carry a configuration too
  }
  DriverSettings driver;
  driver.rebind_on_ice_restart = options.rebind_on_ice_restart;
  b.with_driver_settings(driver);
  b.with_data_channel_send_limit(4u << 20);
  auto pc = co_await b.build();
  if (!pc) throw std::runtime_error(pc.error().message);
  o.pc = *pc;
  co_return o;
}

inline Task<Ours> build_ours(std::shared_ptr<Runtime> rt, bool video = false) {
  BuildOptions options;
  options.video = video;
  co_return co_await build_ours(rt, options);
}

inline Task<Ours> open_channels(Ours o) {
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
inline Task<std::string> describe(Ours o, rtc::RTCSessionDescription d) {
  auto set = co_await o.pc->set_local_description(d);
  if (!set) throw std::runtime_error(set.error().message);
  for (;;) {
    auto end = co_await o.handler->candidates.recv();
    if (!end || *end) break;
  }
  auto local = co_await o.pc->local_description();
  co_return local ? desc_line(*local) : std::string();
}

inline Task<std::string> offer(Ours o) {
  auto d = co_await o.pc->create_offer(std::nullopt);
  if (!d) throw std::runtime_error(d.error().message);
  co_return co_await describe(o, *d);
}

inline Task<std::string> answer(Ours o, rtc::RTCSessionDescription remote) {
  auto set = co_await o.pc->set_remote_description(remote);
  if (!set) throw std::runtime_error(set.error().message);
  auto d = co_await o.pc->create_answer(std::nullopt);
  if (!d) throw std::runtime_error(d.error().message);
  co_return co_await describe(o, *d);
}

inline Task<bool> apply_answer(Ours o, rtc::RTCSessionDescription remote) {
  auto set = co_await o.pc->set_remote_description(remote);
  co_return bool(set);
}

struct Opened {
  bool ours_open = false;
  std::string hello;
};

// Every channel of ours opens, and the peer's own channel arrives with its greeting.
inline Task<Opened> wait_open(Ours o) {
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

inline Task<bool> close_ours(Ours o) {
  auto r = co_await o.pc->close();
  co_return bool(r);
}

struct Bulk {
  std::string sent_sha, sink_reply;  // what we sent; the peer's "sha <hex> <bytes>"
  std::string received_sha, source_sha;
  size_t received = 0;
};

inline Task<void> send_sink(std::shared_ptr<DataChannel> sink, size_t bulk, size_t message,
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
inline Task<void> read_sink_reply(std::shared_ptr<DataChannel> sink, std::shared_ptr<Bulk> out,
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

inline Task<std::shared_ptr<Bulk>> bulk_both_ways(Ours o, size_t bulk, size_t message) {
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
inline Task<void> describe_channels(Ours o) {
  for (auto& [label, dc] : o.channels) {
    auto held = co_await dc->buffered_amount();
    auto state = co_await dc->ready_state();
    trace("channel " + label + ": buffered " + (held ? std::to_string(*held) : "?") + ", state " +
          (state ? std::to_string(static_cast<int>(*state)) : "?"));
  }
}

// A connection's selected candidate pair, as its statistics give it.
struct SelectedPair {
  rtc::CandidateStats local, remote;
  bool found = false;
};

inline std::string to_string(const SelectedPair& p) {
  if (!p.found) return "no selected pair";
  auto side = [](const rtc::CandidateStats& c) {
    return std::string(rtc::ice::to_string(c.candidate_type)) + " " + c.protocol + " " + c.address +
           ":" + std::to_string(c.port) + (c.url.empty() ? "" : " via " + c.url);
  };
  return "local " + side(p.local) + ", remote " + side(p.remote);
}

inline Task<SelectedPair> selected_pair(std::shared_ptr<PeerConnection> pc) {
  SelectedPair out;
  auto now = pc->inner()->runtime->now();
  auto report = co_await pc->get_stats(now, rtc::StatsSelector::none());
  for (const auto& e : report.entries) {
    auto* t = std::get_if<rtc::TransportStats>(&e.stats);
    if (!t || t->selected_candidate_pair_id.empty()) continue;
    auto* pe = report.find(t->selected_candidate_pair_id);
    auto* pair = pe ? std::get_if<rtc::CandidatePairStats>(&pe->stats) : nullptr;
    if (!pair) continue;
    auto* l = report.find(pair->local_candidate_id);
    auto* r = report.find(pair->remote_candidate_id);
    if (!l || !r) continue;
    auto* lc = std::get_if<rtc::CandidateStats>(&l->stats);
    auto* rc = std::get_if<rtc::CandidateStats>(&r->stats);
    if (!lc || !rc) continue;
    out = {*lc, *rc, true};
  }
  co_return out;
}

// The host's video track with its one H.264 coding, added before the offer.
inline Task<std::shared_ptr<TrackLocalStaticRtp>> add_video(Ours o) {
  auto video = testing::host_video_track(0x51525354);
  if (!co_await o.pc->add_track(video)) throw std::runtime_error("add_track");
  co_return video;
}

struct Sent {
  size_t frames = 0;
  bool written = true;
};

// The numbering of one track's packets, kept for the whole test as a session keeps one
// packetizer per track. A second packetizer would start at a random number; one behind the
// last number sent names an SRTP index already used, which SRTP refuses to seal again, so
// the peer would get nothing until the numbers passed the old ones.
inline std::shared_ptr<rtc::rtp::Packetizer> video_packetizer() {
  rtc::rtp::PacketizerConfig config;
  config.ssrc = rtc::rtp::Ssrc(0x51525354);
  return std::make_shared<rtc::rtp::Packetizer>(
      config, std::make_unique<rtc::h264::H264Payloader>(), rtc::rtp::random_sequencer());
}

// 30 frames a second of the fixture over and over (a keyframe every 30 frames). One packet
// of frame `lose` is never sent and nothing answers the peer's NACK, so only a keyframe
// repairs the picture: the peer asks for one.
inline Task<Sent> send_frames(std::shared_ptr<Runtime> rt,
                              std::shared_ptr<TrackLocalStaticRtp> video,
                              std::shared_ptr<rtc::rtp::Packetizer> packetizer, size_t frames,
                              size_t lose) {
  Sent out;
  const auto units = rtc::h264::test::read_access_units(rtc::h264::test::fixture_path());
  for (; out.frames < frames && !units.empty(); ++out.frames) {
    auto packets = packetizer->packetize(rt->now(), units[out.frames % units.size()], 3000);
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
inline Task<bool> read_pli(std::shared_ptr<TrackLocalStaticRtp> video) {
  for (;;) {
    auto got = co_await video->read_rtcp();
    if (!got) co_return false;
    for (const auto& p : *got)
      if (std::holds_alternative<rtc::rtcp::PictureLossIndication>(p)) co_return true;
  }
}

}  // namespace webrtc::e2e
