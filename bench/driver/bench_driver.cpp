// Data-channel throughput through the peer-connection layer and its driver: two of our
// connections (with and without segmentation offloads), ours to a headless Chromium and back,
// and two Chromium processes as the anchor, in alternating rounds. 64 MiB in 16 KiB messages,
// the buffered amount under 4 MiB. Against each browser, 64 MiB then also cross both ways at
// once with their SHA-256 digests compared. bench/driver.sh runs it in a network namespace of
// its own, so that the namespace's UDP counters count only the datagrams of the path being
// measured.

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/peer/peer_harness.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/base64.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/peer_connection_driver.hpp"
#include "webrtc/peer_connection/tests/driver_pair_util.hpp"

namespace {

using namespace std::chrono_literals;
using namespace webrtc;
using SteadyClock = std::chrono::steady_clock;
using Recorder = webrtc::testing::Recorder;

constexpr size_t kMessage = 16384;
// 67108864 bytes, exactly 4096 messages. The senders step in whole messages, so this has to stay a
// multiple of kMessage.
constexpr size_t kTotal = size_t{64} << 20;
constexpr uint64_t kBufferLimit = 4u << 20;
constexpr int kRounds = 3;
const std::string kSource = TQ_BENCH_SOURCE_DIR;

// Failures inside the tasks travel as exceptions: they leave the coroutine, come out of
// Threads::run on the main thread and are caught there for each measurement.
void fail_with(const std::string& what) { throw std::runtime_error(what); }

// The drivers run on two threads for the whole bench; the main thread talks to the browsers.
class Threads {
 public:
  // The work guard keeps io_.run() from returning while no task is queued, as between two
  // measurements. The context is declared before the guard and the threads because both use it.
  Threads() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The guard is released and the context stopped before the joins; with the order reversed the
  // joins would wait for threads that still have work to expect.
  ~Threads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Runs a task on the two threads and blocks the caller until its result is there, so it must not
  // be called from one of those threads. The strand keeps the steps of the task from overlapping
  // although two threads serve the context. get() rethrows what the task threw.
  template <class T>
  T run(Task<T> task) {
    auto f = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task),
                                   boost::asio::use_future);
    if (f.wait_for(300s) != std::future_status::ready) fail_with("a step took over 300 s");
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of every process below `root` (the browsers a node script started).
double tree_cpu_seconds(int root) {
  std::map<int, int> parent;
  std::map<int, double> cpu;
  DIR* d = ::opendir("/proc");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    // Process directories have numeric names; the other entries of /proc are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may itself hold spaces or a ")", so the fields are counted
    // from the last one.
    const auto close = all.rfind(')');
    // The text is empty when the process has gone since the directory was read.
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    int ppid = 0;
    double t = 0;
    // Counting starts at 3 because the pid and the name lie before the cut. Field 4 is the parent,
    // and 14 and 15 are user and system time in clock ticks.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 4) ppid = std::stoi(field);
      if (i == 14 || i == 15) t += std::stod(field);
    }
    const int pid = std::atoi(e->d_name);
    parent[pid] = ppid;
    // Ticks to seconds: 250 ticks at 100 per second are 2.5 s.
    cpu[pid] = t / double(::sysconf(_SC_CLK_TCK));
  }
  if (d) ::closedir(d);
  double sum = 0;
  for (const auto& [pid, t] : cpu) {
    // Climbs from the parent upwards until root is met or the chain ends at pid 1 or at a parent
    // that was not read. The break adds each process once.
    for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p != root) continue;
      sum += t;
      break;
    }
  }
  return sum;
}

// Datagrams sent in this network namespace. With segmentation offload the kernel counts one
// for each send of a run, so this is the number of UDP send calls of every process here.
uint64_t udp_sends() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  for (std::string line; std::getline(in, line);) {
    // The file has two lines with this prefix, the column names first and the values second. The
    // space after the colon belongs to the prefix, and "UdpLite:" does not match it.
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty())
      names = line;
    else
      values = line;
  }
  std::istringstream n(names), v(values);
  // Names and values are read in step, and the leading "Udp:" of the two lines pairs with itself.
  // Without the column the result is 0.
  for (std::string name, value; n >> name && v >> value;)
    if (name == "OutDatagrams") return std::stoull(value);
  return 0;
}

