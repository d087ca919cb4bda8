// A flood of junk on a connection's only socket keeps that socket ready on every turn; the
// driver still gives its other sources their turns and its thread back to the executor, so
// an operation of the application on the same thread, and the command it sends, are handled
// while the flood goes on, not after it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rtc/ice/candidate.hpp"
#include "webrtc/peer_connection/tests/driver_pair_util.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Sends junk datagrams to `port` on loopback from a thread of its own until stopped, or until
// its bounds in count and time are reached.
class Flood {
 public:
  static constexpr uint64_t kMaxDatagrams = 5'000'000;
  static constexpr auto kMaxTime = 10s;

  explicit Flood(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this, to] {
      // A first byte of the unassigned range 80 to 127: no protocol takes it.
      uint8_t junk[100];
      std::fill(std::begin(junk), std::end(junk), uint8_t{0x55});
      const auto end = std::chrono::steady_clock::now() + kMaxTime;
      while (!stop_.load()) {
        if (sent_.load() >= kMaxDatagrams || std::chrono::steady_clock::now() >= end) {
          bounded_.store(true);
          return;
        }
        if (::sendto(fd_, junk, sizeof junk, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) == static_cast<ssize_t>(sizeof junk))
          sent_.fetch_add(1);
      }
    });
  }
  ~Flood() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  uint64_t sent() const { return sent_.load(); }
  bool reached_its_bound() const { return bounded_.load(); }

 private:
  int fd_;
  std::atomic<bool> stop_{false}, bounded_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

Task<std::shared_ptr<PeerConnection>> gather_once(std::shared_ptr<Runtime> rt,
                                                  std::shared_ptr<Recorder> h) {
  auto pc = co_await build(rt, h, false);
  (void)co_await pc->create_data_channel("control", std::nullopt);
  auto offer = co_await pc->create_offer(std::nullopt);
  (void)co_await pc->set_local_description(*offer);
  (void)co_await forward(h, nullptr);
  co_return pc;
}

struct During {
  uint64_t flood_before = 0, flood_after = 0;
  bool bounded = false;
  std::vector<std::string> candidates;
};

// Another gathering: an IceGathering command, taken from the command channel by a turn.
Task<During> gather_again(std::shared_ptr<PeerConnection> pc, std::shared_ptr<Recorder> h,
                          const Flood* flood) {
  During out;
  out.flood_before = flood->sent();
  (void)co_await pc->restart_ice();
  auto offer = co_await pc->create_offer(std::nullopt);
  (void)co_await pc->set_local_description(*offer);
  out.candidates = co_await forward(h, nullptr);
  out.flood_after = flood->sent();
  out.bounded = flood->reached_its_bound();
  co_return out;
}

Task<void> close_it(std::shared_ptr<PeerConnection> pc) { (void)co_await pc->close(); }

TEST(DriverFairness, AFloodOnTheOnlySocketLeavesACommandItsTurn) {
  Loop loop;
  std::shared_ptr<Runtime> rt = std::make_shared<AsioRuntime>();
  auto h = std::make_shared<Recorder>();
  auto pc = loop.run(gather_once(rt, h), 2);
  auto first = h->gathered();
  ASSERT_EQ(first.size(), 1u);
  auto host = rtc::ice::parse_candidate(first[0]);
  ASSERT_TRUE(host);

  Flood flood(host->port);
  // The flood is under way before the command is sent.
  while (flood.sent() < 10000 && !flood.reached_its_bound()) std::this_thread::yield();
  // One thread for the driver and the caller both: the driver has to give it back.
  auto during = loop.run(gather_again(pc, h, &flood), 1);
  EXPECT_EQ(during.candidates.size(), 1u);
  EXPECT_FALSE(during.bounded) << "the gathering ended only after the flood had";
  EXPECT_GT(during.flood_after, during.flood_before) << "no flood while gathering";
  loop.run(close_it(pc), 2);
}

}  // namespace
}  // namespace webrtc
