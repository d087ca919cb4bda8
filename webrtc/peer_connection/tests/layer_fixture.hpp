#pragma once
// The layer under test on one io_context stepped by the test, a manual clock, the real
// connection core and the scripted driver. LinkedPair joins two such connections' cores as
// a driver would, so that channels open and buffered amounts drain.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>

#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/tests/scripted_driver.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc::testing {

using namespace std::chrono_literals;

// The runtime, counting the yields it is asked for.
class CountingRuntime final : public Runtime {
 public:
  explicit CountingRuntime(tq::base::Clock& clock) : base_(clock) {}
  std::string debug() const override { return "CountingRuntime"; }
  Task<TaskHandle> spawn_ambient(Task<void> task) override {
    return base_.spawn_ambient(std::move(task));
  }
  Task<TaskHandle> spawn(size_t requested, Task<void> task) override {
    return base_.spawn(requested, std::move(task));
  }
  Task<IoResult<std::shared_ptr<UdpSocket>>> bind_udp(int fd) override {
    return base_.bind_udp(fd);
  }
  Task<IoResult<std::shared_ptr<TcpListener>>> bind_tcp_listener(int fd) override {
    return base_.bind_tcp_listener(fd);
  }
  Task<IoResult<std::shared_ptr<TcpStream>>> connect_tcp(SocketAddr address) override {
    return base_.connect_tcp(address);
  }
  Task<IoResult<std::vector<SocketAddr>>> resolve_host(std::string text) override {
    return base_.resolve_host(std::move(text));
  }
  Instant now() const override { return base_.now(); }
  Task<void> sleep(Duration d) override { return base_.sleep(d); }
  std::unique_ptr<Interval> interval(Duration period) override { return base_.interval(period); }
  void block_on(Task<void> task) override { base_.block_on(std::move(task)); }
  Task<void> yield_now() override {
    ++yields;
    return base_.yield_now();
  }
  std::string_view name() const override { return base_.name(); }

  std::atomic<int> yields{0};

 private:
  AsioRuntime base_;
};

struct Layer {
  Loop loop;
  std::shared_ptr<CountingRuntime> runtime = std::make_shared<CountingRuntime>(loop.clock);
  std::shared_ptr<PeerConnectionEventHandler> handler =
      std::make_shared<PeerConnectionEventHandler>();

  PeerConnectionBuilder builder(std::shared_ptr<DriverScript> script, bool rebind = false) {
    PeerConnectionBuilder b;
    b.with_runtime(runtime).with_event_handler(handler).with_driver_settings(
        DriverSettings{rebind, scripted(std::move(script))});
    return b;
  }

  template <class T>
  std::future<T> start(Task<T> task) {
    return loop.start(std::move(task));
  }
  // Steps the io_context until `f` is ready: real time only passes for the timers on the
  // manual clock to look at it again, and is bounded.
  template <class T>
  bool step_until_ready(std::future<T>& f, std::chrono::milliseconds cap = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + cap;
    while (f.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      loop.io.restart();
      loop.io.run_for(1ms);
    }
    return true;
  }
  // Lets every timer see the clock once, without requiring anything to finish.
  void step() {
    for (int i = 0; i < 5; ++i) {
      loop.io.restart();
      loop.io.run_for(1ms);
    }
  }
  template <class T>
  T run(Task<T> task) {
    auto f = start(std::move(task));
    EXPECT_TRUE(step_until_ready(f)) << "the operation did not complete";
    if (f.wait_for(0s) != std::future_status::ready) throw std::runtime_error("not ready");
    return f.get();
  }

  std::shared_ptr<PeerConnection> build(std::shared_ptr<DriverScript> script, bool rebind = false) {
    auto built = run(builder(std::move(script), rebind).build());
    EXPECT_TRUE(built) << built.error().message;
    return built ? *built : nullptr;
  }
};

// The connection core, for a test that reaches past the layer; the lock must be free.
template <class F>
auto with_core(PeerConnection& pc, F f) {
  auto guard = pc.inner()->connection->try_lock();
  EXPECT_TRUE(guard.has_value()) << "connection lock held";
  return f(**guard);
}

