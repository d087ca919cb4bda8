#pragma once
// The loop every two-party test of a core runs, on virtual time: drain both sides, deliver
// what the network has due, check `done`, then jump to the next delivery or deadline and fire
// the timers. Works for any core with the common verbs (`handle_timeout(now)`,
// `poll_timeout()`); how a side's outputs reach the network and how a datagram reaches a
// side are the caller's, since cores differ in what a packet is.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "rtc/testing/sim_network.hpp"

namespace rtc::testing {

// `drain(side)` empties that side's outputs (its datagrams go to `net`); `deliver(side,
// datagram)` hands it one datagram. Returns true once `done()` holds, false when nothing is
// left to happen or `limit` of virtual time passes first. A deadline that is still due after
// its `handle_timeout` fails the test: the core would keep its driver spinning.
template <class Core, class Network, class Drain, class Deliver, class Done>
bool run_virtual_time(Instant& now, Network& net, std::span<Core* const, 2> cores, Drain&& drain,
                      Deliver&& deliver, Done&& done, Duration limit) {
  const Instant end = now + limit;
  auto drain_both = [&] {
    drain(0);
    drain(1);
  };
  for (;;) {
    drain_both();
    while (auto d = net.poll(now)) {
      deliver(d->to, std::move(d->datagram));
      drain_both();
    }
    if (done()) return true;
    drain_both();
    if (net.next_delivery() && *net.next_delivery() <= now) continue;
    std::optional<Instant> next = net.next_delivery();
    for (Core* c : cores) {
      auto t = c->poll_timeout();
      if (t && (!next || *t < *next)) next = t;
    }
    if (!next || *next > end) return false;
    now = std::max(now, *next);
    for (Core* c : cores) {
      auto due = c->poll_timeout();
      if (!due || *due > now) continue;
      if constexpr (std::is_void_v<decltype(c->handle_timeout(now))>) {
        c->handle_timeout(now);
      } else {
        EXPECT_TRUE(c->handle_timeout(now));
      }
      auto after = c->poll_timeout();
      EXPECT_TRUE(!after || *after > now) << "a deadline stays due after handle_timeout";
    }
  }
}

// Two cores whose datagrams are plain bytes (DTLS, SCTP, the data transport), each on its
// own side of `net`.
template <class Core>
struct BytePair {
  Instant now = Instant{} + std::chrono::hours(1);
  SimNetwork net;
  std::optional<Core> side[2];
  size_t max_datagram = 0;  // when set, every datagram sent is checked against it

  explicit BytePair(LinkConfig link = {}, uint32_t seed = 1) : net(link, seed) {}

  void drain(int i) {
    while (auto d = side[i]->poll_transmit()) {
      if (max_datagram != 0) {
        EXPECT_LE(d->size(), max_datagram);
      }
      net.send(i, now, std::move(*d));
    }
  }

  // `done` is checked after every delivery and timer.
  template <class Done>
  bool run(Done&& done, Duration limit = std::chrono::seconds(60)) {
    Core* const cores[2] = {&*side[0], &*side[1]};
    return run_virtual_time<Core>(
        now, net, std::span<Core* const, 2>(cores), [&](int i) { drain(i); },
        [&](int i, std::vector<uint8_t> d) { side[i]->handle_receive(now, d); }, done, limit);
  }
};

}  // namespace rtc::testing
