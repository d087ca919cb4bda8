/*
 * Tests the data channels, mostly as two complete transports joined by a simulated link, and in
 * the first test as a bare DataChannels without any association. The typical test connects a
 * Peers, creates channels, then calls run with a lambda that drains both sides and returns true
 * once the expected state is reached. Channel ids are local to a side, so the tests find the
 * peer's id for a channel by its label. Events and messages are taken from separate queues, and a
 * test that ignores one of them may still have to empty it.
 */
#include "rtc/datachannel/data_channels.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <set>

#include "rtc/datachannel/tests/peers.hpp"

namespace rtc::datachannel {
namespace {

using namespace std::chrono_literals;
using testing::Peers;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The channel events of a transport, passing over its DTLS state changes.
std::vector<ChannelEvent> events(DataTransport& t) {
  std::vector<ChannelEvent> out;
  // Takes everything that is queued, so tests also call this just to throw old events away before
  // the part they want to observe.
  while (auto e = t.poll_event())
    if (auto* c = std::get_if<ChannelEvent>(&*e)) out.push_back(*c);
  return out;
}

TEST(DataChannels, CreateChecksOptionsWithTheirTexts) {
  DataChannels c;
  struct Case {
    DataChannelInit init;
    const char* error;  // nullptr: accepted
  };
  // The fields are positional: protocol, lifetime, retransmissions, negotiated id, ordered. The
  // cases sit on the limits: 65,535 protocol bytes pass and 65,536 do not, and zero
  // retransmissions is a valid setting, distinct from an absent one.
  const Case cases[] = {
      {{"", 10, 3, std::nullopt, true}, "both max_packet_life_time and max_retransmits was set"},
      {{std::string(65535, 'p'), {}, {}, {}, true}, nullptr},
      {{std::string(65536, 'p'), {}, {}, {}, true}, "protocol is larger then 65535 bytes"},
      {{"", {}, 0, {}, false}, nullptr},
      {{"", {}, {}, 65535, true}, "data channel id 65535 is reserved"},
  };
  for (const auto& k : cases) {
    const auto before = c.ids().size();
    auto r = c.create("x", k.init);
    if (k.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, k.error);
      EXPECT_EQ(c.ids().size(), before);  // nothing made
    }
  }
  // The first channel claims id 7 as soon as it is made, with no association attached, so the
  // second is refused at creation and not later when the streams open.
  ASSERT_TRUE(c.create("n", DataChannelInit{"", {}, {}, 7, true}));
  EXPECT_EQ(c.create("m", DataChannelInit{"", {}, {}, 7, true}).error().message,
            "data channel id is already in use");

  // Absent options: ordered, reliable, no protocol, in band, connecting, default thresholds.
  auto id = c.create("control", std::nullopt);
  ASSERT_TRUE(id);
  const ChannelInfo* info = c.find(*id);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->label, "control");
  EXPECT_TRUE(info->ordered);
  EXPECT_FALSE(info->max_packet_life_time);
  EXPECT_FALSE(info->max_retransmits);
  EXPECT_EQ(info->protocol, "");
  EXPECT_FALSE(info->negotiated);
  EXPECT_EQ(info->ready_state, ReadyState::kConnecting);
  EXPECT_EQ(info->buffered_amount_low_threshold, 0u);
  EXPECT_EQ(info->buffered_amount_high_threshold, 4294967295u);
  EXPECT_EQ(c.send(*id, bytes("a"), true).error().message, "data channel is not open yet");

  // Closing twice succeeds; an unknown channel is "closed".
  EXPECT_TRUE(c.close(*id));
  EXPECT_TRUE(c.close(*id));
  EXPECT_EQ(c.send(*id, bytes("a"), true).error().message, "data channel closed");
  EXPECT_EQ(c.send(999, bytes("a"), true).error().message, "data channel closed");
  EXPECT_EQ(c.set_buffered_amount_low_threshold(999, 1).error().message, "data channel closed");

