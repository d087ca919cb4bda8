// The embedded signaling server beside a minimal Node relay (npm ws), driven by the same
// load generator in the same run: relayed 1 KiB messages per second over 100 pairs, round
// trip at a moderate rate, and memory per idle connection with 5,000 idle connections.
//
// `bench_signal --serve` is the server side of our own run: the embedded server on a free
// loopback port in a process of its own, so that its memory is measured alone.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/signal/server.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/async.hpp"
#include "tq-base/log.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPairs = 100;
// With 100 pairs this keeps about 1,600 messages on their way, so the server and not the round
// trip sets the rate.
constexpr int kWindow = 16;              // messages in flight per pair, throughput phase
constexpr auto kLatencyInterval = 50ms;  // per pair: 20 messages a second, 2,000 in all
constexpr int kIdleConnections = 5000;
constexpr auto kWarmup = 500ms;
constexpr auto kMeasure = 2s;

using Ws = websocket::stream<beast::tcp_stream>;

// Failures at any step arrive as exceptions from co_await, and reach whoever waits on the
// coroutine.
asio::awaitable<std::shared_ptr<Ws>> open_ws(uint16_t port) {
  // The generator's loops are single-threaded: no strand needed.
  auto ws = std::make_shared<Ws>(co_await asio::this_coro::executor);
  co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  // Without this, Nagle's algorithm could hold back small writes and add waiting time to the
  // measured round trips.
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  // Sends each message as a single frame, so the server does not have to put fragments together.
  ws->auto_fragment(false);
  co_await ws->async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
  co_return ws;
}

// One async_read completes with one whole message, so a fresh buffer for each call loses nothing.
// A closed socket makes it throw, which is how the echo and reader loops end.
asio::awaitable<std::string> read_text(Ws& ws) {
  beast::flat_buffer b;
  co_await ws.async_read(b, asio::use_awaitable);
  co_return beast::buffers_to_string(b.data());
}

// The text is only referenced, so it must live until the write completes; awaiting the call
// directly keeps even a temporary alive. A stream allows one write at a time, which holds because
// one coroutine writes to each socket.
asio::awaitable<void> write_text(Ws& ws, const std::string& text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}

// The value of a string member, from a compact JSON text (enough for the frames here).
std::string member(const std::string& json, const std::string& key) {
  // Looks for the key with its quotes, colon and the opening quote of the value. For sdp that is 7
  // characters, hence size + 4 below to reach the value. The value ends at the next quote, so
  // escaped quotes are not understood; a missing key gives an empty string.
  auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// Both sockets live on the same loop, since make_pair opens them from one coroutine. viewer_id is
// assigned by the server, while host_id is chosen here.
struct Pair {
  std::shared_ptr<Ws> host, viewer;
  std::string host_id, viewer_id;
};

// The reads between the writes keep the order: the host must be registered before a viewer can ask
// for it, and must have learnt the viewer's id before it can accept.
asio::awaitable<std::shared_ptr<Pair>> make_pair(uint16_t port, int index) {
  auto p = std::make_shared<Pair>();
  // Ids run from 500000000 to 500000099, one per pair. The latency phase uses the same ids again
  // on the same server, after finish() has closed the first set.
  p->host_id = std::to_string(500000000 + index);
  p->host = co_await open_ws(port);
  co_await write_text(*p->host,
                      R"({"type":"RegisterHost","payload":{"device_id":")" + p->host_id + R"("}})");
  co_await read_text(*p->host);
  p->viewer = co_await open_ws(port);
  co_await write_text(*p->viewer, R"({"type":"ConnectToHost","payload":{"target_id":")" +
                                      p->host_id + R"(","auth_kind":"pin"}})");
  p->viewer_id = member(co_await read_text(*p->host), "viewer_id");
  co_await write_text(*p->host, R"({"type":"ConnectionResponse","payload":{"viewer_id":")" +
                                    p->viewer_id + R"(","accepted":true}})");
  // Takes the answer to the connection request off the stream, so the measuring coroutines start
  // with relayed messages only.
  co_await read_text(*p->viewer);
  co_return p;
}

// Shared by coroutines on four loop threads and the main thread, hence the atomics, and the mutex
// around the vector.
struct Stats {
  std::atomic<bool> stop{false};
  std::atomic<bool> counting{false};
  std::atomic<uint64_t> relayed{0};
  std::mutex mutex;
  std::vector<double> rtt_ms;
};