// Captures one log target's lines as "level message".
class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : log_(tq::base::logger(target)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %v");
    log_->sinks().push_back(sink_);
    level_ = log_->level();
    log_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    log_->set_level(level_);
    log_->sinks().pop_back();
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// Two connections of one Layer whose cores exchange datagrams when pumped, each with one host
// candidate; side 0 offers with one channel, side 1 answers.
class LinkedPair {
 public:
  LinkedPair(Layer& layer, size_t send_limit, rtc::PeerConnectionSettings settings = {})
      : layer_(layer) {
    addr_[0] = *rtc::SocketAddress::parse("10.0.0.1:40000");
    addr_[1] = *rtc::SocketAddress::parse("10.0.0.2:50000");
    for (int i = 0; i < 2; ++i) {
      auto b = layer.builder(script[i]);
      b.with_stack_settings(settings).with_data_channel_send_limit(send_limit);
      auto built = layer.run(b.build());
      EXPECT_TRUE(built);
      pc[i] = *built;
    }
  }

  // Negotiates with `label` opened by side 0, then pumps until it is open on both sides.
  std::shared_ptr<DataChannel> open(std::string label) {
    auto channel = *layer_.run(pc[0]->create_data_channel(label, std::nullopt));
    auto offer = *layer_.run(pc[0]->create_offer(std::nullopt));
    EXPECT_TRUE(layer_.run(pc[0]->set_local_description(offer)));
    EXPECT_TRUE(
        layer_.run(pc[1]->set_remote_description(rtc::RTCSessionDescription::offer(offer.sdp))));
    auto answer = *layer_.run(pc[1]->create_answer(std::nullopt));
    EXPECT_TRUE(layer_.run(pc[1]->set_local_description(answer)));
    EXPECT_TRUE(
        layer_.run(pc[0]->set_remote_description(rtc::RTCSessionDescription::answer(answer.sdp))));
    for (int i = 0; i < 2; ++i) {
      rtc::ice::RTCIceCandidateInit host;
      host.candidate = "candidate:" + rtc::ice::to_sdp_value(*rtc::ice::make_host_candidate(
                                          addr_[i], rtc::Protocol::kUdp));
      with_core(*pc[i], [&](rtc::RTCPeerConnection& c) {
        EXPECT_TRUE(c.add_local_candidate(host, now()));
        EXPECT_TRUE(c.add_local_candidate({}, now()));
        return 0;
      });
      EXPECT_TRUE(layer_.run(pc[1 - i]->add_ice_candidate(host)));
    }
    EXPECT_TRUE(pump_until([&] {
      return with_core(*pc[0], [&](rtc::RTCPeerConnection& c) {
        auto* info = c.data_channel(channel->id());
        return info && info->ready_state == rtc::datachannel::ReadyState::kOpen;
      });
    }));
    return channel;
  }

  // Moves datagrams both ways and fires the cores' timers, advancing the manual clock to
  // the next deadline whenever nothing else moves, until `done` holds.
  template <class Done>
  bool pump_until(Done done, int max_rounds = 20000) {
    for (int round = 0; round < max_rounds; ++round) {
      if (done()) return true;
      if (!pump_once()) {
        std::optional<Instant> next;
        for (int i = 0; i < 2; ++i) {
          auto t = with_core(*pc[i], [](rtc::RTCPeerConnection& c) { return c.poll_timeout(); });
          if (t && (!next || *t < *next)) next = t;
        }
        if (next && *next > now()) layer_.loop.clock.set(*next);
        for (int i = 0; i < 2; ++i)
          with_core(*pc[i], [&](rtc::RTCPeerConnection& c) {
            drain(i, c);
            (void)c.handle_timeout(now());
            drain(i, c);
            return 0;
          });
      }
    }
    return done();
  }

  // One exchange: true when some datagram moved.
  bool pump_once() {
    bool moved = false;
    for (int i = 0; i < 2; ++i) {
      with_core(*pc[i], [&](rtc::RTCPeerConnection& c) {
        drain(i, c);
        return 0;
      });
      auto out = std::move(outbox_[i]);
      outbox_[i].clear();
      with_core(*pc[1 - i], [&](rtc::RTCPeerConnection& c) {
        for (auto& d : out) {
          drain(1 - i, c);
          rtc::TaggedPacket p{
              now(), {addr_[1 - i], addr_[i], rtc::Protocol::kUdp, {}}, std::move(d)};
          (void)c.handle_receive(now(), p);
          drain(1 - i, c);
        }
        return 0;
      });
      moved = moved || !out.empty();
    }
    return moved;
  }

  Instant now() const { return layer_.loop.clock.now(); }

  // Takes the messages the cores received, by side; unset: they are dropped.
  std::function<void(int side, rtc::ChannelMessage&)> on_message;

  std::shared_ptr<DriverScript> script[2] = {std::make_shared<DriverScript>(),
                                             std::make_shared<DriverScript>()};
  std::shared_ptr<PeerConnection> pc[2];

 private:
  // Everything the core has for the network, and its events, taken as a driver would.
  void drain(int side, rtc::RTCPeerConnection& c) {
    bool again = true;
    while (again) {
      again = false;
      while (auto p = c.poll_transmit()) {
        outbox_[side].push_back(std::move(p->payload));
        again = true;
      }
      while (c.poll_event()) again = true;
      for (auto& m : c.take_data_channel_messages(now())) {
        again = true;
        if (on_message) on_message(side, m);
      }
      (void)c.take_media();
    }
  }

  Layer& layer_;
  rtc::SocketAddress addr_[2];
  std::vector<std::vector<uint8_t>> outbox_[2];
};

}  // namespace webrtc::testing
