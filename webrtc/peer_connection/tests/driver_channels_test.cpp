// Several data channels busy at once between two of our connections, both ways.
#include <gtest/gtest.h>

#include "webrtc/peer_connection/tests/driver_pair_util.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using namespace testing;

// The n-th message of a stream: its number in front, then bytes that depend on the stream.
std::vector<uint8_t> message_of(size_t stream, size_t n, size_t size) {
  std::vector<uint8_t> m(size);
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(stream * 31 + n * 7 + i);
  for (size_t i = 0; i < 4 && i < size; ++i) m[i] = static_cast<uint8_t>(n >> (8 * i));
  return m;
}

struct StreamResult {
  size_t stream = 0;
  size_t received = 0;
  bool intact = true;
};

Task<void> send_stream(std::shared_ptr<DataChannel> dc, size_t stream, size_t count, size_t size) {
  for (size_t n = 0; n < count; ++n) {
    auto r = co_await dc->send(message_of(stream, n, size));
    if (!r) co_return;
  }
}

// Reads `count` messages. On an unordered channel they may come in any order: each is
// checked against the message its number names, and every number must come once.
Task<void> read_stream(std::shared_ptr<DataChannel> dc, size_t stream, size_t count, size_t size,
                       bool ordered, primitives::Sender<StreamResult> done) {
  StreamResult out;
  out.stream = stream;
  std::vector<bool> seen(count, false);
  while (out.received < count) {
    auto e = co_await next_of(dc, DataChannelEvent::Kind::Message);
    if (!e) break;
    const auto& data = e->message.data;
    size_t n = 0;
    for (size_t i = 0; i < 4 && i < data.size(); ++i) n |= size_t{data[i]} << (8 * i);
    bool ok = n < count && !seen[n] && data == message_of(stream, n, size);
    if (ordered) ok = ok && n == out.received;
    if (ok) seen[n] = true;
    out.intact = out.intact && ok;
    ++out.received;
  }
  (void)done.try_send(out);
}

struct Case {
  const char* name;
  size_t channels;
  size_t messages;  // per channel and direction
  size_t size;
  size_t send_limit;
  // Each channel carries one way (A to B on even ones, B to A on odd ones), and its sending
  // side never reads that channel's events.
  bool one_way;
};

class ChannelsAtOnce : public ::testing::TestWithParam<Case> {
 protected:
  Loop loop;
  std::shared_ptr<Runtime> rt = std::make_shared<AsioRuntime>();
};

Task<std::vector<StreamResult>> run_case(std::shared_ptr<Runtime> rt, Case c) {
  std::vector<std::string> labels;
  std::vector<std::optional<rtc::DataChannelInit>> inits;
  for (size_t i = 0; i < c.channels; ++i) {
    labels.push_back("ch" + std::to_string(i));
    rtc::DataChannelInit init;
    init.ordered = i % 2 == 0;  // every other channel unordered, as "tiles-sync" is
    inits.emplace_back(init);
  }
  PairOptions options;
  options.send_limit = c.send_limit;
  Pair p = co_await connect(rt, labels, options, inits);
  auto [done_in, done] = primitives::channel<StreamResult>(2 * c.channels);
  size_t streams = 0;
  for (size_t i = 0; i < c.channels; ++i) {
    bool ordered = i % 2 == 0;
    if (!c.one_way || i % 2 == 0) {
      (void)co_await rt->spawn_ambient(send_stream(p.ours[i], 2 * i, c.messages, c.size));
      (void)co_await rt->spawn_ambient(
          read_stream(p.theirs[i], 2 * i, c.messages, c.size, ordered, done_in));
      ++streams;
    }
    if (!c.one_way || i % 2 == 1) {
      (void)co_await rt->spawn_ambient(send_stream(p.theirs[i], 2 * i + 1, c.messages, c.size));
      (void)co_await rt->spawn_ambient(
          read_stream(p.ours[i], 2 * i + 1, c.messages, c.size, ordered, done_in));
      ++streams;
    }
  }
  std::vector<StreamResult> results;
  while (results.size() < streams) {
    auto r = co_await done.recv();
    if (!r) break;
    results.push_back(*r);
  }
  (void)co_await p.a->close();
  (void)co_await p.b->close();
  co_return results;
}

TEST_P(ChannelsAtOnce, EveryStreamArrivesWhole) {
  const Case c = GetParam();
  auto results = loop.run(run_case(rt, c), 2);
  ASSERT_EQ(results.size(), c.one_way ? c.channels : 2 * c.channels);
  for (const auto& r : results) {
    EXPECT_EQ(r.received, c.messages) << "stream " << r.stream;
    EXPECT_TRUE(r.intact) << "stream " << r.stream;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelsAtOnce,
                         ::testing::Values(Case{"two", 2, 64, 16384, 0, false},
                                           Case{"four_limited", 4, 32, 16384, 1 << 18, false},
                                           Case{"two_one_way", 2, 600, 4096, 0, true},
                                           Case{"four_one_way", 4, 400, 4096, 1 << 18, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace webrtc
