// The runtime on loopback, in turns in one run:
//  1. UDP: 1,200-byte datagrams through UdpSocket with segmented sends and coalesced
//     receives, the same one datagram per call, and iperf3 -u -b 0 -l 1200 as the anchor.
//     Delivered MB/s and CPU ms per delivered MB (the whole process, both ends).
//  2. Hand-off of items between two runtime threads through a channel of 256, beside Asio's
//     concurrent_channel of the same capacity.

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tq-base/async.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/sockets.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using webrtc::Task;

// The two UdpSocket variants and the iperf3 client all take their payload size from here, so the
// MB/s figures compare equal datagrams.
constexpr size_t kDatagram = 1200;
constexpr auto kUdpRun = 2s;
constexpr int kRounds = 3;
constexpr long kItems = 2'000'000;
// A segmented send is one UDP datagram to the kernel: it must stay under 64 KiB.
constexpr size_t kSegmentsPerCall = 48;

// User plus system time, summed over the threads of this process, so one reading covers sender and
// receiver together. RUSAGE_SELF leaves child processes out, so iperf3 is never charged here and
// brings its own CPU figures.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// MB means 1,000,000 bytes, and both figures count delivered data, not sent data: a datagram
// dropped on the way costs CPU but adds no MB.
struct UdpFigures {
  double mb_per_s = 0;
  double cpu_ms_per_mb = 0;
};

// The port stays 0 from the zeroed address, so the kernel picks a free one; the sender learns it
// later through local_addr().
int loopback_udp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // 8 MiB in each direction, to absorb bursts while the other coroutine is not running. Linux caps
  // the request at its system-wide limits, so the real size can be smaller.
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

// The shared pointers are taken by value so that the coroutine frame keeps the socket and the flag
// alive for as long as it runs.
Task<void> udp_send(std::shared_ptr<webrtc::UdpSocket> s, webrtc::SocketAddr to, size_t per_call,
                    std::shared_ptr<std::atomic<bool>> stop) {
  // Filled once and sent over and over, so the loop measures sending and not the making of data.
  // With 48 segments this is 48 * 1200 = 57,600 bytes, under the 64 KiB bound.
  std::vector<uint8_t> run(kDatagram * per_call, 0x42);
  webrtc::Transmit t;
  t.destination = to;
  t.contents = run;
  // With a segment size set, one call hands over a run that is cut into 1,200-byte datagrams. With
  // per_call 1 the buffer is a single datagram already and the field stays unset.
  if (per_call > 1) t.segment_size = kDatagram;
  while (!stop->load(std::memory_order_relaxed)) {
    auto r = co_await s->send(t);
    if (!r && r.error().kind != webrtc::IoErrorKind::WouldBlock) {
      // ENOBUFS and the like under a flood: go on, as a sender of real-time media does.
      continue;
    }
  }
}

Task<void> udp_receive(std::shared_ptr<webrtc::UdpSocket> s,
                       std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<std::atomic<uint64_t>> delivered) {
  constexpr size_t kBuffers = 8;
  // A coalesced receive puts several datagrams in one buffer, so a buffer has room for
  // kGroSegments full ones.
  std::vector<std::vector<uint8_t>> storage(kBuffers,
                                            std::vector<uint8_t>(kDatagram * webrtc::kGroSegments));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<webrtc::RecvMeta> meta(kBuffers);
  while (!stop->load(std::memory_order_relaxed)) {
    auto n = co_await s->recv_many(bufs, meta);
    // A failed receive adds nothing and goes back to the stop check, so an error does not end the
    // measurement.
    if (!n) continue;
    uint64_t bytes = 0;
    // len covers the whole content of a buffer, so a coalesced run counts in full: 10 datagrams in
    // one buffer add 12,000 bytes.
    for (size_t i = 0; i < *n; ++i) bytes += meta[i].len;
    delivered->fetch_add(bytes, std::memory_order_relaxed);
  }
}

