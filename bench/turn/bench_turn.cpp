// TURN relaying: data-channel throughput and small-message round trip between two of our
// connections direct, relayed through coturn over UDP and over TCP, beside two Chromium
// processes direct and relayed through the same coturn, in alternating rounds. 16 KiB messages,
// the buffered amount under 4 MiB. bench/turn.sh runs it in a network namespace of its own.

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>
#include <unistd.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/turn/coturn.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/log.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/tests/driver_pair_util.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace {

using namespace std::chrono_literals;
using namespace webrtc;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMessage = 16384;
constexpr size_t kMiB = 64;
// 64 << 20 is 67108864 bytes, exactly 4096 messages of kMessage, so the sender delivers precisely
// what the receiver waits for.
constexpr size_t kTotal = kMiB << 20;
constexpr uint64_t kBufferLimit = 4u << 20;
constexpr int kRounds = 3;
constexpr int kPings = 200;

// The values index kPathNames and the result rows in main, so a new path needs its name at the
// same position and larger arrays there.
enum class Path { kDirect, kUdp, kTcp };
constexpr const char* kPathNames[] = {"direct", "udp", "tcp"};

// What each connection reports, in queues the bench reads.
using Handler = webrtc::testing::Recorder;
using webrtc::testing::forward_all;

// Ends a round from inside a coroutine; both callers of run_ours catch the exception around
// loop.run and go on to the next run.
void fail_with(std::string what) { throw std::runtime_error(what); }

Task<std::shared_ptr<PeerConnection>> build(std::shared_ptr<Runtime> rt,
                                            std::shared_ptr<Handler> handler, Path path,
                                            std::string url) {
  rtc::RTCConfiguration config;
  if (path != Path::kDirect) {
    // The path's name doubles as the transport parameter, so kUdp yields a URL ending in
    // "?transport=udp".
    config.ice_servers = {{{url + "?transport=" + kPathNames[int(path)]}, "alice", "secret"}};
    // Relay-only candidates keep the two ends, which share the loopback address, from connecting
    // directly and bypassing coturn.
    config.ice_transport_policy = rtc::RTCIceTransportPolicy::kRelay;
  }
  PeerConnectionBuilder b;
  // Port 0 lets the system choose a free port, so both connections can bind the same address.
  b.with_runtime(rt).with_event_handler(handler).with_udp_addrs({"127.0.0.1:0"});
  b.with_configuration(config);
  b.with_data_channel_send_limit(kBufferLimit);
  auto pc = co_await b.build();
  if (!pc) fail_with(pc.error().message);
  co_return *pc;
}

// Skips events that are not messages and returns an empty optional once the channel yields no more
// events.
Task<std::optional<DataChannelEvent>> next_message(std::shared_ptr<DataChannel> dc) {
  for (;;) {
    auto e = co_await dc->poll_event();
    if (!e || e->kind == DataChannelEvent::Kind::Message) co_return e;
  }
}

// Runs beside the receiving loop. A failed send ends it quietly; the receiver notices when its
// channel ends. A total that is not a multiple of kMessage would be rounded up to a whole message.
Task<void> send_bulk(std::shared_ptr<DataChannel> dc, size_t total) {
  for (size_t at = 0; at < total; at += kMessage) {
    std::vector<uint8_t> m(kMessage, 0x5a);
    auto r = co_await dc->send(std::move(m));
    if (!r) co_return;
  }
}

// Sends back every message until the channel ends.
Task<void> echo(std::shared_ptr<DataChannel> dc) {
  for (;;) {
    auto m = co_await next_message(dc);
    if (!m) co_return;
    auto r = co_await dc->send(m->message.data);
    if (!r) co_return;
  }
}

