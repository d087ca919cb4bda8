/*
 * Runs data channels over an SCTP association without I/O of its own: the caller feeds in packets
 * and timeouts, then polls packets, events and messages out. Input ends in service(), which takes
 * SCTP's events, opens waiting channels, pulls messages and flushes queues. Outgoing data waits in
 * a queue per channel until flush() can hand it to SCTP; blocked_ and in_progress_ say whether and
 * where sending may go on. by_stream_ leads from a stream to its channel for incoming data and
 * resets. Channels may be created before attach() and open once SCTP is connected.
 */
#include "rtc/datachannel/data_channels.hpp"

#include <algorithm>

#include "rtc/datachannel/dcep.hpp"
#include "tq-base/log.hpp"

namespace rtc::datachannel {
namespace {

using sctp::Ppid;

constexpr size_t kPiece = 64 * 1024;     // what one message hands SCTP at a time
constexpr size_t kClosedKept = 1024;     // closed channels still answering their operations
constexpr size_t kMessageOverhead = 64;  // charged per queued message, so empties are not free

uint32_t ppid(Ppid p) { return static_cast<uint32_t>(p); }

auto log() { return tq::base::logger("rtc::datachannel"); }

}  // namespace

DataChannels::Channel* DataChannels::get(ChannelId id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

const ChannelInfo* DataChannels::find(ChannelId id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second.info;
}

std::vector<ChannelId> DataChannels::ids() const {
  std::vector<ChannelId> out;
  for (const auto& [id, ch] : channels_) out.push_back(id);
  return out;
}

// Checks the options, stores the channel as connecting and opens it at once if SCTP is already
// connected. Otherwise service() opens it later, so an id returned here does not mean that the
// channel can send yet.
Result<ChannelId> DataChannels::create(std::string label,
                                       const std::optional<DataChannelInit>& init) {
  if (closed_) return fail(ErrorKind::kClosed, "connection closed");
  const DataChannelInit options = init.value_or(DataChannelInit{});
  if (options.max_packet_life_time && options.max_retransmits) {
    return fail(ErrorKind::kInvalidParameter,
                "both max_packet_life_time and max_retransmits was set");
  }
  if (options.protocol.size() > 65535) {
    return fail(ErrorKind::kInvalidParameter, "protocol is larger then 65535 bytes");
  }
  if (label.size() > 65535) {
    return fail(ErrorKind::kInvalidParameter, "label is larger then 65535 bytes");
  }
  if (options.negotiated) {
    // 65535 is reserved (RFC 8831 6.5).
    if (*options.negotiated == 65535) {
      return fail(ErrorKind::kInvalidParameter, "data channel id 65535 is reserved");
    }
    // A stream also counts as in use while a channel we closed still waits for the peer to reset
    // its side.
    if (by_stream_.count(*options.negotiated) != 0) {
      return fail(ErrorKind::kInvalidParameter, "data channel id is already in use");
    }
  }
  const ChannelId id = next_id_++;
  Channel ch;
  ch.info.label = std::move(label);
  ch.info.ordered = options.ordered;
  ch.info.max_packet_life_time = options.max_packet_life_time;
  ch.info.max_retransmits = options.max_retransmits;
  ch.info.protocol = options.protocol;
  ch.info.negotiated = options.negotiated.has_value();
  if (options.negotiated) {
    // A negotiated stream is known from the start, so it is claimed now and free_stream() will not
    // give it to another channel.
    ch.info.stream = *options.negotiated;
    by_stream_[*options.negotiated] = id;
  }
  auto& stored = channels_.emplace(id, std::move(ch)).first->second;
  if (attached() && sctp_->state() == sctp::SctpState::kConnected) {
    open_on_stream(id, stored);
    flush();
  }
  return id;
}

// The DTLS client takes even streams and the server odd ones, so both sides can open channels at
// once without a clash. With a limit of 4 a server tries 1 and 3. nullopt means that all streams
// of our parity are taken.
std::optional<uint16_t> DataChannels::free_stream() const {
  const uint32_t first = role_ == dtls::DtlsRole::kClient ? 0 : 1;
  uint32_t limit = attached() ? sctp_->outbound_streams() : 0;
  // With no stream count to go by, 1024 bounds the search.
  if (limit == 0) limit = 1024;
  for (uint32_t s = first; s < std::min<uint32_t>(limit, 65535); s += 2) {
    if (by_stream_.count(static_cast<uint16_t>(s)) == 0) return static_cast<uint16_t>(s);
  }
  return std::nullopt;
}

// Moves a connecting channel to open; in other states it does nothing, so service() may call it
// for all channels again and again. If no stream is free the channel stays connecting and gets
// another try on a later call.
void DataChannels::open_on_stream(ChannelId id, Channel& ch) {
  if (ch.info.ready_state != ReadyState::kConnecting) return;
  if (ch.info.negotiated) {
    // Both sides agreed on this channel beforehand, so there is no OPEN to acknowledge and
    // unordered sending may start at once.
    ch.ack_received = true;
  } else {
    auto stream = free_stream();
    if (!stream) {
      log()->warn("No free SCTP stream for data channel {}", id);
      return;
    }
    // The stream is chosen only now because its parity depends on the DTLS role, which attach()
    // brings.
    ch.info.stream = *stream;
    by_stream_[*stream] = id;
    DcepOpen open;
    open.ordered = ch.info.ordered;
    if (ch.info.max_retransmits) {
      open.reliability = Reliability::kMaxRetransmits;
      open.reliability_parameter = *ch.info.max_retransmits;
    } else if (ch.info.max_packet_life_time) {
      open.reliability = Reliability::kMaxLifetime;
      open.reliability_parameter = *ch.info.max_packet_life_time;
    }
    open.label = ch.info.label;
    open.protocol = ch.info.protocol;
    // A counted size of 0 keeps the OPEN out of buffered_amount, which covers user data.
    enqueue(id, ch, ppid(Ppid::kDcep), serialize_dcep(open), 0, true);
  }
  // The opener may send at once: the OPEN goes first on the same ordered stream.
  ch.info.ready_state = ReadyState::kOpen;
  events_.push_back({id, ChannelEventKind::kOpen});
}

void DataChannels::attach(sctp::SctpAssociation association, dtls::DtlsRole role) {
  sctp_.emplace(std::move(association));
  // The message count and the waiting resets belong to one association. An old count would make
  // resets of the new one due before their messages were pulled.
  pulled_ = 0;
  due_resets_.clear();
  // After close_all() a late association is stored but not attached, so no channel comes back to
  // life.
  attached_ = !closed_;
  role_ = role;
  service();
}

void DataChannels::handle_receive(Instant now, std::span<const uint8_t> packet) {
  if (!sctp_) return;
  sctp_->handle_receive(now, packet);
  service();
}

void DataChannels::handle_timeout(Instant now) {
  if (!sctp_) return;
  sctp_->handle_timeout(now);
  service();
}

// Asks for an association, not for attached(), so packets it still has to send can be fetched
// after abort().
std::optional<std::vector<uint8_t>> DataChannels::poll_transmit() {
  if (!sctp_) return std::nullopt;
  return sctp_->poll_transmit();
}

std::optional<Instant> DataChannels::poll_timeout() const {
  if (!sctp_) return std::nullopt;
  return sctp_->poll_timeout();
}

void DataChannels::abort() {
  close_all();
  if (sctp_) sctp_->close();
}

// Queues a message without sending it; callers see to the flush. `counted` is what it adds to
// buffered_amount, 0 for DCEP messages and for empty ones, whose single byte is filler.
void DataChannels::enqueue(ChannelId id, Channel& ch, uint32_t p, std::vector<uint8_t> data,
                           size_t counted, bool force_ordered) {
  const uint64_t before = ch.info.buffered_amount;
  ch.queue.push_back(Pending{p, std::move(data), 0, counted, force_ordered});
  ch.info.buffered_amount += counted;
  const uint64_t high = ch.info.buffered_amount_high_threshold;
  // The event marks the crossing, not the level: with a threshold of 100, going from 90 to 120
  // reports it and from 120 to 150 does not. A threshold of 0 never reports.
  if (before < high && ch.info.buffered_amount >= high) {
    events_.push_back({id, ChannelEventKind::kBufferedAmountHigh});
  }
}

Result<void> DataChannels::send(ChannelId id, std::span<const uint8_t> data, bool is_string) {
  Channel* ch = get(id);
  if (ch == nullptr) return fail(ErrorKind::kClosed, "data channel closed");
  if (ch->info.ready_state == ReadyState::kConnecting) {
    return fail(ErrorKind::kInvalidState, "data channel is not open yet");
  }
  if (ch->info.ready_state != ReadyState::kOpen) {
    return fail(ErrorKind::kClosed, "data channel closed");
  }
  if (data.empty()) {
    // SCTP cannot carry an empty message: one zero byte under the empty PPID (RFC 8831 6.6).
    enqueue(id, *ch, ppid(is_string ? Ppid::kStringEmpty : Ppid::kBinaryEmpty), {0}, 0);
  } else {
    enqueue(id, *ch, ppid(is_string ? Ppid::kString : Ppid::kBinary),
            std::vector<uint8_t>(data.begin(), data.end()), data.size());
  }
  flush();
  return {};
}

Result<void> DataChannels::set_buffered_amount_low_threshold(ChannelId id, uint32_t value) {
  Channel* ch = get(id);
  if (ch == nullptr) return fail(ErrorKind::kClosed, "data channel closed");
  ch->info.buffered_amount_low_threshold = value;
  return {};
}

Result<void> DataChannels::set_buffered_amount_high_threshold(ChannelId id, uint32_t value) {
  Channel* ch = get(id);
  if (ch == nullptr) return fail(ErrorKind::kClosed, "data channel closed");
  ch->info.buffered_amount_high_threshold = value;
  return {};
}

// Closing twice succeeds quietly as long as the channel is still kept. Success means that the
// close has begun: queued messages may still be on their way out.
Result<void> DataChannels::close(ChannelId id) {
  Channel* ch = get(id);
  if (ch == nullptr) return fail(ErrorKind::kClosed, "data channel closed");
  auto& state = ch->info.ready_state;
  if (state == ReadyState::kClosed || state == ReadyState::kClosing) return {};
  // With no stream to reset, no association, or an OPEN not yet sent, there is nothing to settle
  // with the peer, so the queue is dropped at once.
  if (!ch->info.stream || !attached() ||
      (state == ReadyState::kConnecting && !ch->info.negotiated)) {
    set_closed(id, *ch, true);
    return {};
  }
  // Closing, then closed at once; what is queued still goes out, then the stream is reset.
  // The stream stays ours until the peer resets its side too (RFC 8831 6.7).
  state = ReadyState::kClosing;
  // Set before set_closed(), which would otherwise release the stream while the peer's side is
  // still open.
  ch->close_requested = true;
  // With messages still queued, flush_channel() asks for the reset after the last one, so the
  // reset does not overtake them.
  if (ch->queue.empty()) request_reset(*ch);
  set_closed(id, *ch, false);
  flush();
  return {};
}

void DataChannels::request_reset(Channel& ch) {
  if (ch.reset_requested || !ch.info.stream || !attached()) return;
  // Both sides may close at about the same time; the flag keeps a stream from being reset twice
  // for one channel.
  ch.reset_requested = true;
  const uint16_t s = *ch.info.stream;
  sctp_->reset_streams({&s, 1});
}

void DataChannels::release_stream(ChannelId id, Channel& ch) {
  if (!ch.info.stream) return;
  auto it = by_stream_.find(*ch.info.stream);
  // The stream may already belong to a newer channel, whose entry must survive the release by the
  // old one.
  if (it != by_stream_.end() && it->second == id) by_stream_.erase(it);
}

// The first call for a channel reports kClose, later ones return early. With `drop_queue` false
// the queue lives on, and flush() still sends from a closed channel.
void DataChannels::set_closed(ChannelId id, Channel& ch, bool drop_queue) {
  if (ch.info.ready_state == ReadyState::kClosed) return;
  ch.info.ready_state = ReadyState::kClosed;
  if (drop_queue) {
    ch.queue.clear();
    ch.info.buffered_amount = 0;
    if (in_progress_ == id) in_progress_.reset();
  }
  if (!ch.close_requested) release_stream(id, ch);
  events_.push_back({id, ChannelEventKind::kClose});
  closed_order_.push_back(id);
  // The channel closed last is at the back, so the reference in the caller's hands stays valid
  // while the oldest is erased. Once an id is erased, find() gives null and operations on it
  // report a closed channel.
  while (closed_order_.size() > kClosedKept) {
    channels_.erase(closed_order_.front());
    closed_order_.pop_front();
  }
}

void DataChannels::close_all() {
  closed_ = true;
  for (auto& [id, ch] : channels_) {
    set_closed(id, ch, true);
    // set_closed() returns early for a channel that was closed before but still had messages to
    // send, so its queue is emptied here.
    ch.queue.clear();
    ch.info.buffered_amount = 0;
  }
  in_progress_.reset();
  attached_ = false;
}

// Hands the front message of one channel to SCTP; false when SCTP's buffer is full.
bool DataChannels::flush_channel(ChannelId id, Channel& ch) {
  if (ch.queue.empty()) return true;
  Pending& m = ch.queue.front();
  sctp::SendOptions options;
  const bool dcep = m.ppid == ppid(Ppid::kDcep);
  // Until the peer acknowledges our OPEN, everything goes ordered (RFC 8832 6).
  options.unordered = !ch.info.ordered && ch.ack_received && !m.ordered_override;
  if (!dcep) {
    // DCEP messages get no such limits: a lost OPEN or ACK would leave the two sides disagreeing
    // about the channel.
    options.max_retransmits = ch.info.max_retransmits;
    options.max_packet_life_time_ms = ch.info.max_packet_life_time;
  }
  while (m.offset < m.data.size()) {
    // If SCTP takes each piece whole, a message of 150000 bytes goes out as 65536, 65536 and
    // 18928, with `last` set on the third.
    const size_t piece = std::min(m.data.size() - m.offset, kPiece);
    const bool last = m.offset + piece == m.data.size();
    auto r = sctp_->send(*ch.info.stream, m.ppid,
                         std::span<const uint8_t>(m.data).subspan(m.offset, piece), last, options);
    if (!r) {
      log()->warn("Dropping a message of data channel {}: {}", id, r.error().message);
      break;
    }
    if (*r == 0) {
      blocked_ = true;
      // Once a first part is with SCTP, this message has to be finished before any other. At
      // offset 0 nothing has begun, and a later flush may start with another channel.
      if (m.offset > 0) in_progress_ = id;
      return false;
    }
    m.offset += *r;
    if (m.counted > 0) {
      const uint64_t before = ch.info.buffered_amount;
      ch.info.buffered_amount -= std::min<uint64_t>(*r, ch.info.buffered_amount);
      const uint64_t low = ch.info.buffered_amount_low_threshold;
      // Reported when the amount falls to the threshold or below it, not while it stays there.
      // With the threshold at 0 that is when the last counted byte leaves.
      if (before > low && ch.info.buffered_amount <= low) {
        events_.push_back({id, ChannelEventKind::kBufferedAmountLow});
      }
    }
  }
  if (in_progress_ == id) in_progress_.reset();
  // After a failed send the rest of the message still counts as buffered: failing at 40 of 100
  // bytes leaves 60 to take off.
  if (m.counted > 0 && m.offset < m.data.size()) {
    ch.info.buffered_amount -=
        std::min<uint64_t>(m.data.size() - m.offset, ch.info.buffered_amount);
  }
  ch.queue.pop_front();
  if (ch.queue.empty() && ch.close_requested) {
    request_reset(ch);
    // The peer's reset has already been handled, so no later one would free the stream.
    if (ch.peer_reset) release_stream(id, ch);
  }
  return true;
}

void DataChannels::flush() {
  // blocked_ stays set until SCTP reports kWritable, so a full buffer is not tried again with
  // every new message.
  if (!attached() || blocked_ || sctp_->state() != sctp::SctpState::kConnected) return;
  if (in_progress_) {
    Channel* ch = get(*in_progress_);
    // A false result means that SCTP filled up again. The unfinished message keeps its claim and
    // no other channel may send.
    if (ch != nullptr && !flush_channel(*in_progress_, *ch)) return;
    in_progress_.reset();
  }
  // One message per channel per round, so that a busy channel does not starve the others.
  for (bool any = true; any;) {
    any = false;
    for (auto& [id, ch] : channels_) {
      if (ch.queue.empty() || !ch.info.stream) continue;
      if (!flush_channel(id, ch)) return;
      any = any || !ch.queue.empty();
    }
  }
}

void DataChannels::on_dcep(uint16_t stream, std::span<const uint8_t> data) {
  auto message = parse_dcep(data);
  if (!message) {
    log()->debug("Ignoring a malformed DCEP message on stream {}", stream);
    return;
  }
  if (std::holds_alternative<DcepAck>(*message)) {
    auto it = by_stream_.find(stream);
    if (it != by_stream_.end()) {
      // From here on an unordered channel may really send unordered; see flush_channel().
      if (Channel* ch = get(it->second)) ch->ack_received = true;
    }
    return;
  }
  if (auto it = by_stream_.find(stream); it != by_stream_.end()) {
    // A stream whose channel we closed is free for the peer's next channel.
    const Channel* old = get(it->second);
    if (old != nullptr && old->info.ready_state != ReadyState::kClosed) {
      log()->debug("Ignoring DCEP OPEN on stream {} already in use", stream);
      return;
    }
    by_stream_.erase(it);
  }
  if (closed_) return;
  const auto& open = std::get<DcepOpen>(*message);
  const ChannelId id = next_id_++;
  Channel ch;
  ch.info.label = open.label;
  ch.info.protocol = open.protocol;
  ch.info.ordered = open.ordered;
  // DCEP carries 32 bits but the channel keeps 16, so 70000 becomes 65535 instead of wrapping to
  // 4464.
  const auto param = static_cast<uint16_t>(std::min<uint32_t>(open.reliability_parameter, 65535));
  if (open.reliability == Reliability::kMaxRetransmits) ch.info.max_retransmits = param;
  if (open.reliability == Reliability::kMaxLifetime) ch.info.max_packet_life_time = param;
  ch.info.stream = stream;
  ch.info.ready_state = ReadyState::kOpen;
  // The peer's OPEN has arrived, so there is no acknowledgement of our own to wait for.
  ch.ack_received = true;
  auto& stored = channels_.emplace(id, std::move(ch)).first->second;
  by_stream_[stream] = id;
  // The ACK leaves with the flush() that follows pull_messages() in both of its callers.
  enqueue(id, stored, ppid(Ppid::kDcep), serialize_dcep(DcepAck{}), 0, true);
  events_.push_back({id, ChannelEventKind::kOpen});
}

void DataChannels::on_message(sctp::SctpMessage m) {
  if (m.ppid == ppid(Ppid::kDcep)) {
    on_dcep(m.stream, m.data);
    return;
  }
  auto it = by_stream_.find(m.stream);
  if (it == by_stream_.end()) return;
  Channel* ch = get(it->second);
  // A channel stays mapped to its stream while the peer's reset is awaited, so late messages can
  // still arrive and are dropped.
  if (ch == nullptr || ch->info.ready_state == ReadyState::kClosed) return;
  ChannelMessage out{it->second, false, {}};
  switch (static_cast<Ppid>(m.ppid)) {
    case Ppid::kString:
      out.is_string = true;
      out.data = std::move(m.data);
      break;
    case Ppid::kBinary:
      out.data = std::move(m.data);
      break;
    case Ppid::kStringEmpty:
      out.is_string = true;
      break;
    // The one byte on the wire is filler and is not passed on: the application gets an empty
    // message.
    case Ppid::kBinaryEmpty:
      break;
    default:
      log()->debug("Ignoring a message with PPID {} on stream {}", m.ppid, m.stream);
      return;
  }
  // A message of 1000 bytes is charged 1064, an empty one 64. poll_message() has to take off the
  // same sum, or the limit drifts.
  message_bytes_ += out.data.size() + kMessageOverhead;
  messages_.push_back(std::move(out));
}

void DataChannels::on_incoming_reset(const std::vector<uint16_t>& streams) {
  for (uint16_t s : streams) {
    auto it = by_stream_.find(s);
    if (it == by_stream_.end()) continue;
    const ChannelId id = it->second;
    Channel* ch = get(id);
    if (ch != nullptr && in_progress_ == id && !ch->queue.empty()) {
      // SCTP holds the first part of our message on this stream and takes no other stream's
      // data until that message ends, nor resets a stream with data queued. One more byte
      // ends it (the peer drops it: its side is closed); our reset follows, and the stream
      // is free once that is out.
      Pending& m = ch->queue.front();
      // With 65536 of 70000 bytes handed over, the message shrinks to 65537, so the next piece is
      // one byte long and carries the end mark.
      m.data.resize(m.offset + 1);
      // buffered_amount is set to 0 below, so the filler byte must not be subtracted from it
      // later.
      m.counted = 0;
      ch->queue.erase(std::next(ch->queue.begin()), ch->queue.end());
      ch->info.buffered_amount = 0;
      // These two flags make flush_channel() finish the job: once the queue is empty it requests
      // our reset and frees the stream. Set before set_closed(), the first one also keeps the
      // stream claimed until then.
      ch->close_requested = true;
      ch->peer_reset = true;
      set_closed(id, *ch, false);
      continue;
    }
    by_stream_.erase(it);  // both directions are reset now, or about to be
    if (ch == nullptr) continue;
    // The peer closed its side; close ours too (RFC 8831 6.7).
    request_reset(*ch);
    set_closed(id, *ch, true);
  }
}

// Holds a reset back until the messages that came before it have been pulled and the application
// has taken those of the affected channels, so closing does not overtake data. Resets are applied
// in order: one that waits holds up those behind it.
void DataChannels::apply_due_resets() {
  while (!due_resets_.empty() && attached()) {
    const auto& reset = due_resets_.front();
    // With messages_before at 5 and three messages pulled, two more have to come out of SCTP
    // first.
    if (pulled_ < reset.messages_before) return;
    for (uint16_t s : reset.streams) {
      auto it = by_stream_.find(s);
      if (it == by_stream_.end()) continue;
      for (const auto& m : messages_)
        if (m.id == it->second) return;
    }
    // `reset` refers to the front entry, so the streams are moved out before the entry is popped.
    auto streams = std::move(due_resets_.front().streams);
    due_resets_.pop_front();
    on_incoming_reset(streams);
  }
}

void DataChannels::pull_messages() {
  // Stops once the application has receive_buffer_ bytes unread, and the rest stays with SCTP. The
  // check comes before each pull, so the last message may exceed the limit.
  while (attached() && message_bytes_ < receive_buffer_) {
    auto m = sctp_->poll_message();
    if (!m) break;
    ++pulled_;
    on_message(std::move(*m));
  }
  apply_due_resets();
}

void DataChannels::service() {
  if (!attached()) return;
  while (attached()) {
    auto e = sctp_->poll_event();
    if (!e) break;
    switch (e->kind) {
      case sctp::SctpEvent::Kind::kConnected:
        // Channels created before the connection was up get their streams here.
        for (auto& [id, ch] : channels_) open_on_stream(id, ch);
        break;
      case sctp::SctpEvent::Kind::kWritable:
        blocked_ = false;
        break;
      case sctp::SctpEvent::Kind::kIncomingStreamsReset:
        // The reset goes through the queue even if it could be applied now, which keeps it behind
        // earlier ones still waiting.
        due_resets_.push_back(std::move(*e));
        apply_due_resets();
        break;
      case sctp::SctpEvent::Kind::kOutgoingStreamsReset:
        break;
      case sctp::SctpEvent::Kind::kClosed:
        close_all();
        break;
    }
  }
  if (attached() && sctp_->state() == sctp::SctpState::kConnected) {
    // Covers an association that was already connected when attached, and channels that found no
    // free stream earlier.
    for (auto& [id, ch] : channels_) open_on_stream(id, ch);
  }
  pull_messages();
  // Comes last so that the OPENs, ACKs and room gained above are used in the same call.
  flush();
}

std::optional<ChannelEvent> DataChannels::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = events_.front();
  events_.pop_front();
  return e;
}

std::optional<ChannelMessage> DataChannels::poll_message() {
  if (messages_.empty()) return std::nullopt;
  auto m = std::move(messages_.front());
  messages_.pop_front();
  message_bytes_ -= m.data.size() + kMessageOverhead;
  // Taking a message may make room for more from SCTP, and pulling can queue an ACK, hence the
  // flush.
  if (message_bytes_ < receive_buffer_) {
    pull_messages();
    flush();
  } else if (!due_resets_.empty()) {
    // The buffer is still full, but the message just taken may be the last one a reset was waiting
    // for.
    apply_due_resets();
    flush();
  }
  return m;
}

}  // namespace rtc::datachannel
