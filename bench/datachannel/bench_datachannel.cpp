// Data-channel throughput on loopback UDP: our core to our core, our core to Chromium, and
// Chromium to Chromium (two browser processes) as the anchor, measured in turns in one run.
// 16 KiB messages; every sender keeps its buffered amount under 4 MiB.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/e2e/peer/udp_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/base64.hpp"

namespace {

using namespace std::chrono_literals;
using rtc::test::UdpPeer;
using Clock = std::chrono::steady_clock;

constexpr size_t kMessage = 16384;
// Room for 256 messages of 16 KiB; the senders stop queuing once the buffered amount reaches it.
constexpr uint64_t kLimit = 4u << 20;
constexpr uint64_t kMiB = 128;
constexpr int kRounds = 3;

std::string peer_dir() { return std::string(TQ_BENCH_SOURCE_DIR) + "/tests/e2e/peer/chromium"; }

// Sends `total` bytes on `id` from the current thread's loop until `done` is set.
void pump_sender(UdpPeer& p, rtc::ChannelId id, uint64_t total, const std::atomic<bool>& done) {
  uint64_t sent = 0;
  const std::vector<uint8_t> chunk(kMessage, 0x5a);
  p.run_until(
      [&] {
        while (sent < total && p.pc().data_channel(id)->buffered_amount < kLimit) {
          if (!p.pc().send(id, chunk, UdpPeer::now())) break;
          sent += chunk.size();
        }
        return done.load();
      },
      600s);
}

// Connects two peers in this process by handing the descriptions over directly, then sends from
// this thread while a second one runs the receiver. Returns MB/s (10^6 bytes), or 0 if the
// receiver did not get the whole amount in time.
double ours_to_ours(uint64_t total) {
  UdpPeer a, b;
  auto id = *a.pc().create_data_channel("bench", std::nullopt, UdpPeer::now());
  auto offer = *a.pc().create_offer(std::nullopt, UdpPeer::now());
  (void)a.pc().set_local_description(offer, UdpPeer::now());
  // The description passed to b is read back after gathering and is not the offer string made
  // above; b's answer is treated the same way.
  a.gather();
  (void)b.pc().set_remote_description(
      rtc::RTCSessionDescription::offer(a.pc().local_description()->sdp), UdpPeer::now());
  auto answer = *b.pc().create_answer(std::nullopt, UdpPeer::now());
  (void)b.pc().set_local_description(answer, UdpPeer::now());
  b.gather();
  (void)a.pc().set_remote_description(
      rtc::RTCSessionDescription::answer(b.pc().local_description()->sdp), UdpPeer::now());

  std::atomic<bool> b_ready{false}, a_ready{false}, done{false};
  std::atomic<uint64_t> received{0};
  Clock::time_point start, end;
  // From here until the join only this thread touches b, and the main thread touches only a. What
  // they share is atomic, apart from the time points.
  std::thread receiver([&] {
    b.on_message = [&](rtc::ChannelMessage& m) {
      // fetch_add returns the value before the addition, so the size is added again to get the new
      // total. The check of done keeps later messages from moving the end time.
      if (received.fetch_add(m.data.size()) + m.data.size() >= total && !done) {
        // Written before done is set and read after the join, so the plain time point needs no
        // lock.
        end = Clock::now();
        done = true;
      }
    };
    b.run_until([&] { return done.load(); }, 600s);
  });
  a.run_until([&] { return a.channel_open(id); }, 20s);
  // The clock starts once the channel is open, which leaves the handshake out of the rate.
  start = Clock::now();
  pump_sender(a, id, total, done);
  receiver.join();
  if (!done) return 0;
  // 134217728 bytes are 134.2 MB, so a transfer of half a second gives 268.4 MB/s.
  return static_cast<double>(total) / 1e6 / std::chrono::duration<double>(end - start).count();
}

struct Child {
  std::unique_ptr<tq::test::Subprocess> process;
};

void spawn(Child& c, std::vector<std::string> argv) {
  tq::test::SubprocessOptions options;
  options.capture_stdout = true;
  options.pipe_stdin = true;
  c.process = std::make_unique<tq::test::Subprocess>(std::move(argv), std::move(options));
}

// Skips lines with other prefixes until one matches. The limit covers the whole wait, since each
// read gets only the time that is left; a read that yields no line ends the wait early.
std::optional<std::string> wait_line(Child& c, std::string_view prefix,
                                     std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto line = c.process->read_line(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

// Our core offers; Chromium counts what arrives on "count" and reports on "end".
std::vector<double> ours_to_chromium(uint64_t total, int rounds) {
  std::vector<double> rates;
  Child peer;
  spawn(peer, {"/usr/bin/node", peer_dir() + "/peer.mjs", "answer"});
  UdpPeer us;
  auto id = *us.pc().create_data_channel("count", std::nullopt, UdpPeer::now());
  auto offer = *us.pc().create_offer(std::nullopt, UdpPeer::now());
  (void)us.pc().set_local_description(offer, UdpPeer::now());
  us.gather();
  // The peer script takes one command per line, and an SDP has many lines, so it travels as
  // base64.
  std::string line =
      "desc offer " + tq::base::base64_encode(us.pc().local_description()->sdp) + "\n";
  if (!peer.process->write_stdin(line)) return rates;
  auto answer = wait_line(peer, "desc answer", 60s);
  if (!answer) return rates;
  std::istringstream words(*answer);
  std::string tag, type, text;
  // The reply has three words: "desc", "answer" and the base64 text of the SDP.
  words >> tag >> type >> text;
  auto sdp = tq::base::base64_decode(text);
  (void)us.pc().set_remote_description(
      rtc::RTCSessionDescription::answer(std::string(sdp->begin(), sdp->end())), UdpPeer::now());
  std::vector<std::string> replies;
  us.on_message = [&](rtc::ChannelMessage& m) {
    if (m.id == id && m.is_string) replies.emplace_back(m.data.begin(), m.data.end());
  };
  if (!us.run_until([&] { return us.channel_open(id); }, 30s)) return rates;
  const std::vector<uint8_t> chunk(kMessage, 0x5a);
  for (int r = 0; r < rounds; ++r) {
    // An answer left from the round before would end this one at once.
    replies.clear();
    uint64_t sent = 0;
    bool ended = false;
    const auto start = Clock::now();
    us.run_until(
        [&] {
          while (sent < total && us.pc().data_channel(id)->buffered_amount < kLimit) {
            if (!us.pc().send(id, chunk, UdpPeer::now())) break;
            sent += chunk.size();
          }
          if (sent >= total && !ended) {
            // "end" goes out after the last chunk. If the send is refused, ended stays false and
            // the next evaluation tries again; once accepted it is not sent twice.
            ended = us.pc().send_text(id, "end", UdpPeer::now()).has_value();
          }
          return !replies.empty();
        },
        600s);
    // The time runs until Chromium's reply is here, so it covers delivery and not just the queuing
    // of the data.
    rates.push_back(static_cast<double>(total) / 1e6 /
                    std::chrono::duration<double>(Clock::now() - start).count());
  }
  (void)us.pc().close(UdpPeer::now());
  // The predicate is never true, so the loop runs for the full 100 ms, which gives the close time
  // to go out on the wire.
  us.run_until([] { return false; }, 100ms);
  return rates;
}

std::vector<double> chromium_to_chromium(uint64_t mib, int rounds) {
  std::vector<double> rates;
  Child peer;
  spawn(peer,
        {"/usr/bin/node", peer_dir() + "/pair.mjs", std::to_string(mib), std::to_string(rounds)});
  for (int r = 0; r < rounds; ++r) {
    auto line = wait_line(peer, "rate ", 300s);
    if (!line) break;
    // The script measures the rate itself; 5 is the length of "rate ".
    rates.push_back(std::stod(line->substr(5)));
  }
  return rates;
}

// Takes a copy because sorting would otherwise reorder the caller's samples. Three rounds give
// index 1, the middle one; an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void goal(const char* name, double ours, double anchor, double target) {
  // Without an anchor the ratio is 0, which misses the positive targets used here. With one, 300
  // against 150 MB/s gives 2.00 and passes a target of 1.5.
  const double ratio = anchor > 0 ? ours / anchor : 0;
  fmt::print("goal {}: ours {:.1f} MB/s, anchor {:.1f} MB/s, ratio {:.2f} (target >= {}) {}\n",
             name, ours, anchor, ratio, target, ratio >= target ? "PASS" : "FAIL");
}

}  // namespace

int main() {
  const uint64_t total = kMiB << 20;
  // Both the browser and the Playwright package must be there. Otherwise the browser paths are
  // left out, their rows show "n/a" and the goals have no anchor to meet.
  const bool chromium =
      std::filesystem::exists("/usr/bin/chromium") &&
      std::filesystem::exists(peer_dir() + "/../../chromium/node_modules/playwright-core");
  std::vector<double> ours, to_chromium, anchor;
  // In turns, so that drift on a shared machine touches all three alike.
  for (int r = 0; r < kRounds; ++r) {
    ours.push_back(ours_to_ours(total));
    if (chromium) {
      // Asks for one round at a time, so each turn starts fresh browser processes. A failed run
      // returns an empty list and adds no sample.
      for (double x : ours_to_chromium(total, 1)) to_chromium.push_back(x);
      for (double x : chromium_to_chromium(kMiB, 1)) anchor.push_back(x);
    }
  }
  fmt::print("data-channel throughput, {} MiB in 16 KiB messages, buffered amount under 4 MiB\n",
             kMiB);
  fmt::print("{:<24}{:>12}{:>12}{:>12}\n", "path", "median MB/s", "min", "max");
  auto row = [](const char* name, const std::vector<double>& v) {
    if (v.empty()) {
      fmt::print("{:<24}{:>12}\n", name, "n/a");
      return;
    }
    fmt::print("{:<24}{:>12.1f}{:>12.1f}{:>12.1f}\n", name, median(v),
               *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  row("ours to ours", ours);
  row("ours to chromium", to_chromium);
  row("chromium to chromium", anchor);
  goal("ours_to_ours", median(ours), median(anchor), 1.5);
  goal("ours_to_chromium", median(to_chromium), median(anchor), 1.0);
  return 0;
}