  // Refusal is permanent for this object: creation fails even though no association was ever
  // attached.
  c.close_all();
  EXPECT_EQ(c.create("late", std::nullopt).error().message, "connection closed");
}

// Collects what each side's channels report.
struct Sink {
  std::vector<ChannelEvent> events;
  std::vector<ChannelMessage> messages;
  void drain(DataTransport& t) {
    // Events and messages are appended and never cleared here, so a test that counts messages from
    // some point on clears `messages` itself.
    for (auto& e : rtc::datachannel::events(t)) events.push_back(e);
    while (auto m = t.poll_message()) messages.push_back(std::move(*m));
  }
  bool opened(ChannelId id) const {
    for (auto& e : events)
      if (e.id == id && e.kind == ChannelEventKind::kOpen) return true;
    return false;
  }
  std::optional<ChannelId> opened_label(const DataTransport& c, std::string_view label) const {
    // The null check matters because an event can outlive its channel: find returns nullptr once
    // the stack has forgotten the id.
    for (auto& e : events)
      if (e.kind == ChannelEventKind::kOpen && c.find(e.id) && c.find(e.id)->label == label)
        return e.id;
    return std::nullopt;
  }
};

// Runs both sides until the answerer has seen every channel of `labels` open; their ids there,
// in the same order (empty when they did not all open).
std::vector<ChannelId> remote_ids(Peers& p, Sink (&s)[2], std::vector<std::string_view> labels) {
  std::vector<ChannelId> ids;
  const bool opened = p.run([&] {
    s[0].drain(p.e[0]);
    s[1].drain(p.e[1]);
    // The lambda runs many times; without the clear, labels found in an earlier step would be
    // added again and the size could match with a channel missing.
    ids.clear();
    for (auto label : labels)
      if (auto id = s[1].opened_label(p.e[1], label)) ids.push_back(*id);
    return ids.size() == labels.size();
  });
  // A partial list would no longer line up with `labels`, so callers get either every id or none
  // and check the size.
  if (!opened) ids.clear();
  return ids;
}

TEST(DataChannels, OpensInBandBothWaysWithStreamsByRoleAndCarriesEveryMessageKind) {
  Peers p({0.02, 15ms, 10ms});
  // Created before the connection, whereas the channel from the other side is created after it, so
  // both ways of opening are covered.
  auto a = p.e[0].create_channel("files", DataChannelInit{"proto", {}, 4, {}, false});
  ASSERT_TRUE(a);
  p.connect();
  auto b = p.e[1].create_channel("tcp:db:5432", std::nullopt);
  ASSERT_TRUE(b);
  Sink s[2];
  std::optional<ChannelId> a_remote, b_remote;
  ASSERT_TRUE(p.run([&] {
    s[0].drain(p.e[0]);
    s[1].drain(p.e[1]);
    a_remote = s[1].opened_label(p.e[1], "files");
    b_remote = s[0].opened_label(p.e[0], "tcp:db:5432");
    return a_remote && b_remote;
  }));
  // The DTLS client uses even streams, the server odd ones.
  EXPECT_EQ(p.e[0].find(*a)->stream.value() % 2, 0);
  EXPECT_EQ(p.e[1].find(*b)->stream.value() % 2, 1);
  // The remote side sees the opener's options.
  const ChannelInfo* ra = p.e[1].find(*a_remote);
  EXPECT_EQ(ra->protocol, "proto");
  EXPECT_FALSE(ra->ordered);
  EXPECT_EQ(ra->max_retransmits, 4);
  EXPECT_FALSE(ra->negotiated);
  EXPECT_EQ(ra->ready_state, ReadyState::kOpen);

  // Text, binary, both empty kinds, and messages past 64 KiB, on the reliable channel.
  std::vector<uint8_t> big(200 * 1024 + 3), huge(1 << 20);
  // This pattern repeats every 256 bytes, and the extra 3 bytes in the size keep the message from
  // ending on a round boundary.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<uint8_t>(i * 31);
  struct Sent {
    std::vector<uint8_t> data;
    bool is_string;
  };
  // The two empty messages differ only in `is_string`, so the kind has to survive even when there
  // is no data to carry it.
  const std::vector<Sent> sent = {
      {bytes("hello"), true}, {{1, 2, 3}, false}, {{}, true},          {{}, false},
      {big, false},           {huge, false},      {bytes("end"), true}};
  for (const auto& m : sent) ASSERT_TRUE(p.e[1].send(*b, m.data, m.is_string));
  s[0].messages.clear();
  ASSERT_TRUE(p.run([&] {
    s[0].drain(p.e[0]);
    return s[0].messages.size() == sent.size();
  }));
  // Comparing by index is valid because this channel was made with default options, ordered and
  // reliable; the unordered "files" channel carries no messages here.
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(s[0].messages[i].id, *b_remote);
    EXPECT_EQ(s[0].messages[i].is_string, sent[i].is_string) << i;
    EXPECT_EQ(s[0].messages[i].data, sent[i].data) << i;
  }
}

