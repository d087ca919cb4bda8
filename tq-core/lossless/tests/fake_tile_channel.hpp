#pragma once
// A tile channel whose room, errors and events the test sets, recording what it took.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "tq-core/async/wake.hpp"
#include "tq-core/lossless/tile_sink.hpp"

namespace tq::core::lossless::testing {

class FakeTileChannel final : public TileChannel {
 public:
  Task<Result<void>> send(std::vector<std::uint8_t> bytes) override {
    if (fail_text) co_return fail(*fail_text);
    taken.push_back(std::move(bytes));
    co_return Result<void>{};
  }
  Result<bool> try_send(std::span<const std::uint8_t> bytes) override {
    if (fail_text) return fail(*fail_text);
    if (room == 0) return false;
    --room;
    taken.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  Result<std::uint64_t> buffered_amount() override {
    if (buffered_fails) return fail("gone");
    return buffered;
  }
  // Waits while no event is queued, until `events_ended`.
  Task<std::optional<TileChannelEvent>> poll_event() override {
    while (events.empty()) {
      if (events_ended) co_return std::nullopt;
      co_await more.wait();
    }
    auto e = events.front();
    events.pop_front();
    co_return e;
  }
  void deliver(TileChannelEvent e) {
    events.push_back(e);
    more.notify();
  }
  Task<Result<void>> close() override {
    ++closed;
    co_return Result<void>{};
  }

  std::vector<std::vector<std::uint8_t>> taken;
  int room = INT_MAX;  // try_send takes this many more
  std::optional<std::string> fail_text;
  std::uint64_t buffered = 0;
  bool buffered_fails = false;
  std::deque<TileChannelEvent> events;
  bool events_ended = false;
  async::Wake more;
  int closed = 0;
};

// Runs a task to its end on `io`.
template <class T>
T run(boost::asio::io_context& io, Task<T> task) {
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

// The fields of one encoded record, big-endian after the 13-byte header.
struct RecordFields {
  int kind = 0;
  std::uint32_t epoch = 0;
  std::uint32_t a = 0;  // seq of update/refresh/refresh-end, cseq of sync records
  std::uint32_t b = 0;  // upto of sync records, after of updates
  std::uint16_t part = 0, parts = 0;
  std::uint32_t from = 0, rtp = 0;  // fence
  std::size_t size = 0;
};

inline std::uint32_t be32(const std::vector<std::uint8_t>& r, std::size_t at) {
  return std::uint32_t{r[at]} << 24 | std::uint32_t{r[at + 1]} << 16 |
         std::uint32_t{r[at + 2]} << 8 | r[at + 3];
}

inline RecordFields fields(const std::vector<std::uint8_t>& r) {
  RecordFields f;
  f.kind = r[0];
  f.epoch = be32(r, 1);
  f.a = be32(r, 13);
  f.size = r.size();
  if (f.kind == 1) {
    f.part = static_cast<std::uint16_t>(r[17] << 8 | r[18]);
    f.parts = static_cast<std::uint16_t>(r[19] << 8 | r[20]);
    f.b = be32(r, 21);
  } else if (f.kind == 2 || f.kind == 3 || f.kind == 4) {
    f.b = be32(r, 17);
    if (f.kind == 4) {
      f.from = be32(r, 21);
      f.rtp = be32(r, 25);
    }
  }
  return f;
}

}  // namespace tq::core::lossless::testing