// User plus system time of the whole process, threads included. Both connections live in it, so a
// difference covers sender and receiver together.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc/<pid>/stat.
double other_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The program name stands in parentheses and may itself hold spaces or a parenthesis, so fields
  // are counted from the last one.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " leaves the text at field 3, which is why the loop below starts counting there;
  // utime is field 14 and stime field 15.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // The kernel counts in clock ticks: 250 + 50 ticks at 100 a second are 3 s.
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// An empty list gives 0, which lets the tables and goals run when rounds failed. Takes a copy to
// sort.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// TQ_BENCH_TURN_ONLY=direct|udp|tcp runs only our rows on that path, TQ_BENCH_TURN_ROUNDS=n
// rounds of it, a line each with usrsctp's loss-recovery counts and the namespace's UDP
// receive-buffer overflows. TQ_BENCH_TURN_TRACE=1 adds those four times a second during each
// transfer and the namespace's nstat counts per round; TQ_BENCH_TURN_TRACE=2 also the TCP
// sockets to coturn (ss -tin).
std::atomic<size_t> received_bytes{0};

// A snapshot of usrsctp's statistics, which are shared by the whole process and keep growing. A
// single snapshot says little about a round; the difference of two does.
struct SctpCounts {
  uint64_t t3 = 0, retrans = 0, fast = 0, dup = 0, rwnd_drop = 0, chunk_drop = 0, sacks = 0;
  static SctpCounts now() {
    struct sctpstat st {};
    usrsctp_get_stat(&st);
    // Filled by position, so the order here must match the field order above, as must the one in
    // operator-.
    return {st.sctps_timodata,    st.sctps_sendretransdata, st.sctps_sendfastretrans,
            st.sctps_recvdupdata, st.sctps_datadroprwnd,    st.sctps_datadropchklmt,
            st.sctps_recvsacks};
  }
  // Subtract the earlier snapshot from the later one; the fields are unsigned and would wrap the
  // other way round.
  SctpCounts operator-(const SctpCounts& o) const {
    return {t3 - o.t3,      retrans - o.retrans,     fast - o.fast,
            dup - o.dup,    rwnd_drop - o.rwnd_drop, chunk_drop - o.chunk_drop,
            sacks - o.sacks};
  }
  std::string text() const {
    return fmt::format("t3 {} retrans {} fast {} dup {} rwnd_drop {} chunk_drop {} sacks {}", t3,
                       retrans, fast, dup, rwnd_drop, chunk_drop, sacks);
  }
};