TEST(DataChannels, NegotiatedChannelsOpenWithoutDcep) {
  Peers p;
  // Both sides create the channel themselves with the same id 9. Neither learns of it from the
  // other, so each knows its own id from the start.
  auto a = p.e[0].create_channel("n", DataChannelInit{"", {}, {}, 9, true});
  auto b = p.e[1].create_channel("n", DataChannelInit{"", {}, {}, 9, true});
  ASSERT_TRUE(a && b);
  p.connect();
  Sink s[2];
  // Sent directly after connect with no wait for an open event: a channel still connecting would
  // refuse it with "data channel is not open yet".
  ASSERT_TRUE(p.e[0].send(*a, bytes("x"), true));
  ASSERT_TRUE(p.run([&] {
    s[0].drain(p.e[0]);
    s[1].drain(p.e[1]);
    return s[1].messages.size() == 1;
  }));
  EXPECT_TRUE(s[0].opened(*a));
  EXPECT_TRUE(s[1].opened(*b));
  EXPECT_EQ(s[1].messages[0].id, *b);
  EXPECT_TRUE(p.e[1].find(*b)->negotiated);
  // No channel announced beyond the negotiated one.
  EXPECT_EQ(p.e[1].ids().size(), 1u);
}

std::vector<uint8_t> pattern(uint64_t offset, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Each byte depends on its absolute offset alone, so pattern(65536, n) continues exactly where
    // pattern(0, 65536) stopped, however the stream is cut. The product wraps at 64 bits and its
    // top byte is kept: offsets 0, 1 and 2 give 0x00, 0x9E and 0x3C. Missing, repeated or shifted
    // data therefore changes the contents.
    uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<uint8_t>(x >> 56);
  }
  return out;
}

std::string sha256_hex(EVP_MD_CTX* ctx) {
  unsigned char d[32];
  unsigned int n = 0;
  // Finalizing ends the digest, so this can be called once per context, after the last update. The
  // 32 bytes come out as 64 hex digits.
  EVP_DigestFinal_ex(ctx, d, &n);
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
  return s;
}

