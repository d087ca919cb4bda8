#pragma once
// Two connection cores on a simulated network with a manual clock, wired as a driver would:
// each side gets one host candidate, trickled candidates go across as signaling would carry
// them, and every output is drained after every input.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "rtc/peer/peer_connection.hpp"
#include "rtc/testing/virtual_time.hpp"

namespace rtc::testing {

class PeerPair {
 public:
  explicit PeerPair(LinkConfig link = {}, uint32_t seed = 3, PeerConnectionSettings settings = {})
      : net_(link, seed) {
    addr_[0] = *SocketAddress::parse("10.0.0.1:40000");
    addr_[1] = *SocketAddress::parse("10.0.0.2:50000");
    for (auto& p : pc) p.emplace(std::move(*RTCPeerConnection::create(settings, now)));
  }

  // A side's host address; set before negotiating.
  void set_address(int side, SocketAddress a) { addr_[side] = a; }

  Instant now = Instant{} + std::chrono::hours(1);
  std::optional<RTCPeerConnection> pc[2];
  std::vector<CoreEvent> events[2];
  // Received messages go here unless `on_message` takes them.
  std::vector<ChannelMessage> messages[2];
  std::function<void(int side, ChannelMessage&)> on_message;
  // Lets a test change a description on its way across.
  std::function<void(int from, RTCSessionDescription&)> tamper;
  bool trickle = true;
  bool take_messages[2] = {true, true};  // false: a reader that falls behind
  // Sees every datagram a side sends, as it goes onto the network.
  std::function<void(int from, const std::vector<uint8_t>&)> on_wire;

  // Offer from `offerer`, answer from the other; host candidates added after each
  // set_local_description.
  void negotiate(int offerer) {
    const int answerer = 1 - offerer;
    auto offer = pc[offerer]->create_offer(std::nullopt, now);
    ASSERT_TRUE(offer) << offer.error().message;
    ASSERT_TRUE(pc[offerer]->set_local_description(*offer, now));
    gather(offerer);
    RTCSessionDescription sent =
        RTCSessionDescription::offer(trickle ? offer->sdp : pc[offerer]->local_description()->sdp);
    if (tamper) tamper(offerer, sent);
    auto applied = pc[answerer]->set_remote_description(sent, now);
    ASSERT_TRUE(applied) << applied.error().message;
    auto answer = pc[answerer]->create_answer(std::nullopt, now);
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(pc[answerer]->set_local_description(*answer, now));
    gather(answerer);
    RTCSessionDescription back = RTCSessionDescription::answer(
        trickle ? answer->sdp : pc[answerer]->local_description()->sdp);
    if (tamper) tamper(answerer, back);
    applied = pc[offerer]->set_remote_description(back, now);
    ASSERT_TRUE(applied) << applied.error().message;
    drain();
  }

  void gather(int side) {
    ice::RTCIceCandidateInit host;
    host.candidate =
        "candidate:" + ice::to_sdp_value(*ice::make_host_candidate(addr_[side], Protocol::kUdp));
    ASSERT_TRUE(pc[side]->add_local_candidate(host, now));
    ASSERT_TRUE(pc[side]->add_local_candidate({}, now));
    drain();
  }

  void drain() {
    for (int i = 0; i < 2; ++i) {
      while (auto p = pc[i]->poll_transmit()) {
        EXPECT_EQ(p->transport.local, addr_[i]);
        if (on_wire) on_wire(i, p->payload);
        if (p->transport.peer == addr_[1 - i]) net_.send(i, now, std::move(p->payload));
      }
      while (auto e = pc[i]->poll_event()) {
        if (auto* c = std::get_if<event::IceCandidate>(&*e); c && trickle) {
          pending_[1 - i].push_back(c->candidate.to_json());
        }
        events[i].push_back(std::move(*e));
      }
      if (pc[1 - i]->remote_description()) {
        for (auto& c : pending_[1 - i]) EXPECT_TRUE(pc[1 - i]->add_ice_candidate(c, now));
        pending_[1 - i].clear();
      }
      if (!take_messages[i]) continue;
      for (auto& m : pc[i]->take_data_channel_messages(now)) {
        if (on_message)
          on_message(i, m);
        else
          messages[i].push_back(std::move(m));
      }
    }
  }

  // Runs until `done` holds (checked after every delivery and timer) or `limit` passes.
  bool run(const std::function<bool()>& done, Duration limit = std::chrono::seconds(60)) {
    RTCPeerConnection* const cores[2] = {&*pc[0], &*pc[1]};
    return run_virtual_time<RTCPeerConnection>(
        now, net_, std::span<RTCPeerConnection* const, 2>(cores), [&](int) { drain(); },
        [&](int to, std::vector<uint8_t> d) {
          TaggedPacket p{now, {addr_[to], addr_[1 - to], Protocol::kUdp, {}}, std::move(d)};
          (void)pc[to]->handle_receive(now, p);
        },
        done, limit);
  }

  template <class E>
  std::vector<E> of(int side) const {
    std::vector<E> out;
    for (const auto& e : events[side])
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  bool saw_channel_event(int side, ChannelId id, datachannel::ChannelEventKind kind) const {
    for (const auto& e : of<event::DataChannel>(side))
      if (e.id == id && e.kind == kind) return true;
    return false;
  }
  // The channel the other side opened, as this side knows it.
  std::optional<ChannelId> find_label(int side, std::string_view label) const {
    for (auto id : pc[side]->data_channel_ids())
      if (pc[side]->data_channel(id)->label == label) return id;
    return std::nullopt;
  }

  SimNetwork& net() { return net_; }
  // The transport a datagram to `side` arrives on.
  TransportContext inbound(int side) const {
    return {addr_[side], addr_[1 - side], Protocol::kUdp, {}};
  }

 private:
  SimNetwork net_;
  SocketAddress addr_[2];
  std::vector<ice::RTCIceCandidateInit> pending_[2];
};

}  // namespace rtc::testing
