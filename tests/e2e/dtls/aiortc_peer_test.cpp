// Our DTLS, SCTP and data channels against aiortc's own DTLS and SCTP over loopback UDP
// (no ICE: aiortc_peer.py stands in for it), in both DTLS roles.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <sstream>

#include "rtc/datachannel/data_transport.hpp"
#include "tests/e2e/dtls/udp_loop.hpp"
#include "tq-base/hex.hpp"

namespace {

using namespace std::chrono_literals;
using namespace rtc;
using datachannel::ChannelEventKind;
using datachannel::ChannelId;
using datachannel::DataChannelInit;
using dtls::DtlsRole;

// Holds one long conversation with a Python child process, run once for each DTLS role. The child
// prints its port and fingerprint, the test answers with its own, and a UdpLoop then drives one
// DataTransport through opening, echoes, bulk transfer and closing. Each phase passes the run
// lambda a condition that is tested on every pass of the loop. Received items gather in two shared
// vectors: events keeps its whole history, while messages is cleared before the echoes and the
// bulk transfer so that old ones are not counted again.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class AiortcPeer : public ::testing::TestWithParam<DtlsRole> {};

TEST_P(AiortcPeer, ChannelsOpenBothWaysCarryEveryMessageKindAndCloseFromEitherSide) {
  if (!std::filesystem::exists(tq::test::kSystemPython) ||
      !tq::test::run_and_capture({tq::test::kSystemPython, "-c", "import aiortc"})) {
    GTEST_SKIP() << "python3-aiortc is not installed";
  }
  const DtlsRole ours = GetParam();
  e2e::Child peer;
  e2e::spawn(peer,
             {tq::test::kSystemPython, tq::test::source_dir() + "/tests/e2e/dtls/aiortc_peer.py",
              ours == DtlsRole::kClient ? "server" : "client"});
  // Importing aiortc takes seconds on a loaded machine; a peer that never starts still fails.
  auto ready = peer.wait_for("READY", 60s);
  ASSERT_FALSE(ready.empty());
  std::istringstream words(ready);
  std::string tag, fingerprint;
  uint16_t port = 0;
  // The extraction stops at white space, so the line must read tag, port, fingerprint; the hash
  // name is put in front below, before parsing.
  words >> tag >> port >> fingerprint;

  auto cert = dtls::Certificate::generate();
  ASSERT_TRUE(cert);
  auto fp = dtls::Fingerprint::parse("sha-256 " + fingerprint);
  ASSERT_TRUE(fp);
  datachannel::DataTransport e;
  ASSERT_TRUE(e.configure({*cert, ours, {*fp}}, sctp::SctpConfig{}));

  e2e::UdpLoop loop;
  loop.set_peer(port);
  // The child learns our port and fingerprint only from this line, so it has to go out before the
  // handshake starts.
  peer.write_line("PEER " + std::to_string(loop.port()) + " " + cert->fingerprint().value);

  auto echo = e.create_channel("echo", std::nullopt);
  // The "p", the 2 and the false come back in aiortc's report below as "False 2 p".
  auto lossy = e.create_channel("lossy", DataChannelInit{"p", {}, 2, {}, false});
  ASSERT_TRUE(echo && lossy);

  std::vector<datachannel::ChannelEvent> events;
  std::vector<datachannel::ChannelMessage> messages;
  auto drain = [&] {
    while (auto ev = e.poll_event())
      if (auto* c = std::get_if<datachannel::ChannelEvent>(&*ev)) events.push_back(*c);
    while (auto m = e.poll_message()) messages.push_back(std::move(*m));
  };
  // drain runs before each test of the condition, so a condition sees all that the last pass
  // received. What a condition sends leaves on the next pass, or in the next run if it returned
  // true.
  auto run = [&](auto done) {
    return loop.run([&] { return e.poll_transmit(); },
                    [&](Instant now, std::span<const uint8_t> d) { e.handle_receive(now, d); },
                    [&](Instant now) { e.handle_timeout(now); },
                    [&] {
                      drain();
                      return done();
                    },
                    60s);
  };
  // Searching the kept events lets this serve both as a stop condition and as a lookup afterwards.
  auto remote_channel = [&]() -> std::optional<ChannelId> {
    for (auto& ev : events)
      if (ev.kind == ChannelEventKind::kOpen && e.find(ev.id)->label == "from-aiortc") return ev.id;
    return std::nullopt;
  };
  e.start(std::chrono::steady_clock::now());
  ASSERT_TRUE(run([&] { return remote_channel().has_value() && messages.size() >= 3; }))
      << e.dtls()->failure();

  // aiortc's channel: the other stream parity, and its three messages, empty ones included.
  const ChannelId from = *remote_channel();
  // The DTLS client opens channels on even streams and the server on odd ones, so the two ends
  // cannot pick the same number. As client our echo has remainder 0 and aiortc's channel 1.
  const int parity = ours == DtlsRole::kClient ? 0 : 1;
  EXPECT_EQ(*e.find(*echo)->stream % 2, parity);
  EXPECT_EQ(*e.find(from)->stream % 2, 1 - parity);
  // The run stopped at three or more; this rejects a fourth and guards the indexing below.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].data, bytes("hello from aiortc"));
  EXPECT_TRUE(messages[0].is_string);
  EXPECT_TRUE(messages[1].data.empty());
  EXPECT_TRUE(messages[1].is_string);
  EXPECT_TRUE(messages[2].data.empty());
  EXPECT_FALSE(messages[2].is_string);

  // aiortc saw our channels with their options.
  auto echo_line = peer.wait_for("CHANNEL echo");
  // wait_for throws away the lines before its match, so echo is looked for first, in the order of
  // creation.
  EXPECT_NE(echo_line.find("True None -"), std::string::npos) << echo_line;
  auto lossy_line = peer.wait_for("CHANNEL lossy");
  EXPECT_NE(lossy_line.find("False 2 p"), std::string::npos) << lossy_line;

  // Echoes of every kind, one large (aiortc accepts up to 64 KiB).
  std::vector<uint8_t> big(60000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  const std::vector<std::pair<std::vector<uint8_t>, bool>> sent = {
      {bytes("text"), true}, {big, false}, {{}, true}, {{}, false}, {bytes("tail"), false}};
  messages.clear();
  for (auto& [data, text] : sent) ASSERT_TRUE(e.send(*echo, data, text));
  // The echo channel is ordered and reliable, so replies can be compared with sent by index.
  ASSERT_TRUE(run([&] { return messages.size() == sent.size(); }));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(messages[i].id, *echo);
    EXPECT_EQ(messages[i].data, sent[i].first) << i;
    EXPECT_EQ(messages[i].is_string, sent[i].second) << i;
  }

  // Megabytes both ways through aiortc's flow control, checked by SHA-256.
  auto sink = e.create_channel("sink", std::nullopt);
  auto source = e.create_channel("source", std::nullopt);
  ASSERT_TRUE(sink && source);
  const size_t total = 8u << 20;
  // Finalising ends the digest, so this may be called once for each context.
  auto hex = [](EVP_MD_CTX* ctx) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    return tq::base::to_hex({d, n});
  };
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> up(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      down(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(up.get(), EVP_sha256(), nullptr);
  EVP_DigestInit_ex(down.get(), EVP_sha256(), nullptr);
  size_t sent_up = 0, got_down = 0;
  bool asked = false, done_sent = false;
  std::string up_answer, down_answer;
  messages.clear();
  // The condition does the transfer itself, a portion on each pass, and returns false to let the
  // loop move datagrams.
  ASSERT_TRUE(run([&] {
    if (e.find(*sink)->ready_state != datachannel::ReadyState::kOpen) return false;
    if (!asked && e.find(*source)->ready_state == datachannel::ReadyState::kOpen) {
      // Set only when the send succeeds, so a refused request is tried again on the next pass.
      asked = e.send(*source, bytes("go " + std::to_string(total)), true).has_value();
    }
    // Stops queuing at 1 MiB so the loop gets to transmit and read acknowledgements. The 8 MiB
    // total makes 512 chunks of 16384 bytes.
    while (sent_up < total && e.find(*sink)->buffered_amount < (1u << 20)) {
      std::vector<uint8_t> chunk(std::min<size_t>(16384, total - sent_up));
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((sent_up + i) * 31);
      EVP_DigestUpdate(up.get(), chunk.data(), chunk.size());
      EXPECT_TRUE(e.send(*sink, chunk, false));
      sent_up += chunk.size();
    }
    // Sent on the same ordered channel as the data, so it arrives after the last chunk.
    if (sent_up == total && !done_sent) done_sent = e.send(*sink, bytes("done"), true).has_value();
    for (auto& m : messages) {
      if (m.id == *sink) up_answer.assign(m.data.begin(), m.data.end());
      // On source, binary messages are data and the text message is aiortc's digest of them.
      if (m.id == *source && !m.is_string) {
        EVP_DigestUpdate(down.get(), m.data.data(), m.data.size());
        got_down += m.data.size();
      } else if (m.id == *source) {
        down_answer.assign(m.data.begin(), m.data.end());
      }
    }
    // Without this the next pass would hash and count the same messages twice.
    messages.clear();
    return !up_answer.empty() && !down_answer.empty();
  }));
  EXPECT_EQ(up_answer, hex(up.get()));
  EXPECT_EQ(got_down, total);
  EXPECT_EQ(down_answer, hex(down.get()));

  // We close one channel; aiortc closes the other.
  ASSERT_TRUE(e.close_channel(*lossy));
  ASSERT_TRUE(e.send(*echo, bytes("close"), true));
  bool peer_closed_lossy = false;
  // A line from the child can be read only once, so its flag is kept outside the lambda;
  // echo_closed is worked out afresh from the kept events.
  ASSERT_TRUE(run([&] {
    // read_line counts whole milliseconds: give it a few to look at all.
    while (auto line = peer.process->read_line(5ms)) peer_closed_lossy |= *line == "CLOSED lossy";
    bool echo_closed = false;
    for (auto& ev : events) echo_closed |= ev.id == *echo && ev.kind == ChannelEventKind::kClose;
    return peer_closed_lossy && echo_closed;
  }));
  EXPECT_EQ(e.find(*echo)->ready_state, datachannel::ReadyState::kClosed);
  EXPECT_EQ(e.find(*lossy)->ready_state, datachannel::ReadyState::kClosed);
  peer.close_stdin();
}

INSTANTIATE_TEST_SUITE_P(Roles, AiortcPeer,
                         ::testing::Values(DtlsRole::kClient, DtlsRole::kServer));

}  // namespace