struct Sample {
  double rate = 0;         // MB/s
  double cpu_per_mb = 0;   // ms of both ends per MB
  double ours_per_mb = 0;  // ms of this process per MB
  double sends_per_mb = 0;
  double seconds = 0;
};

// Measures what happens between its making and `finish`.
class Meter {
 public:
  // browsers is the pid of the node script whose descendants are to be charged, or 0 when both
  // ends live in this process. The constructor takes the starting values, so the object has to be
  // made right before the transfer.
  explicit Meter(int browsers = 0)
      : browsers_(browsers),
        start_(SteadyClock::now()),
        ours_(process_cpu_seconds()),
        theirs_(browsers ? tree_cpu_seconds(browsers) : 0),
        sends_(udp_sends()) {}
  Sample finish(size_t bytes) const {
    const double mb = double(bytes) / 1e6;
    // The elapsed time is taken first, so that the walk through /proc and the reading of the
    // counters below do not lengthen it.
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start_).count();
    Sample s;
    s.seconds = seconds;
    s.rate = mb / seconds;
    // Seconds of CPU become milliseconds per MB: 0.2 s spent on 67.1 MB are about 2.98 ms/MB.
    s.ours_per_mb = (process_cpu_seconds() - ours_) * 1e3 / mb;
    // What the browsers used before the meter was made, such as their start-up, is taken off here.
    const double theirs = browsers_ ? tree_cpu_seconds(browsers_) - theirs_ : 0;
    s.cpu_per_mb = s.ours_per_mb + theirs * 1e3 / mb;
    s.sends_per_mb = double(udp_sends() - sends_) / mb;
    return s;
  }

 private:
  int browsers_;
  SteadyClock::time_point start_;
  double ours_, theirs_;
  uint64_t sends_;
};

Task<std::shared_ptr<PeerConnection>> build_ours(std::shared_ptr<Runtime> rt,
                                                 std::shared_ptr<Recorder> handler, bool offloads) {
  PeerConnectionBuilder b;
  // Port 0 lets the system choose a free one, so two connections on loopback do not collide.
  b.with_runtime(rt).with_event_handler(handler).with_udp_addrs({"127.0.0.1:0"});
  DriverSettings driver;
  // With offloads on, the settings stay as they are by default; otherwise a factory is put in that
  // builds the same driver with the option set.
  if (!offloads) {
    driver.factory = [](DriverContext context) {
      DriverOptions options;
      options.disable_offloads = true;
      return make_peer_connection_driver(std::move(context), std::move(options));
    };
  }
  b.with_driver_settings(driver);
  // The send loops keep no count of queued bytes, so this limit is what bounds the buffered
  // amount.
  b.with_data_channel_send_limit(kBufferLimit);
  auto pc = co_await b.build();
  if (!pc) fail_with(pc.error().message);
  co_return *pc;
}

// Drops events of other kinds, and gives an empty result once the channel yields no more events.
Task<std::optional<DataChannelEvent>> next_message(std::shared_ptr<DataChannel> dc) {
  for (;;) {
    auto e = co_await dc->poll_event();
    if (!e || e->kind == DataChannelEvent::Kind::Message) co_return e;
  }
}

// Consumes events up to the opening, so it has to run before next_message, which would swallow the
// open event.
Task<void> wait_open(std::shared_ptr<DataChannel> dc) {
  for (;;) {
    auto e = co_await dc->poll_event();
    if (!e) fail_with("a channel closed before it opened");
    if (e->kind == DataChannelEvent::Kind::Open) co_return;
  }
}

