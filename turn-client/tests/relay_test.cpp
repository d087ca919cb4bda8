// Permissions, channel bindings and sending through an allocation, and relayed data coming in.
#include <gtest/gtest.h>

#include "turn-client/tests/fixture.hpp"

namespace turn::testing {
namespace {

// Each test starts with a live allocation on relayed and empty packet and event queues, because
// allocate consumes what it causes.
struct Relay : ClientFixture {
  void SetUp() override { allocate(); }
  const SocketAddress peer = addr("127.0.0.1:40000");
  const std::vector<uint8_t> data = {9, 8, 7};
};

// Follows one permission from missing to requested to granted. Sending is refused until the signed
// success arrives, and a refused send queues no packet.
TEST_F(Relay, PermissionsArePerAddressAndPort) {
  EXPECT_EQ(relay_write_to(c, relayed, now, data, peer).error().kind, ErrorKind::ErrNoPermission);
  EXPECT_TRUE(drain().empty());
  auto id = relay_ensure_permission(c, relayed, now, peer);
  ASSERT_TRUE(id && *id);
  Message req = sent();
  EXPECT_EQ(req.method(), Method::kCreatePermission);
  EXPECT_EQ(types_of(req),
            (std::vector<uint16_t>{attr::kXorPeerAddress, attr::kUsername, attr::kRealm,
                                   attr::kNonce, attr::kMessageIntegrity, attr::kFingerprint}));
  EXPECT_EQ(*req.get_xor_address(attr::kXorPeerAddress), peer);
  EXPECT_TRUE(req.check_integrity(key));

  // A forged grant does not count; the signed one does.
  ASSERT_TRUE(answer(reply(req, Class::kSuccess)));
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(answer(reply(req, Class::kSuccess), key));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::CreatePermissionResponse>(ev[0]).id, **id);
  EXPECT_EQ(std::get<event::CreatePermissionResponse>(ev[0]).peer, peer);

  // An empty optional means the permission is already in place and no request was started; an id
  // means one was.
  EXPECT_FALSE(*relay_ensure_permission(c, relayed, now, peer));
  EXPECT_TRUE(relay_write_to(c, relayed, now, data, peer));
  // Same IP address but port 40001 instead of 40000: the grant does not carry over.
  EXPECT_EQ(relay_write_to(c, relayed, now, data, addr("127.0.0.1:40001")).error().kind,
            ErrorKind::ErrNoPermission);
  // The relayed address selects the allocation, so one that is not known fails as a closed
  // connection before permissions matter.
  EXPECT_EQ(relay_write_to(c, addr("127.0.0.1:1"), now, data, peer).error().kind,
            ErrorKind::ErrConnClosed);
}

// After a refusal the peer's entry has to disappear, or the next ensure would find it and start no
// request. The second round of the loop depends on this, since it dereferences a fresh id.
TEST_F(Relay, RefusedPermissionIsRemovedAndAskedAgain) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  for (const auto& k : {Case{403, ErrorKind::Other}, Case{438, ErrorKind::ErrTryAgain}}) {
    auto id = relay_ensure_permission(c, relayed, now, peer);
    Message req = sent();
    // Two stale-nonce re-sends come first for a 438.
    for (int i = 0; k.code == 438 && i < 2; ++i) {
      ASSERT_TRUE(answer(unauthorized(req, 438)));
      req = sent();
    }
    Message m = reply(req, Class::kError);
    m.add_error_code(static_cast<uint16_t>(k.code), "Refused");
    // The final error brings its own nonce. The handler stores it in the allocation even though
    // the request failed, which the last line of the test checks.
    m.add_string(attr::kNonce, "nonce-9");
    ASSERT_TRUE(answer(m));
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    // The event carries the id first handed to the caller, not the wire id of the last re-send.
    EXPECT_EQ(std::get<event::CreatePermissionError>(ev[0]).id, **id);
    EXPECT_EQ(std::get<event::CreatePermissionError>(ev[0]).error.kind, k.kind);
    EXPECT_EQ(c.allocations.at(relayed).permissions.count(peer), 0u);
  }
  EXPECT_EQ(c.allocations.at(relayed).nonce, "nonce-9");
}