TEST(DataChannels, MovesOneHundredMebibytesIntactOnAReliableOrderedChannelOverALossyLink) {
  const uint64_t total = 100ull << 20;
  const size_t message = 64 * 1024;
  Peers p({0.01, 10ms, 5ms}, 11);
  p.connect();
  auto id = p.e[0].create_channel("bulk", std::nullopt);
  ASSERT_TRUE(id);
  // Running digests on both sides compare the streams without keeping 100 MiB of either in memory.
  EVP_MD_CTX* sent_hash = EVP_MD_CTX_new();
  EVP_MD_CTX* got_hash = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sent_hash, EVP_sha256(), nullptr);
  EVP_DigestInit_ex(got_hash, EVP_sha256(), nullptr);
  uint64_t sent = 0, got = 0;
  size_t max_queued = 0;
  ASSERT_TRUE(p.run(
      [&] {
        auto& c = p.e[0];
        // The limit is tested before each send, so the queue may pass 1 MiB by less than one
        // message. ready_state is tested as well because a send on a channel that is not open
        // fails.
        while (sent < total && c.find(*id)->ready_state == ReadyState::kOpen &&
               c.find(*id)->buffered_amount < (1u << 20)) {
          auto chunk =
              pattern(sent, static_cast<size_t>(std::min<uint64_t>(message, total - sent)));
          EVP_DigestUpdate(sent_hash, chunk.data(), chunk.size());
          EXPECT_TRUE(c.send(*id, chunk, false));
          sent += chunk.size();
        }
        // The results are unused; the calls keep the event queues from growing over the long
        // transfer.
        events(c);
        // Sampled before the reader empties the queue below, when the amount waiting in the
        // association is at its highest for this step.
        max_queued = std::max(max_queued, p.e[1].sctp()->queued_bytes());
        while (auto m = p.e[1].poll_message()) {
          EVP_DigestUpdate(got_hash, m->data.data(), m->data.size());
          got += m->data.size();
        }
        events(p.e[1]);
        return got == total;
      },
      600s));
  EXPECT_EQ(sha256_hex(got_hash), sha256_hex(sent_hash));
  // Allows for 1 MiB plus one whole message and a little slack, 1,114,176 bytes in all: memory at
  // the receiver must not grow with the size of the transfer.
  EXPECT_LE(max_queued, (1u << 20) + message + 64);
  EVP_MD_CTX_free(sent_hash);
  EVP_MD_CTX_free(got_hash);
}

TEST(DataChannels, AReaderThatDoesNotDrainHoldsTheSenderBackWithBoundedMemory) {
  Peers p({0, 10ms}, 3, 256 * 1024);
  p.connect();
  auto id = p.e[0].create_channel("x", std::nullopt);
  ASSERT_TRUE(id);
  const std::vector<uint8_t> chunk(16 * 1024, 7);
  // All 200 sends are accepted although nobody reads: send queues without limit here, and the
  // pressure shows up in `buffered_amount` instead of as an error.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(p.e[0].send(*id, chunk, false));  // 3.2 MB
  // Nobody reads on side 1 for ten simulated seconds.
  p.run(
      [&] {
        // Only events are taken, never messages, and returning false makes the run last its full
        // ten seconds.
        events(p.e[1]);
        return false;
      },
      10s);
  const uint64_t stuck = p.e[0].find(*id)->buffered_amount;
  // 200 × 16,384 is 3,276,800 bytes, so more than 1,048,576 of them must still be unsent after the
  // receiver has stopped taking data.
  EXPECT_GT(stuck, 1u << 20);  // most of it still waits on our side
  // The bound is 256 KiB plus one message and slack, 278,592 bytes, far below the 3.2 MB offered.
  EXPECT_LE(p.e[1].sctp()->queued_bytes(), 256u * 1024 + chunk.size() + 64);
  // Reading lets everything through.
  size_t got = 0;
  ASSERT_TRUE(p.run([&] {
    while (auto m = p.e[1].poll_message()) got += m->data.size();
    return got == 200 * chunk.size();
  }));
  // Every byte has arrived by now, so none can still be counted as waiting at the sender.
  EXPECT_EQ(p.e[0].find(*id)->buffered_amount, 0u);
}