// Works in two phases on one io_context: the calling thread first runs it just to bind the
// sockets, then two threads run it for the timed flood.
UdpFigures ours_udp(size_t per_call) {
  asio::io_context io(2);
  auto runtime = std::make_shared<webrtc::AsioRuntime>();
  // The runtime goes in as a parameter and not as a capture: a parameter is kept in the coroutine
  // frame, while a capture would die with the temporary lambda before io.run() resumes the body.
  auto made = asio::co_spawn(
      io,
      [](std::shared_ptr<webrtc::AsioRuntime> rt)
          -> Task<
              std::pair<std::shared_ptr<webrtc::UdpSocket>, std::shared_ptr<webrtc::UdpSocket>>> {
        auto a = co_await rt->bind_udp(loopback_udp());
        auto b = co_await rt->bind_udp(loopback_udp());
        co_return std::pair{*a, *b};
      }(runtime),
      asio::use_future);
  io.run();
  // run() left the context stopped when it ran out of work. Without restart() the two threads
  // below would return from run() at once.
  io.restart();
  auto [tx, rx] = made.get();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto delivered = std::make_shared<std::atomic<uint64_t>>(0);
  webrtc::spawn_task(io.get_executor(), udp_receive(rx, stop, delivered), "bench rx");
  webrtc::spawn_task(io.get_executor(), udp_send(tx, *rx->local_addr(), per_call, stop),
                     "bench tx");
  // Keeps run() from returning on the two threads if there is a moment without pending work.
  auto work = asio::make_work_guard(io);
  double cpu0 = cpu_seconds();
  auto t0 = SteadyClock::now();
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  std::this_thread::sleep_for(kUdpRun);
  // Bytes, clock and CPU are read before the stop flag is set, so the shutdown is not part of the
  // figures.
  uint64_t bytes = delivered->load();
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  stop->store(true);
  // A last datagram ends a receive still waiting.
  std::vector<uint8_t> one(1);
  ::sendto(tx->native_handle(), one.data(), 1, 0, nullptr, 0);
  // The work guard is still held, so run() would not return by itself; stop() is what lets both
  // joins finish.
  io.stop();
  a.join();
  b.join();
  // For example, 2,400 MB in 2 s with 3.6 s of CPU gives 1,200 MB/s and 1.5 ms per MB. With
  // nothing delivered the CPU figure is 0 instead of a division by zero.
  double mb = static_cast<double>(bytes) / 1e6;
  return {mb / secs, mb > 0 ? cpu * 1000 / mb : 0};
}

// Runs server and client as separate processes and reads the client's JSON report. An empty result
// means that this round has no anchor, and main leaves it out of the medians.
std::optional<UdpFigures> iperf3_udp() {
  // Spreads concurrent runs over ports 25201 to 26200; process 12345 gets 25546.
  int port = 25201 + static_cast<int>(getpid() % 1000);
  // -1 makes the server exit after one client, so none is left behind by a finished test. Because
  // of the trailing & the status checked below is that of the shell and not of iperf3; a missing
  // iperf3 shows up later as output that does not parse.
  std::string server = fmt::format("iperf3 -s -1 -B 127.0.0.1 -p {} >/dev/null 2>&1 &", port);
  if (std::system(server.c_str()) != 0) return std::nullopt;
  std::this_thread::sleep_for(300ms);  // the server starts listening
  std::string client = fmt::format("iperf3 -u -b 0 -l {} -c 127.0.0.1 -p {} -t {} -J 2>/dev/null",
                                   kDatagram, port, std::chrono::seconds(kUdpRun).count());
  FILE* p = popen(client.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  boost::system::error_code ec;
  auto doc = boost::json::parse(out, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  // at() and to_number() throw when a field is absent or not a number, as in a report that holds
  // only an error; that also counts as no result.
  try {
    const auto& end = doc.at("end");
    const auto& sum = end.at("sum");
    double seconds = sum.at("seconds").to_number<double>();
    double bytes = sum.at("bytes").to_number<double>();
    double lost = sum.at("lost_percent").to_number<double>();
    const auto& cpu = end.at("cpu_utilization_percent");
    double cpu_pct =
        cpu.at("host_total").to_number<double>() + cpu.at("remote_total").to_number<double>();
    // Takes the lost share off, to match the delivered bytes counted for UdpSocket: 5,000 MB with
    // 20 percent lost leaves 4,000 MB.
    double mb = bytes * (1 - lost / 100) / 1e6;
    // The percentages are relative to one core, and client and server are added since our figure
    // also covers both ends. 150 percent over 2 s is 3,000 ms of CPU; over 4,000 MB that makes
    // 0.75 ms per MB.
    return UdpFigures{mb / seconds, mb > 0 ? cpu_pct / 100 * seconds * 1000 / mb : 0};
  } catch (...) {
    return std::nullopt;
  }
}

// There is no close call: tx goes away with the coroutine, and the consumer's loop counts on that
// to see the end of the items.
Task<void> ours_producer(webrtc::primitives::Sender<long> tx) {
  for (long i = 0; i < kItems; ++i) co_await tx.send(i);
}

Task<void> ours_consumer(webrtc::primitives::BoundedQueue<long> rx,
                         std::shared_ptr<std::promise<long>> done) {
  long sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  // Fulfilling the promise is what stops the clock in ours_channel; the sum itself is not checked
  // there.
  done->set_value(sum);
}

double ours_channel() {
  asio::io_context io(2);
  auto [tx, rx] = webrtc::primitives::channel<long>(webrtc::primitives::kChannelCapacity);
  auto done = std::make_shared<std::promise<long>>();
  auto f = done->get_future();
  // The clock covers spawning the coroutines and starting the threads, small beside two million
  // items; asio_channel times the same span, so the ratio stays fair.
  auto t0 = SteadyClock::now();
  webrtc::spawn_task(io.get_executor(), ours_consumer(std::move(rx), done), "consumer");
  webrtc::spawn_task(io.get_executor(), ours_producer(std::move(tx)), "producer");
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  f.get();
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  // No work guard here: run() returns once both coroutines are done, so the joins need no stop().
  a.join();
  b.join();
  return static_cast<double>(kItems) / secs;
}

using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, long)>;

Task<void> asio_producer(std::shared_ptr<AsioChannel> ch) {
  for (long i = 0; i < kItems; ++i)
    co_await ch->async_send(boost::system::error_code{}, i, tq::base::use_tuple);
  // Items still buffered are delivered first; only then does the receive report an error, which
  // ends the consumer's loop.
  ch->close();
}

Task<void> asio_consumer(std::shared_ptr<AsioChannel> ch,
                         std::shared_ptr<std::promise<long>> done) {
  long sum = 0;
  while (true) {
    auto [ec, v] = co_await ch->async_receive(tq::base::use_tuple);
    if (ec) break;
    sum += v;
  }
  done->set_value(sum);
}

double asio_channel() {
  asio::io_context io(2);
  auto ch = std::make_shared<AsioChannel>(io, webrtc::primitives::kChannelCapacity);
  auto done = std::make_shared<std::promise<long>>();
  auto f = done->get_future();
  auto t0 = SteadyClock::now();
  // Each coroutine has its own strand, so the two can run in parallel on the two threads while
  // neither is resumed by both at once.
  asio::co_spawn(asio::make_strand(io), asio_consumer(ch, done), asio::detached);
  asio::co_spawn(asio::make_strand(io), asio_producer(ch), asio::detached);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  f.get();
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  a.join();
  b.join();
  return static_cast<double>(kItems) / secs;
}

// Takes a copy, so the caller's order is kept. An even count gives the upper of the two middle
// values, which can happen when an iperf3 round is missing; an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// For figures where higher is better. 1,500 against 250 is a ratio of 6.00 and passes a target of
// 5. Without an anchor the ratio is 0, which fails a positive target.
void goal(const char* name, double ours, double anchor, const char* unit, double target) {
  double ratio = anchor > 0 ? ours / anchor : 0;
  fmt::print("goal {}: ours {:.1f} {}, anchor {:.1f} {}, ratio {:.2f} (target >= {}) {}\n", name,
             ours, unit, anchor, unit, ratio, target, ratio >= target ? "PASS" : "FAIL");
}

}  // namespace