// Collects the command's standard output, and returns an empty string if it could not be started.
std::string shell_output(const char* command) {
  std::string out;
  if (FILE* f = popen(command, "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

// The namespace's UDP receive-buffer overflows (coturn relays between its allocations over UDP).
uint64_t udp_receive_overflows() {
  std::ifstream in("/proc/net/snmp");
  std::string line, names;
  while (std::getline(in, line)) {
    // The file has two lines with this prefix, first the column names and then the values. The
    // first is kept and the second is walked in step with it.
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    // Both lines begin with "Udp:", so the words stay paired by position.
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stoull(value);
  }
  return 0;
}

// Prints a line every 250 ms until `stop`.
void trace_transfer(std::atomic<bool>* stop, uint16_t coturn_port) {
  // Runs on its own thread beside the transfer and shares just atomics and usrsctp's counters with
  // it. It looks at stop once a turn, so joining it can take about 250 ms.
  auto last = SctpCounts::now();
  size_t last_bytes = received_bytes.load();
  const auto start = SteadyClock::now();
  const std::string ss =
      fmt::format("ss -tinH '( dport = :{} or sport = :{} )'", coturn_port, coturn_port);
  while (!stop->load()) {
    std::this_thread::sleep_for(250ms);
    const auto c = SctpCounts::now();
    const size_t bytes = received_bytes.load();
    // Bytes gained over a quarter second, divided by 0.25e6, are MB/s: 5000000 more bytes print as
    // 20.0.
    fmt::print("trace {:6.1f}s {:8.1f} MB {:6.1f} MB/s udp overflows {} {}\n",
               std::chrono::duration<double>(SteadyClock::now() - start).count(),
               double(bytes) / 1e6, double(bytes - last_bytes) / 0.25e6, udp_receive_overflows(),
               (c - last).text());
    // Port 0 means there are no TCP sockets to list. The variable can be read without a null check
    // because run_only starts this thread only when it is set.
    if (coturn_port != 0 && std::string(std::getenv("TQ_BENCH_TURN_TRACE")) == "2")
      fmt::print("{}", shell_output(ss.c_str()));
    std::fflush(stdout);
    last = c;
    last_bytes = bytes;
  }
}

// The result of one round on one path; a value that was not measured stays 0.
struct Run {
  double rate = 0;          // MB/s
  double rtt_ms = 0;        // p50
  double cpu_per_mb = 0;    // ms of our process (both ends) per MB
  double relay_per_mb = 0;  // ms of coturn per MB
  uint64_t dropped = 0;     // TURN stream data dropped (TCP)
};

// Connects two peers in this process by handing the descriptions over directly, then measures the
// bulk transfer and after it the round trips. The order matters, as both use the same channel.
Task<Run> run_ours(std::shared_ptr<Runtime> rt, Path path, std::string url, int coturn_pid) {
  auto ha = std::make_shared<Handler>();
  auto hb = std::make_shared<Handler>();
  auto a = co_await build(rt, ha, path, url);
  auto b = co_await build(rt, hb, path, url);
  // The channel is created before the offer so that the offer describes a data section; without
  // one there would be no channel to negotiate.
  auto dca = co_await a->create_data_channel("bench", std::nullopt);
  if (!dca) fail_with("create_data_channel");
  auto offer = co_await a->create_offer(std::nullopt);
  if (!offer) fail_with("create_offer");
  (void)co_await a->set_local_description(*offer);
  const auto remote_offer = rtc::RTCSessionDescription::offer(offer->sdp);
  (void)co_await b->set_remote_description(remote_offer);
  auto answer = co_await b->create_answer(std::nullopt);
  if (!answer) fail_with("create_answer");
  (void)co_await b->set_local_description(*answer);
  const auto remote_answer = rtc::RTCSessionDescription::answer(answer->sdp);
  (void)co_await a->set_remote_description(remote_answer);
  // Each task gets one side's recorded events and the other side's connection. They are spawned
  // because this coroutine has to go on and wait for the channel.
  auto to_b = forward_all(ha, b);
  auto to_a = forward_all(hb, a);
  (void)co_await rt->spawn_ambient(std::move(to_b));
  (void)co_await rt->spawn_ambient(std::move(to_a));
  // The answering side creates no channel of its own; it receives the one announced by the other
  // peer through its handler.
  auto dcb = co_await hb->channels.recv();
  if (!dcb) fail_with("no remote channel");
  for (;;) {
    // Events before Open are dropped. Sending starts after it, so connection setup stays out of
    // the figures.
    auto e = co_await (*dca)->poll_event();
    if (!e) fail_with("the channel closed before it opened");
    if (e->kind == DataChannelEvent::Kind::Open) break;
  }

  Run run;
  // Baselines for CPU time and clock are taken right before the transfer; the readings after it
  // subtract them.
  const double cpu0 = process_cpu_seconds();
  const double relay0 = coturn_pid > 0 ? other_cpu_seconds(coturn_pid) : 0;
  const auto start = SteadyClock::now();
  // Sending is spawned rather than awaited, because the messages have to be read here while they
  // are being sent.
  auto sending = send_bulk(*dca, kTotal);
  (void)co_await rt->spawn_ambient(std::move(sending));
  size_t got = 0;
  received_bytes = 0;
  // The clock stops when the last byte has arrived, so the rate is what was delivered, not what
  // was handed to the sender.
  while (got < kTotal) {
    auto m = co_await next_message(*dcb);
    if (!m) fail_with("the channel ended during the transfer");
    got += m->message.data.size();
    received_bytes = got;
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // MB here is 10^6 bytes, so 64 MiB are about 67.1 MB; 2 s give 33.6 MB/s, and 1.5 s of CPU time
  // give about 22.4 ms per MB.
  const double mb = double(kTotal) / 1e6;
  run.rate = mb / seconds;
  run.cpu_per_mb = (process_cpu_seconds() - cpu0) * 1e3 / mb;
  if (path != Path::kDirect && coturn_pid > 0)
    run.relay_per_mb = (other_cpu_seconds(coturn_pid) - relay0) * 1e3 / mb;

  // Started after the bulk data has been read in full: earlier, it would compete for the messages
  // and send them back.
  auto echoing = echo(*dcb);
  (void)co_await rt->spawn_ambient(std::move(echoing));
  std::vector<double> rtts;
  // One ping is under way at a time, so no queueing enters the round trip. If the channel fails,
  // the samples gathered so far still give a median.
  for (int i = 0; i < kPings; ++i) {
    const auto t = SteadyClock::now();
    auto sent = co_await (*dca)->send_text("ping");
    if (!sent) break;
    auto back = co_await next_message(*dca);
    if (!back) break;
    rtts.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count());
  }
  run.rtt_ms = median(rtts);
  (void)co_await a->close();
  (void)co_await b->close();
  co_return run;
}

// Writers' counts: each writer logs its own as it ends, and warns of its running total at
// powers of two (a writer still ending when the round is counted has warned of its drops).
uint64_t dropped_in(const std::string& log) {
  // The two groups are the writer's counts for a full queue and for stale packets; both are drops
  // and are added.
  static const std::regex ended(R"(its writer ends; .*dropped_full: (\d+), dropped_stale: (\d+))");
  static const std::regex warned(R"((\d+) relayed packets dropped so far)");
  // Counts at a writer's end are separate and are summed, whereas warnings carry a running total,
  // of which the largest is kept.
  uint64_t total = 0, running = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), ended); it != std::sregex_iterator();
       ++it)
    total += std::stoull((*it)[1]) + std::stoull((*it)[2]);
  for (auto it = std::sregex_iterator(log.begin(), log.end(), warned); it != std::sregex_iterator();
       ++it)
    running = std::max<uint64_t>(running, std::stoull((*it)[1]));
  // The same drops can appear in both kinds of line, so adding them would count twice. Ended
  // counts of 5 + 2 and 1 + 0 with a warning of 16 give 16.
  return std::max(total, running);
}