// The host answers every Answer with an Offer carrying the same SDP back to its viewer.
asio::awaitable<void> host_echo(std::shared_ptr<Pair> p, std::shared_ptr<Stats> s) {
  try {
    while (!s->stop) {
      std::string in = co_await read_text(*p->host);
      std::string sdp = member(in, "sdp");
      // Counts the message on its way to the host; viewer_window counts the way back. One echo is
      // thus two relayed messages.
      if (s->counting) s->relayed.fetch_add(1);
      co_await write_text(*p->host, R"({"type":"Offer","payload":{"target_id":")" + p->viewer_id +
                                        R"(","sdp":")" + sdp + R"("}})");
    }
  } catch (const std::exception&) {
  }
}

// Pads the stamp to an sdp of exactly 1,024 bytes: "w" is followed by 1,023 x. The stamp must not
// be longer than that, or the unsigned subtraction wraps around.
std::string answer_frame(const std::string& target, const std::string& stamp) {
  std::string sdp = stamp + std::string(1024 - stamp.size(), 'x');
  return R"({"type":"Answer","payload":{"target_id":")" + target + R"(","sdp":")" + sdp + R"("}})";
}

// Keeps kWindow messages in flight: each echo sends the next.
asio::awaitable<void> viewer_window(std::shared_ptr<Pair> p, std::shared_ptr<Stats> s) {
  try {
    // Fills the window before the first read. After that one write follows each read, so the
    // number in flight stays at kWindow.
    for (int i = 0; i < kWindow; ++i)
      co_await write_text(*p->viewer, answer_frame(p->host_id, "w"));
    while (!s->stop) {
      co_await read_text(*p->viewer);
      if (s->counting) s->relayed.fetch_add(1);
      co_await write_text(*p->viewer, answer_frame(p->host_id, "w"));
    }
  } catch (const std::exception&) {
  }
}

// Steady clock, so its zero point means nothing and only differences count. That is enough here,
// since stamps are written and read back in this process.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