// Walks a binding from its first packet to ready. Data keeps flowing meanwhile: it travels in Send
// indications until the bind is confirmed, then in ChannelData.
TEST_F(Relay, FirstPacketBindsAChannelThenChannelDataFollows) {
  grant(peer);
  ASSERT_TRUE(relay_write_to(c, relayed, now, data, peer));
  auto out = drain();
  // One write queues two packets, the ChannelBind first and the data second.
  ASSERT_EQ(out.size(), 2u);
  auto bind = *Message::decode(out[0].payload);
  EXPECT_EQ(bind.method(), Method::kChannelBind);
  EXPECT_EQ(types_of(bind), (std::vector<uint16_t>{attr::kXorPeerAddress, attr::kChannelNumber,
                                                   attr::kUsername, attr::kRealm, attr::kNonce,
                                                   attr::kMessageIntegrity, attr::kFingerprint}));
  // The value is four bytes: the number 0x4000 in network order, then two reserved zero bytes.
  EXPECT_EQ(bind.find(attr::kChannelNumber)->value, (std::vector<uint8_t>{0x40, 0x00, 0, 0}));
  auto send = *Message::decode(out[1].payload);
  EXPECT_EQ(send.method(), Method::kSend);
  EXPECT_EQ(send.cls(), Class::kIndication);
  EXPECT_EQ(types_of(send),
            (std::vector<uint16_t>{attr::kData, attr::kXorPeerAddress, attr::kFingerprint}));
  EXPECT_EQ(send.find(attr::kData)->value, data);

  // Still requested: Send indications, never retransmitted.
  ASSERT_TRUE(relay_write_to(c, relayed, now, data, peer));
  // sent expects exactly one packet, so this also proves that a pending bind is not requested a
  // second time.
  EXPECT_EQ(sent().method(), Method::kSend);
  ASSERT_TRUE(answer(reply(bind, Class::kSuccess), key));
  ASSERT_TRUE(relay_write_to(c, relayed, now, data, peer));
  auto cd = drain();
  ASSERT_EQ(cd.size(), 1u);
  // Header 40 00 is the channel and 00 03 the data length. One zero byte pads the three data bytes
  // to four and is not counted in the length.
  EXPECT_EQ(cd[0].payload, (std::vector<uint8_t>{0x40, 0x00, 0x00, 0x03, 9, 8, 7, 0}));

  // Channel data from the server reaches the caller with the peer.
  ASSERT_TRUE(feed({0x40, 0x00, 0x00, 0x02, 5, 6, 0, 0}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  const auto& in = std::get<event::DataIndicationOrChannelData>(ev[0]);
  EXPECT_EQ(in.channel, 0x4000);
  EXPECT_EQ(in.peer, peer);
  EXPECT_EQ(in.data, (std::vector<uint8_t>{5, 6}));
}

// The total is the 4-byte header plus the data rounded up to a multiple of four: 5 bytes become 8,
// which gives 12. Empty data gets no padding.
TEST_F(Relay, ChannelDataIsPaddedToFourBytes) {
  const size_t sizes[][2] = {{0, 4}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 12}};
  for (auto [n, total] : sizes) {
    std::vector<uint8_t> payload(n, 0xAB);
    ASSERT_TRUE(relay_send_channel_data(c, now, payload, 0x4001));
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), total) << n;
    // Byte 3 is the low byte of the length field and holds the size before padding.
    EXPECT_EQ(out[0].payload[3], n);
    EXPECT_EQ(out[0].destination, server);
  }
}

// The limit itself does not refresh: at exactly 300 s one packet leaves, and one nanosecond later
// a ChannelBind goes ahead of the data.
TEST_F(Relay, BindingRefreshedOnlyByTrafficAfterStrictly300s) {
  grant(peer);
  ASSERT_TRUE(relay_write_to(c, relayed, now, data, peer));
  auto bind = *Message::decode(drain()[0].payload);
  ASSERT_TRUE(answer(reply(bind, Class::kSuccess), key));
  const Instant bound = now;
  ASSERT_TRUE(relay_write_to(c, relayed, bound + 300s, data, peer));
  EXPECT_EQ(drain().size(), 1u);  // ChannelData only
  ASSERT_TRUE(relay_write_to(c, relayed, bound + 300s + 1ns, data, peer));
  auto out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Message::decode(out[0].payload)->method(), Method::kChannelBind);
  EXPECT_EQ(out[1].payload[0], 0x40);  // still ChannelData while refreshing
  EXPECT_EQ(c.bindings_by_peer.at(peer.to_string()).state, BindingState::Refreshing);
}