// A rate of 0 means the run gave no result, and main leaves it out of the rows.
struct ChromiumRun {
  double rate = 0, rtt_ms = 0;
};

// Runs the browser pair as a child process with the same volume, path and number of pings, and
// reads its results as lines of text.
ChromiumRun run_chromium(Path path, const std::string& url) {
  tq::test::SubprocessOptions options;
  options.capture_stdout = true;
  tq::test::Subprocess peer(
      {"/usr/bin/node", std::string(TQ_BENCH_SOURCE_DIR) + "/tests/e2e/peer/chromium/pair.mjs",
       std::to_string(kMiB), "1", kPathNames[int(path)],
       url + "?transport=" + kPathNames[int(path)], std::to_string(kPings)},
      options);
  ChromiumRun run;
  // One deadline for the whole run: each read gets the time that remains, so a slow stream of
  // lines cannot extend it.
  const auto end = SteadyClock::now() + 300s;
  while (SteadyClock::now() < end) {
    auto line = peer.read_line(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()));
    if (!line) break;
    // The number follows the five characters of "rate ", so "rate 85.2" is read as 85.2.
    if (line->rfind("rate ", 0) == 0) run.rate = std::stod(line->substr(5));
    if (line->rfind("rtt ", 0) == 0) {
      run.rtt_ms = std::stod(line->substr(4));
      // The round trip is the last figure needed, so reading stops here and the child is given
      // time to end.
      break;
    }
    if (line->rfind("isolated false", 0) == 0)
      fmt::print("note: Chromium's page is not cross-origin isolated; its timer is coarse\n");
  }
  (void)peer.wait(30s);
  return run;
}

// One entry per round that succeeded, for one path; the medians are taken over these lists.
struct Row {
  std::vector<double> rate, rtt, cpu, relay;
  std::vector<uint64_t> dropped;
};

void goal(const char* name, double ours, double anchor, const char* unit, const char* op,
          double target) {
  // An anchor of 0, as when there are no samples, gives a ratio of 0, and a ">=" goal then prints
  // FAIL.
  const double ratio = anchor != 0 ? ours / anchor : 0;
  // An added round trip may be near zero or below: compare the values, not their ratio.
  const bool pass = std::string(op) == ">=" ? ratio >= target : ours <= target * anchor;
  fmt::print("goal {}: ours {:.2f} {}, anchor {:.2f} {}, ratio {:.2f} (target {} {}) {}\n", name,
             ours, unit, anchor, unit, ratio, op, target, pass ? "PASS" : "FAIL");
}

}  // namespace