TEST(DataChannels, UnorderedPartiallyReliableChannelsLoseButNeverCorruptOrRepeat) {
  struct Case {
    DataChannelInit init;
    bool must_lose;  // no retransmission at all; a lifetime may or may not run out
  };
  // The first case allows zero retransmissions, the second a lifetime of 3,000 ms with as many
  // retransmissions as fit into it.
  const Case cases[] = {{{"", {}, 0, {}, false}, true}, {{"", 3000, {}, {}, false}, false}};
  for (const auto& k : cases) {
    Peers p({0.1, 20ms, 30ms}, 5);
    p.connect();
    auto lossy = p.e[0].create_channel("lossy", k.init);
    auto reliable = p.e[0].create_channel("reliable", std::nullopt);
    ASSERT_TRUE(lossy && reliable);
    // Until the peer acknowledges the channel everything goes ordered; wait for the ACK.
    ASSERT_TRUE(p.run([&] {
      events(p.e[1]);
      return p.e[1].ids().size() == 2;
    }));
    // Side 1 listing both channels shows that the OPENs arrived, not that the ACKs came back; the
    // extra half second gives them time to.
    p.run([&] { return false; }, 500ms);
    const int count = 400;
    int next = 0;
    std::set<uint32_t> seen;
    bool reordered = false;
    uint32_t last = 0;
    bool done = false;
    Sink s;
    ASSERT_TRUE(p.run([&] {
      auto& c = p.e[0];
      if (c.find(*lossy)->ready_state == ReadyState::kOpen && next < count) {
        // Sends in batches of 20, so the 400 messages are spread over 20 steps and overlap with
        // losses and deliveries.
        for (int i = 0; i < 20 && next < count; ++i, ++next) {
          // Each message describes itself: two bytes of number, then its low byte as filler.
          // Number 300 gives 1, 44 and then 44 throughout, so a mix of two messages is noticed
          // when their low bytes differ.
          std::vector<uint8_t> m(1000, static_cast<uint8_t>(next));
          m[0] = static_cast<uint8_t>(next >> 8);
          m[1] = static_cast<uint8_t>(next);
          EXPECT_TRUE(c.send(*lossy, m, false));
        }
        // Still inside the `next < count` branch, so the marker is sent once, in the step that
        // sends the last numbered message.
        if (next == count) {
          EXPECT_TRUE(c.send(*reliable, bytes("after"), true));
        }
      }
      events(c);
      s.drain(p.e[1]);
      for (auto& m : s.messages) {
        auto label = p.e[1].find(m.id)->label;
        if (label == "reliable") {
          // The marker travels on another stream and may overtake lossy messages, so it ends the
          // sending phase but does not prove that all of them have arrived.
          done = true;
          continue;
        }
        EXPECT_EQ(m.data.size(), 1000u);
        uint32_t n = uint32_t{m.data[0]} << 8 | m.data[1];
        bool intact = true;
        for (size_t i = 2; i < m.data.size(); ++i)
          intact = intact && m.data[i] == static_cast<uint8_t>(n);
        EXPECT_TRUE(intact) << n;
        // insert reports false for a number already present, which is how a message delivered
        // twice is caught.
        EXPECT_TRUE(seen.insert(n).second) << "repeated " << n;
        // Compares with the message received just before: 7 after 9 counts as reordering, while a
        // gap such as 7 then 9 is only loss.
        if (n < last) reordered = true;
        last = n;
      }
      // The sink keeps what it was given, so without the clear the next step would see the same
      // messages again and report them as repeated.
      s.messages.clear();
      return done && next == count;
    }));
    // Drain what is still under way, then judge.
    p.run([&] { return false; }, 5s);
    s.drain(p.e[1]);
    for (auto& m : s.messages) {
      if (p.e[1].find(m.id)->label == "reliable") continue;
      EXPECT_TRUE(seen.insert(uint32_t{m.data[0]} << 8 | m.data[1]).second);
    }
    EXPECT_GT(seen.size(), count / 2u);
    EXPECT_LE(seen.size(), static_cast<size_t>(count));
    if (k.must_lose) {
      EXPECT_LT(seen.size(), static_cast<size_t>(count));  // 10 % loss
    }
    EXPECT_TRUE(reordered);
  }
}