asio::awaitable<void> viewer_timed_sender(std::shared_ptr<Pair> p, std::shared_ptr<Stats> s) {
  try {
    asio::steady_timer t(p->viewer->get_executor());
    // The schedule is absolute: next moves on by 50 ms whatever a write took, so a slow write does
    // not lower the rate. A sender that falls behind sends without waiting until it has caught up.
    auto next = Clock::now();
    while (!s->stop) {
      co_await write_text(*p->viewer, answer_frame(p->host_id, std::to_string(now_ns()) + "-"));
      next += kLatencyInterval;
      t.expires_at(next);
      co_await t.async_wait(asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> viewer_rtt_reader(std::shared_ptr<Pair> p, std::shared_ptr<Stats> s) {
  try {
    while (!s->stop) {
      std::string in = co_await read_text(*p->viewer);
      std::string sdp = member(in, "sdp");
      // The stamp is the digits before the dash; the x padding follows it. The difference covers
      // two relays, viewer to host and back: 2,500,000 ns is 2.5 ms.
      int64_t sent = std::stoll(sdp.substr(0, sdp.find('-')));
      double ms = static_cast<double>(now_ns() - sent) / 1e6;
      // A sample belongs to the window in which its echo arrives, even if it was sent during the
      // warm-up.
      if (s->counting) {
        std::lock_guard lock(s->mutex);
        s->rtt_ms.push_back(ms);
      }
    }
  } catch (const std::exception&) {
  }
}

// A stream may only be touched from its own loop, so the close is posted there. The lambda holds
// its own reference, which keeps the socket alive after the clear() below. Closing under a pending
// read makes that read fail, and so wakes a coroutine which would not see the stop flag.
void close_all(std::vector<std::shared_ptr<Ws>>& sockets) {
  for (auto& ws : sockets) {
    asio::post(ws->get_executor(), [ws] {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    });
  }
  sockets.clear();
}

struct Result {
  double messages_per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  double kib_per_connection = 0;
};

// Resident memory from a line such as "VmRSS:   12345 kB": the label is cut off, and stol skips
// the blanks and stops before the unit. Gives 0 if the process has no such line or is gone.
long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Drives the load from four single-threaded loops. Coroutines on the same loop never run at the
// same time, so sockets need no locking, and the main thread only starts work, sleeps and reads
// results.
class Generator {
 public:
  // One loop per thread, as the server runs.
  Generator() {
    for (int i = 0; i < 4; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      // Keeps run() from returning while the loop has no connections yet, or none between two
      // phases.
      work_.push_back(asio::make_work_guard(*loops_.back()));
    }
    for (auto& l : loops_) threads_.emplace_back([loop = l.get()] { loop->run(); });
  }
  // stop() is needed as idle or waiting coroutines may remain. The threads are joined before the
  // members go, so no loop is destroyed while it still runs.
  ~Generator() {
    work_.clear();
    for (auto& l : loops_) l->stop();
    for (auto& t : threads_) t.join();
  }
  // Round robin: 100 pairs make 25 per loop. Only the main thread calls this, so the counter needs
  // no atomic.
  asio::io_context& next() { return *loops_[next_++ % loops_.size()]; }

  // Starts all the handshakes at once and then waits for them in order; get() passes on the
  // exception of one that failed.
  std::vector<std::shared_ptr<Pair>> pairs(uint16_t port) {
    std::vector<std::future<std::shared_ptr<Pair>>> f;
    for (int i = 0; i < kPairs; ++i)
      f.push_back(asio::co_spawn(next(), make_pair(port, i), asio::use_future));
    std::vector<std::shared_ptr<Pair>> out;
    for (auto& x : f) out.push_back(x.get());
    return out;
  }

  double throughput(uint16_t port) {
    auto ps = pairs(port);
    auto s = std::make_shared<Stats>();
    for (auto& p : ps) {
      tq::base::spawn(p->host->get_executor(), host_echo(p, s), "bench host echo");
      tq::base::spawn(p->viewer->get_executor(), viewer_window(p, s), "bench viewer window");
    }
    std::this_thread::sleep_for(kWarmup);
    s->counting = true;
    auto start = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    s->counting = false;
    // Divides by the time that really passed, since a sleep can last longer than asked: 400,000
    // messages in 2.0 s are 200,000 a second.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    finish(ps, s);
    return static_cast<double>(s->relayed.load()) / seconds;
  }

  std::pair<double, double> latency(uint16_t port) {
    auto ps = pairs(port);
    auto s = std::make_shared<Stats>();
    for (auto& p : ps) {
      tq::base::spawn(p->host->get_executor(), host_echo(p, s), "bench host echo");
      // Sending and reading are separate coroutines so that a late echo does not delay the next
      // send. Both run on the viewer's loop, and a stream allows one read and one write side by
      // side.
      tq::base::spawn(p->viewer->get_executor(), viewer_timed_sender(p, s), "bench viewer sender");
      tq::base::spawn(p->viewer->get_executor(), viewer_rtt_reader(p, s), "bench viewer reader");
    }
    std::this_thread::sleep_for(kWarmup);
    s->counting = true;
    std::this_thread::sleep_for(kMeasure);
    s->counting = false;
    finish(ps, s);
    std::lock_guard lock(s->mutex);
    auto& v = s->rtt_ms;
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    // Picks by position in the sorted samples. The 2 s window at 2,000 messages a second gives
    // about 4,000 of them, so p50 is at index 2,000 and p99 at index 3,960.
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
  }

  // Compares the server's resident memory before and after opening connections that finish the
  // handshake and then stay silent. Growth from 20,000 to 70,000 KiB would be 10 KiB per
  // connection.
  double idle_memory(uint16_t port, int pid) {
    std::this_thread::sleep_for(300ms);
    long before = rss_kib(pid);
    std::vector<std::future<std::shared_ptr<Ws>>> f;
    for (int i = 0; i < kIdleConnections; ++i)
      f.push_back(asio::co_spawn(next(), open_ws(port), asio::use_future));
    std::vector<std::shared_ptr<Ws>> idle;
    for (auto& x : f) idle.push_back(x.get());
    std::this_thread::sleep_for(1s);
    long after = rss_kib(pid);
    close_all(idle);
    return static_cast<double>(after - before) / kIdleConnections;
  }

 private:
  void finish(std::vector<std::shared_ptr<Pair>>& ps, const std::shared_ptr<Stats>& s) {
    // Set before the sockets close, so a loop that is just finishing a message leaves at its next
    // check.
    s->stop = true;
    std::vector<std::shared_ptr<Ws>> sockets;
    for (auto& p : ps) {
      sockets.push_back(p->host);
      sockets.push_back(p->viewer);
    }
    close_all(sockets);
    ps.clear();
    std::this_thread::sleep_for(200ms);  // lets both ends notice the closes
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

// Runs the three phases one after the other against a single server process. The generator is
// declared after the server, so its loops stop before the server object is destroyed, also when a
// phase throws.
Result measure(const std::vector<std::string>& server_argv) {
  tq::test::SubprocessOptions o;
  o.capture_stdout = true;
  tq::test::Subprocess server(server_argv, o);
  uint16_t port = 0;

  // Lines before the port are skipped, so a server may print other things first. "PORT 40123"
  // gives 40123; port stays 0 if no such line comes.
  while (auto line = server.read_line(20s)) {
    if (line->rfind("PORT ", 0) == 0) {
      port = static_cast<uint16_t>(std::stoi(line->substr(5)));
      break;
    }
  }
  if (!port) throw std::runtime_error("server did not start: " + server_argv[0]);

  Generator g;
  Result r;
  std::fprintf(stderr, "%s: throughput\n", server_argv.back().c_str());
  r.messages_per_second = g.throughput(port);
  std::fprintf(stderr, "%s: round trip\n", server_argv.back().c_str());
  std::tie(r.p50_ms, r.p99_ms) = g.latency(port);
  std::fprintf(stderr, "%s: idle connections\n", server_argv.back().c_str());
  r.kib_per_connection = g.idle_memory(port, server.pid());
  return r;
}

int serve() {
  // Nobody reads this process's output after the port line: a full pipe must not stall it.
  tq::base::set_log_filter("off");
  // Port 0 lets the kernel choose, and the callback reports the choice to measure() in the parent
  // process. The call holds this process for as long as the server runs; coming back is treated as
  // a failure.
  auto r =
      tq::signal::run_embedded_signaling(asio::ip::make_address("127.0.0.1"), 0, [](uint16_t port) {
        std::printf("PORT %u\n", port);
        // Standard output is a pipe here and so fully buffered; unflushed, the port line would
        // stay in this process while the parent waits for it.
        std::fflush(stdout);
      });
  std::fprintf(stderr, "%s\n", r.error().display().c_str());
  return 1;
}

// op is both printed and used for the test; text other than >= or <= is taken as <. With <, 0.4 ms
// against 0.8 ms is a ratio of 0.5 and passes a target of 1.
void goal(const char* name, double ours, double anchor, const char* unit, const char* op,
          double target) {
  double ratio = anchor > 0 ? ours / anchor : 0;
  bool pass = std::string(op) == ">="   ? ratio >= target
              : std::string(op) == "<=" ? ratio <= target
                                        : ratio < target;
  std::printf("goal %s: ours %.3f %s, anchor %.3f %s, ratio %.3f (target %s %g) %s\n", name, ours,
              unit, anchor, unit, ratio, op, target, pass ? "PASS" : "FAIL");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to the hard one, which needs no privileges. 5,000 connections would not
  // fit in the common default of 1,024 open files, and the server processes started below inherit
  // the new limit.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  try {
    // Alternate the two servers; each figure is the better of two runs.
    Result ours[2], anchor[2];
    for (int round = 0; round < 2; ++round) {
      // Starts this same binary again in its server role, so its memory does not include the load
      // generator.
      ours[round] = measure({"/proc/self/exe", "--serve"});
      anchor[round] = measure({"node", std::string(TQ_BENCH_DIR) + "/node_relay.js"});
    }
    // Picks the better value for each figure separately, highest for the rate and lowest for the
    // others, so the result can mix both rounds.
    auto best = [](Result* r) {
      Result b = r[0];
      b.messages_per_second = std::max(r[0].messages_per_second, r[1].messages_per_second);
      b.p50_ms = std::min(r[0].p50_ms, r[1].p50_ms);
      b.p99_ms = std::min(r[0].p99_ms, r[1].p99_ms);
      b.kib_per_connection = std::min(r[0].kib_per_connection, r[1].kib_per_connection);
      return b;
    };
    Result o = best(ours), a = best(anchor);
    std::printf("%-34s %14s %14s\n", "signaling relay", "embedded", "node ws relay");
    std::printf("%-34s %14.0f %14.0f\n", "relayed 1 KiB messages/s (100 pairs)",
                o.messages_per_second, a.messages_per_second);
    std::printf("%-34s %14.3f %14.3f\n", "round trip p50 ms (2,000 msg/s)", o.p50_ms, a.p50_ms);
    std::printf("%-34s %14.3f %14.3f\n", "round trip p99 ms (2,000 msg/s)", o.p99_ms, a.p99_ms);
    std::printf("%-34s %14.2f %14.2f\n", "KiB per idle connection (5,000)", o.kib_per_connection,
                a.kib_per_connection);
    // The ratios are ours over the anchor: at least three times the relay rate, a lower p99, and
    // at most half the memory per connection.
    goal("relay_throughput", o.messages_per_second, a.messages_per_second, "msg/s", ">=", 3);
    goal("round_trip_p99", o.p99_ms, a.p99_ms, "ms", "<", 1);
    goal("idle_connection_memory", o.kib_per_connection, a.kib_per_connection, "KiB", "<=", 0.5);
  } catch (const std::exception& e) {
    std::printf("benchmark failed: %s\n", e.what());
  }
  return 0;
}