// Each message is a new vector because send takes it over. A refused send ends the task without a
// word; the receiving side notices when the channel ends. With then_end a closing "end" asks the
// browser for its count.
Task<void> send_bulk(std::shared_ptr<DataChannel> dc, size_t total, bool then_end) {
  for (size_t at = 0; at < total; at += kMessage) {
    std::vector<uint8_t> m(kMessage, 0x5a);
    if (!co_await dc->send(std::move(m))) co_return;
  }
  if (then_end) (void)co_await dc->send_text("end");
}

Task<Sample> ours_to_ours(std::shared_ptr<Runtime> rt, bool offloads) {
  auto ha = std::make_shared<Recorder>();
  auto hb = std::make_shared<Recorder>();
  // Both connections share the runtime and the two threads, so for this path the CPU of the
  // process is the CPU of both ends.
  auto a = co_await build_ours(rt, ha, offloads);
  auto b = co_await build_ours(rt, hb, offloads);
  auto dca = co_await a->create_data_channel("bench", std::nullopt);
  if (!dca) fail_with("create_data_channel");
  auto offer = co_await a->create_offer(std::nullopt);
  (void)co_await a->set_local_description(*offer);
  const auto remote_offer = rtc::RTCSessionDescription::offer(offer->sdp);
  (void)co_await b->set_remote_description(remote_offer);
  auto answer = co_await b->create_answer(std::nullopt);
  (void)co_await b->set_local_description(*answer);
  const auto remote_answer = rtc::RTCSessionDescription::answer(answer->sdp);
  (void)co_await a->set_remote_description(remote_answer);
  // The two forwarders, one for each direction, run beside this coroutine, which goes on to wait
  // for the channel they help to bring up.
  auto to_b = webrtc::testing::forward_all(ha, b);
  auto to_a = webrtc::testing::forward_all(hb, a);
  (void)co_await rt->spawn_ambient(std::move(to_b));
  (void)co_await rt->spawn_ambient(std::move(to_a));
  // b does not create the channel itself; it arrives through b's event handler.
  auto dcb = co_await hb->channels.recv();
  if (!dcb) fail_with("no remote channel");
  co_await wait_open(*dca);

  // Made after the channel has opened, so the handshake is outside the sample.
  Meter meter;
  // The sender runs as a task of its own, because this coroutine must keep reading: with nobody
  // taking messages a sender held by the limit might not get on.
  auto sending = send_bulk(*dca, kTotal, false);
  (void)co_await rt->spawn_ambient(std::move(sending));
  size_t got = 0;
  while (got < kTotal) {
    auto m = co_await next_message(*dcb);
    if (!m) fail_with("the channel ended during the transfer");
    got += m->message.data.size();
  }
  auto sample = meter.finish(kTotal);
  (void)co_await a->close();
  (void)co_await b->close();
  co_return sample;
}

// Ours against one headless Chromium (tests/e2e/peer/chromium/peer.mjs answering): its
// "count" channel counts what we send; its "source" channel sends what "go <n>" asks for.
// Its "sink" channel answers "end" with the digest and size of what it took.
struct Browser {
  // The three channels share one connection and are reused by the successive runs, so each run has
  // to leave them with no unread messages.
  std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> count, source, sink;
};

// Returns the command line for the peer script. b is a plain pointer, so the caller keeps the
// Browser alive until the task is over; run_against_chromium does so by blocking in Threads::run.
Task<std::string> offer_to_browser(std::shared_ptr<Runtime> rt, Browser* b) {
  b->pc = co_await build_ours(rt, b->handler, true);
  auto count = co_await b->pc->create_data_channel("count", std::nullopt);
  auto source = co_await b->pc->create_data_channel("source", std::nullopt);
  auto sink = co_await b->pc->create_data_channel("sink", std::nullopt);
  if (!count || !source || !sink) fail_with("create_data_channel");
  b->count = *count;
  b->source = *source;
  b->sink = *sink;
  auto offer = co_await b->pc->create_offer(std::nullopt);
  (void)co_await b->pc->set_local_description(*offer);
  (void)co_await webrtc::testing::forward(b->handler, nullptr);
  // The description is read back here and sent in place of the offer made above, after the
  // forwarding step has finished.
  auto local = co_await b->pc->local_description();
  if (!local) fail_with("no local description");
  co_return "desc offer " + tq::base::base64_encode(local->sdp) + "\n";
}