// Treats a variable that is set but empty like one that is not set.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The reduced mode: our rows on one path only, a line per round.
int run_only(Path path, int rounds, bool trace, const tq::test::Coturn& server,
             std::ostringstream& lines) {
  std::vector<double> rates;
  for (int round = 0; round < rounds; ++round) {
    // Empties the captured log so that dropped_in counts this round alone.
    lines.str("");
    std::atomic<bool> stop{false};
    // Reset before the tracer starts: it takes its first byte count from here, and the previous
    // round's total would make its unsigned difference wrap once the transfer resets the counter.
    received_bytes = 0;
    std::thread tracer;
    if (trace) tracer = std::thread(trace_transfer, &stop, path == Path::kTcp ? server.port() : 0);
    const auto before = SctpCounts::now();
    const uint64_t overflows = udp_receive_overflows();
    // Updates nstat's history file without printing, so that the call after the run shows the
    // change during this round.
    if (trace) shell_output("NSTAT_HISTORY=/tmp/bench_turn.nstat nstat -n");
    try {
      webrtc::testing::Loop loop;
      auto rt = std::make_shared<AsioRuntime>();
      auto r = loop.run(run_ours(rt, path, server.url(), server.pid()), 2);
      // The tracer is stopped and joined before the results are printed, so its lines do not mix
      // with them.
      stop = true;
      if (tracer.joinable()) tracer.join();
      rates.push_back(r.rate);
      if (trace) fmt::print("{}", shell_output("NSTAT_HISTORY=/tmp/bench_turn.nstat nstat"));
      fmt::print("round {} {}: {:.1f} MB/s, rtt p50 {:.3f} ms, dropped {}, udp overflows {}, {}\n",
                 round, kPathNames[int(path)], r.rate, r.rtt_ms, dropped_in(lines.str()),
                 udp_receive_overflows() - overflows, (SctpCounts::now() - before).text());
    } catch (const std::exception& e) {
      // The thread must be joined on this path too: it holds a pointer to stop, and destroying a
      // joinable std::thread ends the program.
      stop = true;
      if (tracer.joinable()) tracer.join();
      fmt::print("round {} {}: {}\n", round, kPathNames[int(path)], e.what());
    }
    std::fflush(stdout);
  }
  // Failed rounds add no rate, so the count printed can be lower than the rounds asked for.
  fmt::print("median {:.1f} MB/s over {} rounds\n", median(rates), rates.size());
  return 0;
}

