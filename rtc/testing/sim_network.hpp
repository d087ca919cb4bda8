#pragma once
// A datagram network between two endpoints on a manual clock: per direction a loss rate, a
// fixed delay and a random extra delay (which reorders). Seeded, so a failure repeats.

#include <cstdint>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "rtc/common/net.hpp"

namespace rtc::testing {

struct LinkConfig {
  double loss = 0.0;
  Duration delay = std::chrono::milliseconds(10);
  Duration jitter = std::chrono::milliseconds(0);
};

// `Datagram` is what a core's packets are: plain bytes for most, a packet with its addresses
// for the ICE agent.
template <class Datagram = std::vector<uint8_t>>
class BasicSimNetwork {
 public:
  explicit BasicSimNetwork(LinkConfig link = {}, uint32_t seed = 1) : rng_(seed) {
    links_[0] = links_[1] = link;
  }
  void set_link(int from, LinkConfig link) { links_[from] = link; }
  // Drops the next `n` datagrams sent by `from`, whatever the loss rate says.
  void drop_next(int from, int n) { drop_next_[from] += n; }

  void send(int from, Instant now, Datagram datagram) {
    ++sent_[from];
    if (drop_next_[from] > 0) {
      --drop_next_[from];
      return;
    }
    const auto& l = links_[from];
    if (l.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < l.loss) return;
    Duration extra{0};
    if (l.jitter.count() > 0) {
      extra = Duration(std::uniform_int_distribution<int64_t>(0, l.jitter.count())(rng_));
    }
    queue_.push(InFlight{now + l.delay + extra, seq_++, 1 - from, std::move(datagram)});
  }

  // Queues a datagram for `to` at `at`, past every link rule: what the network itself answers
  // (a responder, a forged packet).
  void inject(int to, Instant at, Datagram datagram) {
    queue_.push(InFlight{at, seq_++, to, std::move(datagram)});
  }

  std::optional<Instant> next_delivery() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().at;
  }

  struct Delivery {
    int to;
    Datagram datagram;
  };
  // The next datagram due at `now`, if any.
  std::optional<Delivery> poll(Instant now) {
    if (queue_.empty() || queue_.top().at > now) return std::nullopt;
    auto top = queue_.top();
    queue_.pop();
    return Delivery{top.to, std::move(top.datagram)};
  }

  uint64_t sent(int from) const { return sent_[from]; }

 private:
  struct InFlight {
    Instant at;
    uint64_t seq;
    int to;
    Datagram datagram;
    bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  LinkConfig links_[2];
  int drop_next_[2] = {0, 0};
  uint64_t sent_[2] = {0, 0};
  uint64_t seq_ = 0;
  std::mt19937 rng_;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> queue_;
};

using SimNetwork = BasicSimNetwork<>;

}  // namespace rtc::testing