// sdp is taken by value so that it lives in the coroutine's frame across the suspensions. The task
// ends when all three channels are open, which later steps rely on.
Task<bool> apply_browser_answer(Browser* b, std::string sdp) {
  auto set = co_await b->pc->set_remote_description(rtc::RTCSessionDescription::answer(sdp));
  if (!set) fail_with(set.error().message);
  co_await wait_open(b->count);
  co_await wait_open(b->source);
  co_await wait_open(b->sink);
  co_return true;
}

Task<Sample> ours_to_browser(std::shared_ptr<Runtime> rt, Browser* b, int browser) {
  Meter meter(browser);
  auto sending = send_bulk(b->count, kTotal, true);
  (void)co_await rt->spawn_ambient(std::move(sending));
  // The clock runs until the browser has answered "end", so the sample covers arrival at the far
  // side and not just sending.
  auto reply = co_await next_message(b->count);
  if (!reply || !reply->message.is_string) fail_with("no count from Chromium");
  const std::string text(reply->message.data.begin(), reply->message.data.end());
  // The reply must name the exact amount, "count 67108864"; a different number fails the run and
  // leaves no sample.
  if (text != fmt::format("count {}", kTotal)) fail_with("Chromium counted " + text);
  co_return meter.finish(kTotal);
}

// The time starts with the request, so the trip of the "go" message is part of the sample.
Task<Sample> browser_to_ours(Browser* b, int browser) {
  Meter meter(browser);
  (void)co_await b->source->send_text(fmt::format("go {}", kTotal));
  size_t got = 0;
  while (got < kTotal) {
    auto m = co_await next_message(b->source);
    if (!m) fail_with("the source channel ended");
    // Text on this channel is the browser's digest and does not count as payload.
    if (!m->message.is_string) got += m->message.data.size();
  }
  auto sample = meter.finish(kTotal);
  // The browser's digest follows its bytes. Left unread it would be taken for the next run's,
  // and that run's bytes would then fill the channel with nobody reading.
  for (;;) {
    auto m = co_await next_message(b->source);
    if (!m || m->message.is_string) break;
  }
  co_return sample;
}

// The messages of the both-ways run: the browser's pattern, each numbered in its first byte,
// so that a lost, doubled or reordered message changes the digest.
std::vector<uint8_t> numbered_message(size_t index) {
  auto m = e2e::pattern(kMessage);
  // Only the low 8 bits of the index fit, so the numbers run from 0 to 255 and start again at
  // message 256.
  m[0] = static_cast<uint8_t>(index);
  return m;
}

// Builds the same byte sequence that send_numbered sends and hashes it in one piece. main does
// this once, ahead of the measurements, so it costs no measured time.
std::string digest_of_numbered(size_t total) {
  std::vector<uint8_t> all;
  all.reserve(total);
  for (size_t i = 0; i < total / kMessage; ++i) {
    auto m = numbered_message(i);
    all.insert(all.end(), m.begin(), m.end());
  }
  return e2e::sha256_hex(all);
}

// "end" follows the last message and makes the browser report its digest and size on the same
// channel.
Task<void> send_numbered(std::shared_ptr<DataChannel> dc, size_t total) {
  for (size_t i = 0; i < total / kMessage; ++i)
    if (!co_await dc->send(numbered_message(i))) co_return;
  (void)co_await dc->send_text("end");
}

// What came back on "sink" ("sha <hex> <bytes>") and what arrived on "source" with the
// browser's own digest ("sha <hex>").
struct BothWays {
  std::string sink_reply, source_digest;
  std::vector<uint8_t> received;
};