int main() {
  // Without coturn the benchmark is skipped and reports success; a server that is installed but
  // does not start is an error.
  if (!tq::test::coturn_installed()) {
    fmt::print("coturn is not installed (scripts/setup installs it)\n");
    return 0;
  }
  // The comparison needs both the browser and its driver package; if either is absent, our rows
  // are still measured.
  const bool chromium = std::filesystem::exists("/usr/bin/chromium") &&
                        std::filesystem::exists(std::string(TQ_BENCH_SOURCE_DIR) +
                                                "/tests/e2e/chromium/node_modules/playwright-core");
  // One server serves the whole run, so its CPU time is read as a difference around each transfer.
  tq::test::Coturn server;
  if (!server.started() || !server.wait_ready()) {
    fmt::print("coturn did not start\n");
    return 1;
  }
  const std::string url = server.url();
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto turn_tcp_log = tq::base::logger("webrtc::peer_connection::transport::turn_tcp");
  // Copies this logger's output into lines, from which dropped_in reads the drop counts. The sink
  // refers to the local stream, so it is taken off again before main returns.
  turn_tcp_log->sinks().push_back(sink);
  turn_tcp_log->set_level(spdlog::level::debug);

  if (const char* only = env("TQ_BENCH_TURN_ONLY")) {
    const std::string p = only;
    // Anything other than "direct" or "udp" selects TCP.
    const Path path = p == "direct" ? Path::kDirect : p == "udp" ? Path::kUdp : Path::kTcp;
    const char* rounds = env("TQ_BENCH_TURN_ROUNDS");
    const int r = run_only(path, rounds ? std::atoi(rounds) : kRounds,
                           env("TQ_BENCH_TURN_TRACE") != nullptr, server, lines);
    turn_tcp_log->sinks().pop_back();
    return r;
  }

  // Indexed by Path: 0 direct, 1 UDP, 2 TCP.
  Row ours[3], theirs[3];
  for (int round = 0; round < kRounds; ++round) {
    // Paths alternate within a round instead of running in blocks, so a slow spell of the machine
    // does not fall on one path alone.
    for (Path path : {Path::kDirect, Path::kUdp, Path::kTcp}) {
      lines.str("");
      try {
        webrtc::testing::Loop loop;
        auto rt = std::make_shared<AsioRuntime>();
        auto r = loop.run(run_ours(rt, path, url, server.pid()), 2);
        auto& row = ours[int(path)];
        row.rate.push_back(r.rate);
        row.rtt.push_back(r.rtt_ms);
        row.cpu.push_back(r.cpu_per_mb);
        row.relay.push_back(r.relay_per_mb);
        row.dropped.push_back(dropped_in(lines.str()));
      } catch (const std::exception& e) {
        // A failed run leaves no sample, and the remaining paths and rounds continue.
        fmt::print("ours {} round {}: {}\n", kPathNames[int(path)], round, e.what());
      }
      if (chromium && path != Path::kTcp) {
        auto c = run_chromium(path, url);
        if (c.rate > 0) {
          theirs[int(path)].rate.push_back(c.rate);
          theirs[int(path)].rtt.push_back(c.rtt_ms);
        }
      }
    }
    if (chromium) {
      auto c = run_chromium(Path::kTcp, url);
      if (c.rate > 0) {
        theirs[int(Path::kTcp)].rate.push_back(c.rate);
        theirs[int(Path::kTcp)].rtt.push_back(c.rtt_ms);
      }
    }
  }
  turn_tcp_log->sinks().pop_back();

  fmt::print(
      "TURN relaying, {} MiB in 16 KiB messages, buffered amount under 4 MiB, {} rounds "
      "(medians); round trip: {} small messages\n",
      kMiB, kRounds, kPings);
  fmt::print("{:<22}{:>10}{:>12}{:>14}{:>14}{:>10}\n", "path", "MB/s", "rtt p50 ms", "ours ms/MB",
             "coturn ms/MB", "dropped");
  for (int p = 0; p < 3; ++p) {
    const auto& r = ours[p];
    uint64_t dropped = 0;
    // Drops are summed over the rounds, while the other columns are medians.
    for (auto d : r.dropped) dropped += d;
    fmt::print("{:<22}{:>10.1f}{:>12.3f}{:>14.2f}{:>14}{:>10}\n",
               std::string("ours ") + kPathNames[p], median(r.rate), median(r.rtt), median(r.cpu),
               p == 0 ? std::string("-") : fmt::format("{:.2f}", median(r.relay)),
               p == 2 ? std::to_string(dropped) : std::string("-"));
  }
  for (int p = 0; p < 3; ++p) {
    const auto& r = theirs[p];
    fmt::print("{:<22}{:>10}{:>12}\n", std::string("chromium ") + kPathNames[p],
               r.rate.empty() ? std::string("n/a") : fmt::format("{:.1f}", median(r.rate)),
               r.rtt.empty() ? std::string("n/a") : fmt::format("{:.3f}", median(r.rtt)));
  }
  // The time the relay adds is the relayed median less the direct one: 0.9 ms against 0.3 ms is
  // 0.6 ms. Noise can make it negative.
  const double our_added = median(ours[1].rtt) - median(ours[0].rtt);
  const double their_added = median(theirs[1].rtt) - median(theirs[0].rtt);
  goal("relay_rate", median(ours[1].rate), median(theirs[1].rate), "MB/s", ">=", 1.5);
  goal("relay_tcp_rate", median(ours[2].rate), median(theirs[2].rate), "MB/s", ">=", 1.0);
  // The anchor here is our own direct rate, so this goal asks that relaying over UDP keeps at
  // least 90% of it; the other goals compare with Chromium.
  goal("relay_cost", median(ours[1].rate), median(ours[0].rate), "MB/s", ">=", 0.9);
  goal("relay_added_rtt", our_added, their_added, "ms", "<=", 1.0);
  return 0;
}
