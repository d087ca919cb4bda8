/*
 * Runs a connection core in this process against a peer program in a child process. The session
 * descriptions cross as single lines of text over the child's input and output, and the channel
 * traffic then goes over UDP through UdpPeer. Its loop keeps calling the predicates passed to it,
 * and these also do work: they look up channels, send the bulk data and read the peer's output.
 * The peer's replies are then compared with what this side sent, received or configured.
 */
#pragma once
// The end-to-end scenario shared by the aiortc and Chromium peers: offer and answer in the
// given direction, channels opened both ways with their options checked, a few MiB each way
// checked by SHA-256 (integrity needs no more), closes from either side; or, with a tampered
// fingerprint, failure. The peer programs follow the same rules for channels by label (see
// aiortc_peer.py).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <sstream>

#include "tests/e2e/dtls/udp_loop.hpp"
#include "tests/e2e/peer/udp_peer.hpp"
#include "tq-base/base64.hpp"
#include "tq-base/hex.hpp"

namespace rtc::test {

using namespace std::chrono_literals;
using datachannel::ChannelEventKind;

inline std::string sha256_hex(const std::vector<uint8_t>& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return tq::base::to_hex(std::span<const uint8_t>(d, n));
}

// Lines of the peer program's stdout, read without blocking the socket loop.
struct PeerOutput {
  e2e::Child& child;
  std::vector<std::string> lines;
  // Reads until no line arrives within 2 ms, so a call with nothing to read costs about that long.
  void pump() {
    while (auto l = child.process->read_line(2ms)) lines.push_back(*l);
  }
  // Lines stay in `lines` after a match, so a line seen once is found again by later calls.
  bool has(std::string_view prefix) {
    pump();
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// Base64 turns the multi-line SDP into one word, which keeps the message to a single line and lets
// the reader split it at spaces.
inline std::string desc_line(const RTCSessionDescription& d) {
  return "desc " + std::string(to_string(d.sdp_type)) + " " + tq::base::base64_encode(d.sdp);
}

// Gives nullopt for another tag, an unknown SDP type or text that is not base64; callers assert on
// the result.
inline std::optional<RTCSessionDescription> parse_desc_line(const std::string& line) {
  std::istringstream words(line);
  std::string tag, type, text;
  words >> tag >> type >> text;
  auto bytes = tq::base::base64_decode(text);
  auto kind = parse_sdp_type(type);
  if (tag != "desc" || !bytes || !kind) return std::nullopt;
  return RTCSessionDescription{std::nullopt, std::string(bytes->begin(), bytes->end()), *kind};
}

// Offer and answer with the peer; `tamper` may change the peer's description first.
inline void negotiate(UdpPeer& us, e2e::Child& peer, bool we_offer,
                      const std::function<void(std::string&)>& tamper = {}) {
  if (we_offer) {
    auto offer = us.pc().create_offer(std::nullopt, UdpPeer::now());
    ASSERT_TRUE(offer);
    ASSERT_TRUE(us.pc().set_local_description(*offer, UdpPeer::now()));
    us.gather();
    // The description is read back after gather() instead of sending the offer as created: no
    // candidate is sent separately, so the peer can learn ours only from this text.
    peer.write_line(desc_line(*us.pc().local_description()));
    auto answer = parse_desc_line(peer.wait_for("desc answer", 30s));
    ASSERT_TRUE(answer);
    if (tamper) tamper(answer->sdp);
    auto applied = us.pc().set_remote_description(*answer, UdpPeer::now());
    ASSERT_TRUE(applied) << applied.error().message;
  } else {
    auto offer = parse_desc_line(peer.wait_for("desc offer", 30s));
    ASSERT_TRUE(offer);
    // Tampering has to come before set_remote_description, since the core works from the text it
    // is given there.
    if (tamper) tamper(offer->sdp);
    auto applied = us.pc().set_remote_description(*offer, UdpPeer::now());
    ASSERT_TRUE(applied) << applied.error().message;
    auto answer = us.pc().create_answer(std::nullopt, UdpPeer::now());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(us.pc().set_local_description(*answer, UdpPeer::now()));
    us.gather();
    peer.write_line(desc_line(*us.pc().local_description()));
  }
}

// Byte i is (i * 131 + 7) mod 256 within each 16384-byte block: 7, 138, 13 and so on, with byte
// 16384 back at 7.
inline std::vector<uint8_t> source_pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(((i % 16384) * 131 + 7) & 0xFF);
  return out;
}

inline void full_scenario(e2e::Child& peer, bool we_offer, size_t bulk = 4u << 20) {
  UdpPeer us;
  PeerOutput out{peer, {}};
  ChannelId sink = 0, source = 0, options = 0, closer = 0;
  auto open_ours = [&] {
    sink = *us.pc().create_data_channel("sink", std::nullopt, UdpPeer::now());
    source = *us.pc().create_data_channel("source", std::nullopt, UdpPeer::now());
    options = *us.pc().create_data_channel(
        "options", DataChannelInit{"opt-proto", {}, 2, {}, false}, UdpPeer::now());
    closer = *us.pc().create_data_channel("closer", std::nullopt, UdpPeer::now());
  };
  // Every message on our side, by channel.
  std::map<ChannelId, std::vector<std::string>> texts;
  std::vector<uint8_t> received;
  // Set before any traffic, so no message ends up in `us.messages`. Binary data on `source` is the
  // bulk transfer; the text that closes it, the peer's hash, goes to `texts` like everything else.
  us.on_message = [&](ChannelMessage& m) {
    if (m.id == source && !m.is_string) {
      received.insert(received.end(), m.data.begin(), m.data.end());
    } else {
      texts[m.id].emplace_back(m.data.begin(), m.data.end());
    }
  };
  // When we offer, the channels must exist first so that the offer has a data section to
  // negotiate. When we answer, the peer's offer brings that section and ours are opened once
  // connected.
  if (we_offer) open_ours();
  negotiate(us, peer, we_offer);
  ASSERT_TRUE(us.run_until(
      [&] { return us.pc().connection_state() == RTCPeerConnectionState::kConnected; }, 20s))
      << "connection state " << to_string(us.pc().connection_state());
  if (!we_offer) open_ours();

  std::optional<ChannelId> theirs;
  ASSERT_TRUE(us.run_until(
      [&] {
        // Looked up again on each call because the peer's channel appears only once its open
        // message has arrived; `theirs` is tested before it is dereferenced.
        theirs = us.find_label("from-peer");
        return us.channel_open(sink) && us.channel_open(source) && us.channel_open(options) &&
               us.channel_open(closer) && theirs && !texts[*theirs].empty();
      },
      20s))
      << "open: " << us.channel_open(sink) << us.channel_open(source) << us.channel_open(options)
      << us.channel_open(closer) << ", theirs " << theirs.has_value()
      << ", peer said: " << fmt::format("{}", fmt::join(out.lines, " | "));
  EXPECT_EQ(texts[*theirs][0], "hello from peer");
  const auto* info = us.pc().data_channel(*theirs);
  // The peer chose these options: unordered, with a lifetime of 3000 ms and therefore no
  // retransmit count, as a channel may have only one of the two limits.
  EXPECT_FALSE(info->ordered);
  EXPECT_EQ(info->max_packet_life_time, 3000);
  EXPECT_FALSE(info->max_retransmits);
  EXPECT_EQ(info->protocol, "peer-proto");

  // Our options as the peer sees them.
  ASSERT_TRUE(us.pc().send_text(options, "query", UdpPeer::now()));
  ASSERT_TRUE(us.run_until([&] { return !texts[options].empty(); }, 10s));
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(texts[options][0].rfind("opts false 2 ", 0), 0u) << texts[options][0];
  EXPECT_NE(texts[options][0].find(" opt-proto"), std::string::npos) << texts[options][0];

  // `bulk` each way at once, 16 KiB messages, our buffered amount under 4 MiB. A loaded
  // machine may be slow: the transfer fails only when it stops moving.
  ASSERT_TRUE(us.pc().send_text(source, "go " + std::to_string(bulk), UdpPeer::now()));
  // The smart pointer frees the context even when a failed ASSERT returns early.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owned(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
  EVP_MD_CTX* hash = owned.get();
  EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
  size_t sent = 0;
  bool ended = false;
  const auto chunk = source_pattern(16384);
  ASSERT_TRUE(us.run_while_progressing(
      [&] {
        // The limit is tested before each send, so the buffer may pass 4 MiB by less than one
        // message. `bulk` should be a multiple of 16384, because only whole messages go out: 20000
        // would send 32768 bytes.
        while (sent < bulk && us.pc().data_channel(sink)->buffered_amount < (4u << 20)) {
          std::vector<uint8_t> m(chunk.begin(), chunk.end());
          // The first byte becomes the message number modulo 256: 0 at sent = 0, 1 at 16384, 255
          // at the last message of 4 MiB. Otherwise all messages would be equal, and a swapped
          // pair would leave the hash unchanged.
          m[0] = static_cast<uint8_t>(sent >> 14);
          EVP_DigestUpdate(hash, m.data(), m.size());
          EXPECT_TRUE(us.pc().send(sink, m, UdpPeer::now()));
          sent += m.size();
        }
        // The predicate runs many times, so `ended` keeps the end marker to one. It follows the
        // last chunk on the same channel.
        if (sent >= bulk && !ended) {
          ended = true;
          EXPECT_TRUE(us.pc().send_text(sink, "end", UdpPeer::now()));
        }
        return !texts[sink].empty() && !texts[source].empty();
      },
      [&] { return sent - us.pc().data_channel(sink)->buffered_amount + received.size(); }, 20s))
      << "sent " << sent << ", received " << received.size() << " of " << bulk;
  unsigned char d[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(hash, d, &n);
  EXPECT_EQ(texts[sink][0],
            "sha " + tq::base::to_hex(std::span<const uint8_t>(d, n)) + " " + std::to_string(bulk));
  EXPECT_EQ(received.size(), bulk);
  EXPECT_EQ(texts[source][0], "sha " + sha256_hex(received));

  // We close one channel, the peer closes another.
  ASSERT_TRUE(us.pc().close_data_channel(closer, UdpPeer::now()));
  // The peer answers this text by closing `options`, which gives the close from its side.
  ASSERT_TRUE(us.pc().send_text(options, "close-me", UdpPeer::now()));
  ASSERT_TRUE(us.run_until(
      [&] {
        return out.has("closed closer") && us.saw(closer, ChannelEventKind::kClose) &&
               us.saw(options, ChannelEventKind::kClose);
      },
      15s))
      << "peer saw our close: " << out.has("closed closer")
      << ", we saw ours: " << us.saw(closer, ChannelEventKind::kClose)
      << ", we saw the peer's: " << us.saw(options, ChannelEventKind::kClose)
      << ", peer said: " << fmt::format("{}", fmt::join(out.lines, " | "));
  ASSERT_TRUE(us.pc().close(UdpPeer::now()));
  // The predicate never holds, so the loop simply runs for 200 ms to let the closing datagrams
  // leave; the false result is expected.
  us.run_until([] { return false; }, 200ms);
  EXPECT_EQ(us.pc().connection_state(), RTCPeerConnectionState::kClosed);
}

// The peer's fingerprint changed on the way: our side fails the connection.
inline void tampered_scenario(e2e::Child& peer, bool we_offer) {
  UdpPeer us;
  if (we_offer) {
    // Without a channel our offer would have nothing to negotiate.
    ASSERT_TRUE(us.pc().create_data_channel("x", std::nullopt, UdpPeer::now()));
  }
  negotiate(us, peer, we_offer, [](std::string& sdp) {
    size_t at = 0;
    while ((at = sdp.find("a=fingerprint:sha-256 ", at)) != std::string::npos) {
      // The searched text is 22 characters long, so this is the first hex digit of the
      // fingerprint. It always changes: "3F" becomes "0F" and "0A" becomes "1A". The loop alters
      // every SHA-256 fingerprint line, wherever it stands in the SDP.
      auto& c = sdp[at + 22];
      c = c == '0' ? '1' : '0';
      at += 22;
    }
  });
  EXPECT_TRUE(us.run_until(
      [&] { return us.pc().connection_state() == RTCPeerConnectionState::kFailed; }, 20s))
      << to_string(us.pc().connection_state());
  EXPECT_NE(us.pc().dtls_transport(), nullptr);
}

}  // namespace rtc::test