// Signals done when the channel ends as well as when the reply arrives, so that the waiting side
// wakes up in both cases. After an early end sink_reply stays empty and fails the comparison that
// follows.
Task<void> read_sink_reply(std::shared_ptr<DataChannel> sink, std::shared_ptr<BothWays> out,
                           primitives::Sender<bool> done) {
  for (;;) {
    auto m = co_await next_message(sink);
    if (!m) break;
    if (m->message.is_string) {
      out->sink_reply.assign(m->message.data.begin(), m->message.data.end());
      break;
    }
  }
  (void)done.try_send(true);
}

// 64 MiB each way at once: ours on "sink", the browser's on "source". The sample counts the
// bytes of both directions; the digests are compared after the meter has stopped.
Task<Sample> both_ways_with_browser(std::shared_ptr<Runtime> rt, Browser* b, int browser,
                                    std::string expected_sink) {
  auto out = std::make_shared<BothWays>();
  out->received.reserve(kTotal);
  auto [done_in, done] = primitives::channel<bool>(1);
  Meter meter(browser);
  // Reading the sink's reply needs a task of its own, since this coroutine is busy taking the
  // bytes from the source channel. The writer is a third one, so both directions make progress
  // together.
  Task<void> reader = read_sink_reply(b->sink, out, done_in);
  (void)co_await rt->spawn_ambient(std::move(reader));
  (void)co_await b->source->send_text(fmt::format("go {}", kTotal));
  Task<void> writer = send_numbered(b->sink, kTotal);
  (void)co_await rt->spawn_ambient(std::move(writer));
  // The digest is the text message that follows the bytes, so its arrival marks the end of the
  // browser's direction. The wait for done afterwards covers our direction; the sample therefore
  // ends with the slower of the two.
  while (out->source_digest.empty()) {
    auto m = co_await next_message(b->source);
    if (!m) fail_with("the source channel ended");
    if (m->message.is_string)
      out->source_digest.assign(m->message.data.begin(), m->message.data.end());
    else
      out->received.insert(out->received.end(), m->message.data.begin(), m->message.data.end());
  }
  (void)co_await done.recv();
  auto sample = meter.finish(2 * kTotal);
  // The reply holds digest and size, so a short transfer fails here too.
  if (out->sink_reply != fmt::format("sha {} {}", expected_sink, kTotal))
    fail_with("Chromium took other bytes than we sent: " + out->sink_reply);
  if (out->source_digest != "sha " + e2e::sha256_hex(out->received))
    fail_with(
        fmt::format("we took other bytes than Chromium sent ({} bytes)", out->received.size()));
  co_return sample;
}

Task<void> close_browser(Browser* b) { (void)co_await b->pc->close(); }

// Returns the first line that begins with prefix and drops those before it. If none comes, it
// throws through fail_with, so callers can use the result unchecked.
std::string read_until(tq::test::Subprocess& p, const std::string& prefix) {
  const auto end = SteadyClock::now() + 120s;
  while (SteadyClock::now() < end) {
    auto line = p.read_line(120s);
    if (!line) break;
    if (line->rfind(prefix, 0) == 0) return *line;
  }
  fail_with("Chromium did not say \"" + prefix + "\"");
  // Not reached, since fail_with throws; it gives the function a return value on this path.
  return {};
}

struct AgainstChromium {
  Sample out, in;
  // Empty when the run in both directions failed; both_error then holds the reason, and the two
  // single directions keep their samples.
  std::optional<Sample> both;
  std::string both_error;
};