TEST(DataChannels, BufferedAmountCountsUnsentBytesAndFiresThresholdsOnCrossing) {
  Peers p({0, 20ms});
  p.connect();
  auto& c = p.e[0];
  auto id = c.create_channel("x", std::nullopt);
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.run([&] { return c.find(*id)->ready_state == ReadyState::kOpen; }));
  // Discards the open event, so that what is collected from here on consists of threshold events
  // alone.
  events(c);
  ASSERT_TRUE(c.set_buffered_amount_low_threshold(*id, 256 * 1024));
  ASSERT_TRUE(c.set_buffered_amount_high_threshold(*id, 2 * 1024 * 1024));
  const std::vector<uint8_t> chunk(512 * 1024, 1);
  // Eight messages of 512 KiB make 4 MiB, enough to pass the 2 MiB high threshold even after SCTP
  // has taken its share.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.send(*id, chunk, false));
  // SCTP took what fits in its buffer at once; the rest is still ours.
  const uint64_t queued = c.find(*id)->buffered_amount;
  EXPECT_GT(queued, 2u * 1024 * 1024);
  EXPECT_LT(queued, 8u * chunk.size());
  // The first messages went to SCTP at once, each a fall to 0 and so a low crossing; then the
  // queue grew past the high threshold once.
  auto first = events(c);
  const ChannelEvent high{*id, ChannelEventKind::kBufferedAmountHigh};
  const ChannelEvent low{*id, ChannelEventKind::kBufferedAmountLow};
  ASSERT_FALSE(first.empty());
  // High must be both the last event and the only one of its kind: further growth beyond the
  // threshold is not another crossing.
  EXPECT_EQ(first.back(), high);
  EXPECT_EQ(std::count(first.begin(), first.end(), high), 1);
  std::vector<ChannelEvent> later;
  ASSERT_TRUE(p.run([&] {
    for (auto& e : events(c)) later.push_back(e);
    // The messages are thrown away, but they have to be read: an idle reader would close the
    // window and the queue would never reach 0.
    while (p.e[1].poll_message()) {
    }
    return c.find(*id)->buffered_amount == 0;
  }));
  // Draining crosses the low threshold once on the way down.
  EXPECT_EQ(later, std::vector<ChannelEvent>{low});
}

TEST(DataChannels, EitherSideClosesWithAStreamResetAndTheStreamIsReused) {
  // Runs once with the opener closing and once with the side that accepted the channel, since the
  // reset has to work in both directions.
  for (int closer = 0; closer < 2; ++closer) {
    Peers p;
    p.connect();
    auto a = p.e[0].create_channel("a", std::nullopt);
    auto keep = p.e[0].create_channel("keep", std::nullopt);
    ASSERT_TRUE(a && keep);
    Sink s[2];
    const auto remote = remote_ids(p, s, {"a", "keep"});
    ASSERT_EQ(remote.size(), 2u);
    // The same channel under each side's own id, indexed by side, so the checks below can be
    // written once for either closer.
    const ChannelId mine[2] = {*a, remote[0]};
    const uint16_t stream = *p.e[0].find(*a)->stream;
    // Queued data goes out before the reset.
    ASSERT_TRUE(p.e[closer].send(mine[closer], bytes("last"), true));
    ASSERT_TRUE(p.e[closer].close_channel(mine[closer]));
    // The closer sees the channel closed at once, even though "last" and the stream reset may
    // still be on their way to the peer.
    EXPECT_EQ(p.e[closer].find(mine[closer])->ready_state, ReadyState::kClosed);
    EXPECT_EQ(p.e[closer].send(mine[closer], bytes("x"), true).error().message,
              "data channel closed");
    auto closed = [&](int side) {
      for (auto& e : s[side].events)
        if (e.id == mine[side] && e.kind == ChannelEventKind::kClose) return true;
      return false;
    };
    ASSERT_TRUE(p.run([&] {
      s[0].drain(p.e[0]);
      s[1].drain(p.e[1]);
      return closed(0) && closed(1);
    }));
    // Checked on the side that did not close: the message sent just before the close was delivered
    // and not dropped with the channel.
    EXPECT_EQ(s[1 - closer].messages.back().data, bytes("last"));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(p.e[i].find(mine[i])->ready_state, ReadyState::kClosed);
      EXPECT_EQ(p.e[i].send(mine[i], bytes("x"), true).error().message, "data channel closed");
      EXPECT_TRUE(p.e[i].close_channel(mine[i]));
    }
    // The other channel still works, and the freed stream serves a new channel once both
    // resets are through.
    p.run([] { return false; }, 1s);
    auto again = p.e[0].create_channel("again", std::nullopt);
    ASSERT_TRUE(again);
    ASSERT_TRUE(p.run([&] {
      s[1].drain(p.e[1]);
      return s[1].opened_label(p.e[1], "again").has_value();
    }));
    // "keep" holds its own stream throughout, so getting the old number back shows that the closed
    // channel really released it.
    EXPECT_EQ(*p.e[0].find(*again)->stream, stream);
    ASSERT_TRUE(p.e[0].send(*keep, bytes("still"), true));
    s[1].messages.clear();
    ASSERT_TRUE(p.run([&] {
      s[1].drain(p.e[1]);
      return !s[1].messages.empty();
    }));
  }
}

