#pragma once
// Two data transports (DTLS, SCTP and channels, as the connection wires them) on a simulated
// network with a manual clock: side 0 is the DTLS client.

#include <gtest/gtest.h>

#include "rtc/datachannel/data_transport.hpp"
#include "rtc/testing/virtual_time.hpp"

namespace rtc::testing {

struct Peers {
  Instant now = Instant{} + std::chrono::hours(1);
  SimNetwork net;
  datachannel::DataTransport e[2];

  explicit Peers(LinkConfig link = {}, uint32_t seed = 7, size_t receive_buffer = 1 << 20)
      : net(link, seed),
        e{datachannel::DataTransport(receive_buffer), datachannel::DataTransport(receive_buffer)} {
    auto c0 = dtls::Certificate::generate();
    auto c1 = dtls::Certificate::generate();
    sctp::SctpConfig config;
    config.receive_buffer = receive_buffer;
    EXPECT_TRUE(e[0].configure({*c0, dtls::DtlsRole::kClient, {c1->fingerprint()}}, config));
    EXPECT_TRUE(e[1].configure({*c1, dtls::DtlsRole::kServer, {c0->fingerprint()}}, config));
  }

  // Runs until `step` returns true (it is called after every delivery and timer) or `limit`
  // of simulated time passes.
  template <class Step>
  bool run(Step step, Duration limit = std::chrono::seconds(60)) {
    datachannel::DataTransport* const cores[2] = {&e[0], &e[1]};
    return run_virtual_time<datachannel::DataTransport>(
        now, net, std::span<datachannel::DataTransport* const, 2>(cores),
        [&](int i) {
          while (auto d = e[i].poll_transmit()) net.send(i, now, std::move(*d));
        },
        [&](int i, std::vector<uint8_t> d) { e[i].handle_receive(now, d); }, step, limit);
  }

  void connect() {
    e[0].start(now);
    e[1].start(now);
    ASSERT_TRUE(run([&] {
      return e[0].sctp()->state() == sctp::SctpState::kConnected &&
             e[1].sctp()->state() == sctp::SctpState::kConnected;
    }));
  }
};

}  // namespace rtc::testing