int main() {
  std::vector<double> gso_mb, gso_cpu, one_mb, one_cpu, ip_mb, ip_cpu, ours_items, asio_items;
  // The contenders take turns within a round, so a slow change in the machine's load touches them
  // all and not just one.
  for (int round = 0; round < kRounds; ++round) {
    auto g = ours_udp(kSegmentsPerCall);
    gso_mb.push_back(g.mb_per_s);
    gso_cpu.push_back(g.cpu_ms_per_mb);
    auto o = ours_udp(1);
    one_mb.push_back(o.mb_per_s);
    one_cpu.push_back(o.cpu_ms_per_mb);
    if (auto i = iperf3_udp()) {
      ip_mb.push_back(i->mb_per_s);
      ip_cpu.push_back(i->cpu_ms_per_mb);
    }
    ours_items.push_back(ours_channel());
    asio_items.push_back(asio_channel());
  }
  fmt::print("runtime on loopback, medians of {} alternating rounds\n", kRounds);
  fmt::print("{:<40}{:>14}{:>16}\n", "UDP, 1,200-byte datagrams", "delivered MB/s",
             "CPU ms per MB");
  fmt::print("{:<40}{:>14.1f}{:>16.2f}\n", "UdpSocket, 48 segments a call", median(gso_mb),
             median(gso_cpu));
  fmt::print("{:<40}{:>14.1f}{:>16.2f}\n", "UdpSocket, one datagram a call", median(one_mb),
             median(one_cpu));
  if (ip_mb.empty()) {
    fmt::print("{:<40}{:>14}{:>16}\n", "iperf3 -u -b 0 -l 1200", "n/a", "n/a");
  } else {
    fmt::print("{:<40}{:>14.1f}{:>16.2f}\n", "iperf3 -u -b 0 -l 1200", median(ip_mb),
               median(ip_cpu));
  }
  fmt::print("{:<40}{:>14}\n", "channel hand-off, capacity 256", "items/s");
  fmt::print("{:<40}{:>14.0f}\n", "primitives channel", median(ours_items));
  fmt::print("{:<40}{:>14.0f}\n", "asio concurrent_channel", median(asio_items));
  goal("udp_loopback", median(gso_mb), median(ip_mb), "MB/s", 5.0);
  goal("channel_handoff", median(ours_items), median(asio_items), "items/s", 1.5);
  return 0;
}