// The sender closes right after its last messages while the reader takes one message at a
// time: the reset reaches the reader while messages before it still wait in its queues, and
// the close must come after every one of them (a tunnel's last bytes ride just ahead of it).
TEST(DataChannels, APeersCloseComesAfterEveryMessageItSentBeforeIt) {
  Peers p({}, 7, 64 * 1024);
  p.connect();
  auto a = p.e[0].create_channel("tcp:x:1", std::nullopt);
  ASSERT_TRUE(a);
  Sink s[2];
  const auto remote = remote_ids(p, s, {"tcp:x:1"});
  ASSERT_EQ(remote.size(), 1u);
  const std::optional<ChannelId> ra = remote[0];
  constexpr int kMessages = 64;
  // 64 messages of 8 KiB are 512 KiB, eight times the 64 KiB passed to Peers, so they cannot all
  // be waiting at the reader when the close is issued.
  for (int i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> m(8192, static_cast<uint8_t>(i));
    ASSERT_TRUE(p.e[0].send(*a, m, false));
  }
  ASSERT_TRUE(p.e[0].close_channel(*a));
  std::vector<int> got;
  std::optional<size_t> closed_after;
  ASSERT_TRUE(p.run([&] {
    s[0].drain(p.e[0]);
    // Events are read before the message in each step, so a close reported too early would record
    // a count below 64. Draining all messages first would hide that mistake.
    for (auto& e : rtc::datachannel::events(p.e[1]))
      if (e.id == *ra && e.kind == ChannelEventKind::kClose && !closed_after)
        closed_after = got.size();
    // At most one message per step keeps the reader behind the sender. Each message is filled with
    // its index, so the first byte is enough to check the order.
    if (auto m = p.e[1].poll_message(); m && m->id == *ra) got.push_back(m->data.at(0));
    return closed_after.has_value();
  }));
  ASSERT_EQ(got.size(), size_t{kMessages});
  EXPECT_EQ(*closed_after, size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], i);
}