// The binds of a and b are left unanswered, so a number counts as taken from the moment it is
// requested.
TEST_F(Relay, ChannelNumbersWrapAndSkipNumbersInUse) {
  const SocketAddress a = addr("127.0.0.1:40001");
  const SocketAddress b = addr("127.0.0.1:40002");
  const SocketAddress d = addr("127.0.0.1:40003");
  grant(a);
  grant(b);
  grant(d);
  ASSERT_TRUE(relay_write_to(c, relayed, now, data, a));
  EXPECT_EQ(c.bindings_by_peer.at(a.to_string()).number, 0x4000);
  ASSERT_TRUE(relay_write_to(c, relayed, now, data, b));
  EXPECT_EQ(c.bindings_by_peer.at(b.to_string()).number, 0x4001);
  // The queue has to be empty before the next grant, because its sent call expects a single
  // packet.
  drain();
  // Wrapped: 0x7FFF is free, 0x4000 and 0x4001 still belong to a and b.
  c.next_channel = 0x7FFF;
  ASSERT_TRUE(relay_write_to(c, relayed, now, data, d));
  EXPECT_EQ(c.bindings_by_peer.at(d.to_string()).number, 0x7FFF);
  const SocketAddress e = addr("127.0.0.1:40004");
  drain();
  grant(e);
  ASSERT_TRUE(relay_write_to(c, relayed, now, data, e));
  // After 0x7FFF the search wraps to 0x4000, passes it and 0x4001 as taken, and settles on 0x4002.
  EXPECT_EQ(c.bindings_by_peer.at(e.to_string()).number, 0x4002);
  EXPECT_EQ(c.channels_by_number.at(0x4000), a.to_string());

  // A refused bind removes only this peer's own number.
  auto out = drain();
  // The write queued the ChannelBind and then the Send indication, so the bind is second from the
  // end.
  auto bind = *Message::decode(out[out.size() - 2].payload);
  c.channels_by_number[0x4002] = a.to_string();  // the number moved on meanwhile
  Message refused = reply(bind, Class::kError);
  refused.add_error_code(400, "Bad Request");
  ASSERT_TRUE(answer(refused));
  EXPECT_EQ(c.bindings_by_peer.count(e.to_string()), 0u);
  EXPECT_EQ(c.channels_by_number.at(0x4002), a.to_string());
}

// One refresh request covers the whole allocation, with one XOR-PEER-ADDRESS per peer, including a
// peer whose own request is still unanswered.
TEST_F(Relay, PermissionRefreshListsEveryPeer) {
  // No peers: nothing sent at 120 s.
  now += 120s;
  turn_handle_timeout(c, now);
  EXPECT_TRUE(drain().empty());
  grant(peer);
  auto pending = relay_ensure_permission(c, relayed, now, addr("127.0.0.1:40009"));
  ASSERT_TRUE(pending && *pending);
  drain();
  now += 120s;
  turn_handle_timeout(c, now);
  auto out = drain();
  std::vector<Message> perms;
  // The pending request for port 40009 is overdue too and is retransmitted in the same timer call.
  // Leaving out its id keeps just the refresh.
  for (auto& t : out)
    if (auto m = Message::decode(t.payload);
        m && m->method() == Method::kCreatePermission && m->transaction_id() != **pending)
      perms.push_back(*m);
  ASSERT_EQ(perms.size(), 1u);
  size_t peers = 0;
  for (const auto& at : perms[0].attributes()) peers += at.type == attr::kXorPeerAddress;
  EXPECT_EQ(peers, 2u);
  // Its refusal changes nothing and reports nothing.
  Message refused = reply(perms[0], Class::kError);
  refused.add_error_code(403, "Forbidden");
  ASSERT_TRUE(answer(refused));
  EXPECT_TRUE(events().empty());
  // Unlike the refusal of a single peer's request, this one leaves both entries in place.
  EXPECT_EQ(c.allocations.at(relayed).permissions.size(), 2u);
}

// Indications are accepted without a signature. One from a Data message has no channel number,
// which tells the caller it did not come as ChannelData.
TEST_F(Relay, DataIndicationNeedsPeerAndData) {
  Message ind(Method::kData, Class::kIndication, rtc::stun::new_transaction_id());
  ind.add_xor_address(attr::kXorPeerAddress, peer);
  ind.add(attr::kData, data);
  ASSERT_TRUE(answer(ind));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(std::get<event::DataIndicationOrChannelData>(ev[0]).channel);
  Message bad(Method::kData, Class::kIndication, rtc::stun::new_transaction_id());
  bad.add_xor_address(attr::kXorPeerAddress, peer);
  EXPECT_EQ(answer(bad).error().kind, ErrorKind::ErrAttributeNotFound);
}

}  // namespace
}  // namespace turn::testing
