// The peer-connection layer's offers and answers against headless Chromium and aiortc, built
// as the host session builds its connections. Connecting needs the connection driver; these
// tests stop at what descriptions decide.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rtc/peer/tests/video_settings.hpp"
#include "tests/e2e/peer/peer_harness.hpp"
#include "tests/support/subprocess.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/tests/scripted_driver.hpp"
#include "webrtc/rtp_transceiver/rtp_transceiver.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc::testing {
namespace {

using namespace std::chrono_literals;

using e2e::desc_line;
using e2e::parse_desc_line;

// Names rather than ids are compared, and sorting makes two snapshots comparable whatever order
// the kernel lists the threads in. Duplicates stay, so one extra thread sharing a name with
// another still shows. A thread that ends before its name is read gives an empty name.
std::vector<std::string> threads() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The SCTP library's one thread serves the whole process from its first association on.
    if (name != "SCTP iterator") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// How to start one foreign peer. The mode passed to `argv` is "answer" or "offer", and `available`
// is asked first so that a machine without the peer skips the test.
struct PeerProgram {
  const char* name;
  std::vector<std::string> (*argv)(const std::string& mode);
  bool (*available)();
};

// Both directions are piped because descriptions travel as single lines, ours on the peer's stdin
// and its own on stdout.
tq::test::SubprocessOptions piped() {
  tq::test::SubprocessOptions o;
  o.capture_stdout = true;
  o.pipe_stdin = true;
  return o;
}

std::string source(const std::string& rel) { return tq::test::source_dir() + "/" + rel; }

// The name is also the test's suffix, and the test compares it with "Chromium" to choose the
// expected video direction, so renaming an entry changes what is expected.
const PeerProgram kPeers[] = {
    {"Chromium",
     [](const std::string& mode) {
       return std::vector<std::string>{"/usr/bin/node",
                                       source("tests/e2e/webrtc/chromium_peer.mjs"), mode};
     },
     [] {
       return std::filesystem::exists("/usr/bin/chromium") &&
              std::filesystem::exists("/usr/bin/node") &&
              std::filesystem::exists(source("tests/e2e/chromium/node_modules/playwright-core"));
     }},
    {"Aiortc",
     [](const std::string& mode) {
       return std::vector<std::string>{tq::test::kSystemPython,
                                       source("tests/e2e/webrtc/aiortc_peer.py"), mode};
     },
     [] {
       // An interpreter without the module is not enough, so a child process tries the import. The
       // existence check comes first and spares that process where there is no interpreter.
       return std::filesystem::exists(tq::test::kSystemPython) &&
              tq::test::run_and_capture({tq::test::kSystemPython, "-c", "import aiortc"})
                  .has_value();
     }},
};

// The host's connection: the layer on the program's runtime, its channels, and the scripted
// driver in place of the one that owns sockets.
struct Host {
  // Everything is added before any description is made, so an offer from this host carries a video
  // section and a data section. The runtime, script and loop are ready here because their member
  // initializers run before this body.
  Host() {
    PeerConnectionBuilder b;
    b.with_runtime(runtime)
        .with_event_handler(std::make_shared<PeerConnectionEventHandler>())
        .with_udp_addrs({"0.0.0.0:0"})
        .with_tcp_addrs({"0.0.0.0:0"})
        .with_data_channel_send_limit(4194304)
        .with_driver_settings(DriverSettings{false, scripted(script)})
        .with_stack_settings(rtc::testing::video_settings());
    pc = *loop.run(b.build(), 2);
    // The host's one video track, added before its offer.
    rtc::TrackCoding h264;
    h264.ssrc = 0x51525354;
    // The codec is taken from the same settings the stack was built with, so the track asks for
    // one its media engine knows.
    h264.codec = rtc::testing::video_settings()
                     .media_engine.codecs(rtc::media::RtpCodecKind::kVideo)[0]
                     .capability;
    video = TrackLocalStaticRtp::make(
        {"video-track-0", "video-stream-0", rtc::media::RtpCodecKind::kVideo, "video", {h264}});
    EXPECT_TRUE(loop.run(pc->add_track(video), 2));
    for (const char* label : {"control", "input", "files", "tiles"})
      channels.push_back(*loop.run(pc->create_data_channel(label, std::nullopt), 2));
    // Unlike the four channels above, which take the default settings, this one gives up ordering.
    rtc::DataChannelInit unordered;
    unordered.ordered = false;
    channels.push_back(*loop.run(pc->create_data_channel("tiles-sync", unordered), 2));
  }
  // Exactly one transceiver is expected even after a remote offer: a second one would mean the
  // peer's video section did not pair with our track. With none, `at(0)` throws instead of reading
  // past the end.
  rtc::RTCRtpTransceiverDirection video_direction() {
    auto transceivers = loop.run(pc->get_transceivers(), 2);
    EXPECT_EQ(transceivers.size(), 1u);
    return *loop.run(transceivers.at(0)->current_direction(), 2);
  }
  // Reads the connection's state directly under its lock, without waiting. False therefore means
  // either that there is no SCTP transport or that the lock was held at that moment.
  bool has_sctp() {
    auto guard = pc->inner()->connection->try_lock();
    return guard && (*guard)->sctp_transport() != nullptr;
  }

