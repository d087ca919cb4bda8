/*
 * Connects the core, which does no I/O itself, to a real socket and clock. run_until passes
 * datagrams and timeouts in, and flush takes out packets, events and messages; the query methods
 * read the core's channels and the collected events.
 */
#include "tests/e2e/peer/udp_peer.hpp"

namespace rtc::test {

UdpPeer::UdpPeer(PeerConnectionSettings settings) {
  pc_.emplace(std::move(*RTCPeerConnection::create(std::move(settings), now())));
}

void UdpPeer::gather() {
  ice::RTCIceCandidateInit host;
  host.candidate =
      "candidate:" + ice::to_sdp_value(*ice::make_host_candidate(socket_.local(), Protocol::kUdp));
  (void)pc_->add_local_candidate(host, now());
  (void)pc_->add_local_candidate({}, now());
  // Sends what is already queued, as no loop is running yet.
  flush();
}

void UdpPeer::flush() {
  while (auto p = pc_->poll_transmit()) {
    // Port 5353 is multicast DNS; those packets are discarded before `drop` sees them.
    if (p->transport.peer.port() == 5353) continue;
    if (drop && drop(*p)) continue;
    socket_.send_to(p->transport.peer, p->payload);
  }
  while (auto e = pc_->poll_event()) events.push_back(std::move(*e));
  // Messages come after the packets, so whatever a callback queues for sending leaves at the next
  // flush.
  for (auto& m : pc_->take_data_channel_messages(now())) {
    if (on_message)
      on_message(m);
    else
      messages.push_back(std::move(m));
  }
}

bool UdpPeer::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  tq::test::SansIoSide side{
      [this] { flush(); },
      [this](const tq::test::LoopbackUdp::Datagram& d, Instant at) {
        TaggedPacket p{at,
                       TransportContext{socket_.local(), d.from, Protocol::kUdp, {}},
                       {d.payload.begin(), d.payload.end()}};
        (void)pc_->handle_receive(at, p);
      },
      [this] { return pc_->poll_timeout(); },
      [this](Instant at) { (void)pc_->handle_timeout(at); },
  };
  return tq::test::run_sans_io(socket_, side, done, limit);
}

// Each round has the whole `idle` time and ends early when the count changes. With 20 s, a change
// at 15 s starts a new 20 s, so there is no limit on the total.
bool UdpPeer::run_while_progressing(const std::function<bool()>& done,
                                    const std::function<uint64_t()>& progress,
                                    std::chrono::milliseconds idle) {
  for (;;) {
    const uint64_t before = progress();
    bool finished = false;
    if (!run_until(
            [&] {
              // `done` runs first, since it may itself move the count.
              finished = done();
              return finished || progress() != before;
            },
            idle))
      return false;
    if (finished) return true;
  }
}

std::optional<ChannelId> UdpPeer::find_label(std::string_view label) const {
  for (auto id : pc_->data_channel_ids())
    if (pc_->data_channel(id)->label == label) return id;
  return std::nullopt;
}

bool UdpPeer::channel_open(ChannelId id) const {
  // An unknown id gives null, which counts as not open.
  const auto* info = pc_->data_channel(id);
  return info != nullptr && info->ready_state == datachannel::ReadyState::kOpen;
}

// flush only appends to `events`, so an event from an earlier run still counts.
bool UdpPeer::saw(ChannelId id, datachannel::ChannelEventKind kind) const {
  for (const auto& e : events)
    if (auto* d = std::get_if<event::DataChannel>(&e); d && d->id == id && d->kind == kind)
      return true;
  return false;
}

}  // namespace rtc::test