// Each direction alone, then both at once, against one browser.
AgainstChromium run_against_chromium(Threads& threads, const std::string& sink_digest) {
  tq::test::SubprocessOptions options;
  options.capture_stdout = true;
  options.pipe_stdin = true;
  tq::test::Subprocess peer(
      {"/usr/bin/node", kSource + "/tests/e2e/peer/chromium/peer.mjs", "answer"}, options);
  auto rt = std::make_shared<AsioRuntime>();
  Browser b;
  peer.write_stdin(threads.run(offer_to_browser(rt, &b)));
  const auto line = read_until(peer, "desc answer ");
  // 12 is the length of "desc answer "; the rest of the line is the SDP in base64.
  auto sdp = tq::base::base64_decode(line.substr(12));
  if (!sdp) fail_with("a bad answer line");
  threads.run(apply_browser_answer(&b, std::string(sdp->begin(), sdp->end())));
  AgainstChromium r;
  // The three runs go one after the other on the same connection, with the pid of the node script
  // as the root for the browser's CPU.
  r.out = threads.run(ours_to_browser(rt, &b, peer.pid()));
  r.in = threads.run(browser_to_ours(&b, peer.pid()));
  // Caught here and not by the caller, so that a failure in this last run does not throw away the
  // two samples already taken.
  try {
    r.both = threads.run(both_ways_with_browser(rt, &b, peer.pid(), sink_digest));
  } catch (const std::exception& e) {
    r.both_error = e.what();
  }
  threads.run(close_browser(&b));
  peer.close_stdin();
  (void)peer.wait(30s);
  return r;
}

// Two Chromium processes (tests/e2e/peer/chromium/pair.mjs), one round of kTotal.
Sample run_chromium_pair() {
  tq::test::SubprocessOptions options;
  options.capture_stdout = true;
  tq::test::Subprocess pair({"/usr/bin/node", kSource + "/tests/e2e/peer/chromium/pair.mjs",
                             std::to_string(kTotal >> 20), "1"},
                            options);
  // The script's "round" line marks the start of the transfer, so the launch of the browsers lies
  // before the meter.
  read_until(pair, "round");
  Meter meter(pair.pid());
  read_until(pair, "rate ");
  // Finished before the wait for the exit, because the CPU time of the browsers can be read only
  // while they live. The number on the "rate" line is not used; the rate comes from the meter, as
  // on the other paths.
  auto s = meter.finish(kTotal);
  (void)pair.wait(30s);
  return s;
}

struct Row {
  std::string name;
  std::vector<Sample> samples;
};

// The member pointer picks the column, so one function serves them all. Each column has its own
// median, so the values in a printed row may come from different rounds.
double median_of(const Row& r, double Sample::*field) {
  std::vector<double> v;
  for (const auto& s : r.samples) v.push_back(s.*field);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_row(const Row& r) {
  if (r.samples.empty()) {
    fmt::print("{:<26}{:>8}\n", r.name, "n/a");
    return;
  }
  // The smallest and largest values are those of the rate; the other columns show medians alone.
  double lo = r.samples[0].rate, hi = lo;
  for (const auto& s : r.samples) {
    lo = std::min(lo, s.rate);
    hi = std::max(hi, s.rate);
  }
  fmt::print("{:<26}{:>8.1f}{:>8.1f}{:>8.1f}{:>12.2f}{:>12.2f}{:>12.0f}\n", r.name,
             median_of(r, &Sample::rate), lo, hi, median_of(r, &Sample::cpu_per_mb),
             median_of(r, &Sample::ours_per_mb), median_of(r, &Sample::sends_per_mb));
}

void goal(const char* name, double ours, double anchor, const char* unit, const char* op,
          double target) {
  const double ratio = anchor != 0 ? ours / anchor : 0;
  // Any operator other than ">=" is treated as a strict "<". A missing anchor makes the ratio 0,
  // which would meet such a target, so it is ruled out there explicitly.
  const bool pass = std::string(op) == ">=" ? ratio >= target : (anchor != 0 && ratio < target);
  fmt::print("goal {}: ours {:.2f} {}, anchor {:.2f} {}, ratio {:.2f} (target {} {}) {}\n", name,
             ours, unit, anchor, unit, ratio, op, target, pass ? "PASS" : "FAIL");
}

}  // namespace

