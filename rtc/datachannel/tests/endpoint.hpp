/*
 * Drives two complete stacks against each other without sockets or real time. Received datagrams
 * climb from DTLS through SCTP to the channels, and what those layers want to send is sealed by
 * DTLS and put on the simulated network. after() moves pending work between the layers of one side
 * and has to follow every input to it. The loop in run() owns the clock.
 */
#pragma once
// DTLS, SCTP and data channels of one side wired together as the peer connection will wire
// them, and two such sides on a simulated network with a manual clock.

#include <gtest/gtest.h>

#include "rtc/datachannel/data_channels.hpp"
#include "rtc/dtls/tests/sim_network.hpp"

namespace rtc::testing {

struct Endpoint {
  std::optional<dtls::DtlsTransport> dtls;
  std::optional<sctp::SctpAssociation> sctp;
  datachannel::DataChannels channels;
  bool sctp_started = false;

  // The order matters: SCTP is started before any decrypted packet reaches it, the channels look
  // at SCTP once those packets are in, and sending comes last so that replies leave in the same
  // call.
  void after(Instant now) {
    while (auto s = dtls->poll_state_change()) {
      if (*s == dtls::DtlsState::kConnected && !sctp_started) {
        sctp_started = true;
        ASSERT_TRUE(sctp->start(now));
        channels.attach(&*sctp, dtls->role());
      }
      if (*s == dtls::DtlsState::kClosed || *s == dtls::DtlsState::kFailed) channels.close_all();
    }
    while (auto d = dtls->poll_received()) sctp->handle_packet(now, *d);
    channels.handle_sctp();
    // Packets produced while DTLS is not connected are taken out and dropped, not kept for later.
    while (auto p = sctp->poll_transmit()) {
      if (dtls->state() == dtls::DtlsState::kConnected) {
        ASSERT_TRUE(dtls->send(*p));
      }
    }
  }
  std::optional<Instant> poll_timeout() const {
    auto a = dtls->poll_timeout();
    auto b = sctp->poll_timeout();
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
  }
  void handle_timeout(Instant now) {
    dtls->handle_timeout(now);
    sctp->handle_timeout(now);
    after(now);
  }
};

struct Peers {
  Instant now = Instant{} + std::chrono::hours(1);
  SimNetwork net;
  Endpoint e[2];

  explicit Peers(LinkConfig link = {}, uint32_t seed = 7, size_t receive_buffer = 1 << 20)
      : net(link, seed), e{Endpoint{{}, {}, datachannel::DataChannels(receive_buffer)},
                           Endpoint{{}, {}, datachannel::DataChannels(receive_buffer)}} {
    auto c0 = dtls::Certificate::generate();
    auto c1 = dtls::Certificate::generate();
    auto d0 = dtls::DtlsTransport::create({*c0, dtls::DtlsRole::kClient, {c1->fingerprint()}});
    auto d1 = dtls::DtlsTransport::create({*c1, dtls::DtlsRole::kServer, {c0->fingerprint()}});
    e[0].dtls.emplace(std::move(*d0));
    e[1].dtls.emplace(std::move(*d1));
    sctp::SctpConfig config;
    config.receive_buffer = receive_buffer;
    for (auto& x : e) x.sctp.emplace(std::move(*sctp::SctpAssociation::create(config)));
  }

  void flush() {
    for (int i = 0; i < 2; ++i)
      while (auto d = e[i].dtls->poll_transmit()) net.send(i, now, std::move(*d));
  }

  // Runs until `step` returns true (it is called after every delivery and timer) or `limit`
  // of simulated time passes.
  template <class Step>
  bool run(Step step, Duration limit = std::chrono::seconds(60)) {
    const Instant end = now + limit;
    for (;;) {
      for (auto& x : e) x.after(now);
      flush();
      while (auto d = net.poll(now)) {
        e[d->to].dtls->handle_receive(now, d->datagram);
        e[d->to].after(now);
        flush();
      }
      if (step()) return true;
      // step() may have queued data on a channel, so the layers are worked through again before
      // the clock can move.
      for (auto& x : e) x.after(now);
      flush();
      // A delivery already due is handled without moving the clock. Otherwise time jumps to the
      // earliest delivery or timer: with a delivery at 130 ms and a timer at 120 ms, now becomes
      // 120 ms.
      if (net.next_delivery() && *net.next_delivery() <= now) continue;
      std::optional<Instant> next = net.next_delivery();
      for (auto& x : e) {
        auto t = x.poll_timeout();
        if (t && (!next || *t < *next)) next = t;
      }
      if (!next || *next > end) return false;
      // An overdue timer must not turn the clock back.
      now = std::max(now, *next);
      for (auto& x : e) x.handle_timeout(now);
    }
  }

  void connect() {
    e[0].dtls->start(now);
    e[1].dtls->start(now);
    ASSERT_TRUE(run([&] {
      return e[0].sctp->state() == sctp::SctpState::kConnected &&
             e[1].sctp->state() == sctp::SctpState::kConnected;
    }));
  }
};

}  // namespace rtc::testing