// The peer resets a stream while our message on it is only partly in SCTP's send buffer
// (a tunnel's service closing while its viewer still writes): the channel closes on both
// sides and every other channel goes on carrying its messages intact.
TEST(DataChannels, APeerResetDuringAPartlySentMessageLeavesTheOtherChannelsWorking) {
  // The second round leaves a message on "keep" queued behind the half-sent one, so the reset must
  // also let a channel that was already waiting proceed.
  for (bool queued_other : {false, true}) {
    Peers p({0, 10ms});
    p.connect();
    auto a = p.e[0].create_channel("a", std::nullopt);
    auto keep = p.e[0].create_channel("keep", std::nullopt);
    ASSERT_TRUE(a && keep);
    Sink s[2];
    const auto remote = remote_ids(p, s, {"a", "keep"});
    ASSERT_EQ(remote.size(), 2u);
    const std::optional<ChannelId> ra = remote[0], rkeep = remote[1];
    // Far more than SCTP's send buffer: the message stays partly handed over.
    const auto big = pattern(0, 6u << 20);
    ASSERT_TRUE(p.e[0].send(*a, big, false));
    if (queued_other) {
      ASSERT_TRUE(p.e[0].send(*keep, bytes("queued before"), true));
    }
    // The precondition of the whole test: if SCTP had accepted all 6 MiB at once, the reset would
    // not meet a partly sent message.
    ASSERT_GT(p.e[0].find(*a)->buffered_amount, 0u);
    ASSERT_TRUE(p.e[1].close_channel(*ra));
    auto closed = [&](int side, ChannelId id) {
      for (auto& e : s[side].events)
        if (e.id == id && e.kind == ChannelEventKind::kClose) return true;
      return false;
    };
    ASSERT_TRUE(p.run([&] {
      s[0].drain(p.e[0]);
      s[1].drain(p.e[1]);
      return closed(0, *a) && closed(1, *ra);
    })) << "the reset did not close the channel on side "
        << (closed(0, *a) ? 1 : 0);
    s[1].messages.clear();
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 40; ++i) {
      // Offsets 1 MiB apart give each message its own contents, so swapped messages or fragments
      // of the abandoned one would fail the comparison below.
      sent.push_back(pattern(static_cast<uint64_t>(i) << 20, 16129));
      ASSERT_TRUE(p.e[0].send(*keep, sent.back(), false));
    }
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(p.run([&] {
      s[1].drain(p.e[1]);
      for (auto& m : s[1].messages) {
        // "queued before" may arrive in this phase too; it is the only string sent on "keep", so
        // skipping strings leaves just the 40 messages counted here.
        if (m.id == *rkeep && !m.is_string) got.push_back(std::move(m.data));
      }
      s[1].messages.clear();
      return got.size() == sent.size();
    })) << got.size()
        << " of " << sent.size() << " messages after the reset";
    EXPECT_EQ(got, sent);
    // Both sides gave the stream back: a new channel gets it.
    p.run([] { return false; }, 1s);
    // The closed channel can still be looked up and keeps its stream number, which makes the
    // comparison with the new channel possible.
    const uint16_t stream = *p.e[0].find(*a)->stream;
    auto again = p.e[0].create_channel("again", std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(*p.e[0].find(*again)->stream, stream);
    ASSERT_TRUE(p.run([&] {
      s[1].drain(p.e[1]);
      return s[1].opened_label(p.e[1], "again").has_value();
    }));
  }
}

TEST(DataChannels, TransportCloseClosesEveryChannel) {
  Peers p;
  p.connect();
  auto a = p.e[0].create_channel("a", std::nullopt);
  ASSERT_TRUE(p.run([&] { return p.e[0].find(*a)->ready_state == ReadyState::kOpen; }));
  // Empties side 1's queue first, so the open event does not end the run below before the close
  // has arrived.
  events(p.e[1]);
  p.e[0].close(p.now);
  Sink s;
  ASSERT_TRUE(p.run([&] {
    s.drain(p.e[1]);
    return !s.events.empty();
  }));
  EXPECT_EQ(s.events.back().kind, ChannelEventKind::kClose);
  // The side that did not call close refuses new channels as well, because the end of the
  // transport closed its channels for good.
  EXPECT_EQ(p.e[1].create_channel("b", std::nullopt).error().message, "connection closed");
}

}  // namespace
}  // namespace rtc::datachannel