int main() {
  const bool chromium =
      std::filesystem::exists("/usr/bin/chromium") &&
      std::filesystem::exists(kSource + "/tests/e2e/chromium/node_modules/playwright-core");
  Row ours{"ours -> ours", {}}, plain{"ours -> ours, no GSO/GRO", {}},
      to_chromium{"ours -> chromium", {}}, from_chromium{"chromium -> ours", {}},
      both{"ours <-> chromium, sum", {}}, anchor{"chromium -> chromium", {}};
  // Computed once for all rounds, since the numbered messages are the same each time, and skipped
  // when no browser will check it.
  const std::string sink_digest = chromium ? digest_of_numbered(kTotal) : "";
  Threads threads;
  // Each sample is printed as it comes: a run cut short still shows what it measured.
  auto note = [](const Row& row, const Sample& s) {
    fmt::print("sample {}: {:.1f} MB/s, {:.2f} ms/MB, {:.0f} sends/MB\n", row.name, s.rate,
               s.cpu_per_mb, s.sends_per_mb);
    // Output to a pipe or a file is buffered in blocks and would otherwise appear late.
    std::fflush(stdout);
  };
  // Takes one sample and prints it. When the measurement throws, the row stays as it was and the
  // bench goes on with the next path, so one failure costs one sample.
  auto attempt = [&](Row& row, auto&& measure) {
    try {
      row.samples.push_back(measure());
      note(row, row.samples.back());
    } catch (const std::exception& e) {
      fmt::print("{}: {}\n", row.name, e.what());
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    // Each measurement gets its own runtime object, while the threads beneath are the same for the
    // whole bench.
    attempt(ours, [&] { return threads.run(ours_to_ours(std::make_shared<AsioRuntime>(), true)); });
    attempt(plain,
            [&] { return threads.run(ours_to_ours(std::make_shared<AsioRuntime>(), false)); });
    if (!chromium) continue;
    try {
      auto r = run_against_chromium(threads, sink_digest);
      // The samples are added once the whole browser session is over, so a failure in either
      // single direction leaves both rows without a sample for this round.
      to_chromium.samples.push_back(r.out);
      from_chromium.samples.push_back(r.in);
      note(to_chromium, r.out);
      note(from_chromium, r.in);
      if (r.both) {
        both.samples.push_back(*r.both);
        note(both, *r.both);
        fmt::print("sample {}: {} MiB each way in {:.1f} s, SHA-256 matches both ways\n", both.name,
                   kTotal >> 20, r.both->seconds);
      } else {
        fmt::print("{}: {}\n", both.name, r.both_error);
      }
    } catch (const std::exception& e) {
      fmt::print("ours and chromium: {}\n", e.what());
    }
    attempt(anchor, [] { return run_chromium_pair(); });
  }

  fmt::print(
      "Data channels through the layer and the driver: {} MiB in 16 KiB messages, buffered amount "
      "under 4 MiB, {} rounds, alternating\n",
      kTotal >> 20, kRounds);
  fmt::print("{:<26}{:>8}{:>8}{:>8}{:>12}{:>12}{:>12}\n", "path", "MB/s", "min", "max", "ms/MB",
             "ours ms/MB", "sends/MB");
  // Pointers avoid copying the rows with their samples into the list; a row without samples prints
  // "n/a".
  for (const Row* r : {&ours, &plain, &to_chromium, &from_chromium, &both, &anchor}) print_row(*r);
  fmt::print(
      "MB/s: median; ms/MB: CPU of both ends (ours: this process; Chromium: its processes); "
      "sends/MB: UDP sends of both ends; \"sum\": both directions at once, their bytes added, "
      "SHA-256 compared\n");
  // The rate must reach 1.5 times that of the Chromium pair, while the CPU per MB of both ends
  // must stay below the pair's.
  goal("driver_rate", median_of(ours, &Sample::rate), median_of(anchor, &Sample::rate), "MB/s",
       ">=", 1.5);
  goal("driver_cpu", median_of(ours, &Sample::cpu_per_mb), median_of(anchor, &Sample::cpu_per_mb),
       "ms/MB", "<", 1.0);
  goal("driver_chromium_rate", median_of(to_chromium, &Sample::rate),
       median_of(anchor, &Sample::rate), "MB/s", ">=", 1.0);
  return 0;
}