  // Members are destroyed in reverse order, so the channels, track and connection release their
  // references before the runtime and the loop go.
  Loop loop;
  std::shared_ptr<Runtime> runtime = std::make_shared<AsioRuntime>(tq::base::Clock::steady(), 2);
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<TrackLocalStaticRtp> video;
  std::vector<std::shared_ptr<DataChannel>> channels;
};

// GoogleTest finds this by argument-dependent lookup; without it a parameter would be printed as
// raw bytes.
void PrintTo(const PeerProgram& p, std::ostream* os) { *os << p.name; }

class OfferAnswer : public ::testing::TestWithParam<PeerProgram> {};

// Runs both roles in turn, each with a fresh host and a fresh peer process: first our offer and
// the peer's answer, then the reverse. The thread snapshots around the inner block check that
// nothing outlives the hosts.
TEST_P(OfferAnswer, ThePeerAnswersOurOfferAndAcceptsOurAnswerToItsOwn) {
  if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " is not installed";
  // A sanitizer starts a helper thread of its own with the process's first new thread.
  std::thread([] {}).join();
  const auto threads_before = threads();
  {
    Host host;
    auto& loop = host.loop;

    // Our offer, answered by the peer.
    auto offer = loop.run(host.pc->create_offer(std::nullopt), 2);
    ASSERT_TRUE(offer) << offer.error().message;
    // An answer can only be applied while a local offer is pending, so this must precede the
    // remote description below.
    ASSERT_TRUE(loop.run(host.pc->set_local_description(*offer), 2));
    tq::test::Subprocess answerer(GetParam().argv("answer"), piped());
    ASSERT_TRUE(answerer.write_stdin(desc_line(*offer) + "\n"));
    auto line = answerer.read_line(60s);
    ASSERT_TRUE(line) << "no answer";
    auto answer = parse_desc_line(*line);
    ASSERT_TRUE(answer) << *line;
    EXPECT_EQ(answer->sdp_type, rtc::RTCSdpType::kAnswer);
    auto applied = loop.run(host.pc->set_remote_description(*answer), 2);
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_TRUE(host.has_sctp());
    EXPECT_EQ(loop.run(host.pc->current_remote_description(), 2)->sdp, answer->sdp);
    std::vector<std::string> report;
    // Collects the peer's report up to its "sections" line, or until a read yields nothing. That
    // line ends the loop, so it has to be last and the media line has to come before it.
    while (auto l = answerer.read_line(30s)) {
      report.push_back(*l);
      if (l->rfind("sections ", 0) == 0) break;
    }
    // `back()` on an empty vector is undefined, so an empty report must stop the test here.
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), "sections video application");
    EXPECT_NE(std::find(report.begin(), report.end(), "media video recvonly"), report.end());
    // The mirror of the peer's "recvonly": we send and it receives.
    EXPECT_EQ(host.video_direction(), rtc::RTCRtpTransceiverDirection::kSendonly);
    // Input is closed before waiting, so a peer still reading it sees the end and can exit.
    answerer.close_stdin();
    EXPECT_TRUE(answerer.wait(30s));
    EXPECT_EQ(host.script->command_names().front(), "WriteNotify");

    // The peer's offer, answered by us.
    Host other;
    tq::test::Subprocess offerer(GetParam().argv("offer"), piped());
    auto their_line = offerer.read_line(60s);
    ASSERT_TRUE(their_line) << "no offer";
    auto theirs = parse_desc_line(*their_line);
    ASSERT_TRUE(theirs) << *their_line;
    auto taken = other.loop.run(other.pc->set_remote_description(*theirs), 2);
    ASSERT_TRUE(taken) << taken.error().message;
    // An answer needs the remote offer in place, and it is applied locally before the peer gets to
    // see it.
    auto ours = other.loop.run(other.pc->create_answer(std::nullopt), 2);
    ASSERT_TRUE(ours) << ours.error().message;
    ASSERT_TRUE(other.loop.run(other.pc->set_local_description(*ours), 2));
    EXPECT_TRUE(other.has_sctp());
    ASSERT_TRUE(offerer.write_stdin(desc_line(*ours) + "\n"));
    auto verdict = offerer.read_line(60s);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, "accepted stable");
    // Chromium's receive-only video section takes our track's transceiver; aiortc offers data
    // only, which leaves it unnegotiated.
    EXPECT_EQ(other.video_direction(), std::string(GetParam().name) == "Chromium"
                                           ? rtc::RTCRtpTransceiverDirection::kSendonly
                                           : rtc::RTCRtpTransceiverDirection::kUnspecified);
    offerer.close_stdin();
    EXPECT_TRUE(offerer.wait(30s));

    // Close leaves no driver behind.
    for (auto* h : {&host, &other}) {
      // Each connection is closed on its own loop, and only then is its script asked whether the
      // driver was released.
      EXPECT_TRUE(h->loop.run(h->pc->close(), 2));
      EXPECT_TRUE(h->script->released());
    }
  }
  // Compared outside the block, once both hosts and both subprocess objects are destroyed.
  EXPECT_EQ(threads(), threads_before);
}

INSTANTIATE_TEST_SUITE_P(Peers, OfferAnswer, ::testing::ValuesIn(kPeers),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace webrtc::testing
