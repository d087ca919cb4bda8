/*
 * Cuts a received batch into datagrams and hands them over one at a time, awaiting each before the
 * next, so arrival order is kept. The relay manager is asked first, then the gatherer, and what
 * neither claims goes to the core.
 */
#include "webrtc/peer_connection/driver_inbound.hpp"

#include "tq-base/log.hpp"

namespace webrtc {

namespace {
auto& log() {
  static auto l = tq::base::logger("webrtc::peer_connection::driver");
  return l;
}
LogLimiter read_errors;
}  // namespace

// 2500 bytes with segment size 1200 give (0, 1200), (1200, 1200) and (2400, 100); zero bytes give
// an empty list.
std::vector<std::pair<size_t, size_t>> split_batch(size_t received, size_t segment_size) {
  std::vector<std::pair<size_t, size_t>> out;
  const size_t step = std::max<size_t>(segment_size, 1);
  for (size_t at = 0; at < received; at += step)
    out.emplace_back(at, std::min(step, received - at));
  return out;
}

Task<rtc::Result<void>> handle_datagram(DriverTransports* t, CoreInput core,
                                        rtc::TaggedPacket packet) {
  auto demux = t->relayer.demux_inbound(packet);
  if (demux.kind != TurnDemuxResult::Kind::NotTurn) {
    auto r = t->relayer.handle_inbound(std::move(packet));
    if (!r) co_return rtc::fail(r.error().display());
    co_return rtc::Result<void>{};
  }
  if (t->gatherer.owns_packet(packet)) co_return t->gatherer.handle_read(packet);
  co_return co_await core(std::move(packet));
}

Task<void> handle_datagram_batch(DriverTransports* t, std::function<Instant()> now, CoreInput core,
                                 ReceivedBatch batch) {
  // batch.bytes is only a view, read again after each await, so the caller must keep the buffer
  // unchanged until this task ends.
  for (auto [at, len] : split_batch(batch.bytes.size(), batch.segment_size)) {
    rtc::TaggedPacket p;
    p.now = now();
    p.transport = {batch.local, batch.peer, rtc::Protocol::kUdp, std::nullopt};
    auto part = batch.bytes.subspan(at, len);
    p.payload.assign(part.begin(), part.end());
    p.from_mdns_socket = batch.from_mdns_socket;
    auto r = co_await handle_datagram(t, core, std::move(p));
    // An error costs only its own datagram; the loop goes on.
    if (!r && read_errors.allow()) log()->error("handle_read error: {}", r.error().display());
  }
}

}  // namespace webrtc
