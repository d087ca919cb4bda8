// The driver's commands, the gathering start, the core's events and the deliveries into the
// application's queues.
#include <fmt/format.h>

#include "tq-base/log.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/media_stream/track_remote/track_remote.hpp"
#include "webrtc/peer_connection/peer_connection_driver.hpp"
#include "webrtc/peer_connection/transport/turn_tcp.hpp"
#include "webrtc/rtp_transceiver/rtp_transceiver.hpp"

namespace webrtc {

namespace {

// The logger is made on the first call and kept for the life of the process, so later calls only
// return the reference.
auto& log() {
  static auto l = tq::base::logger("webrtc::peer_connection::driver");
  return l;
}
// Media failures and command failures are limited apart, so a flood of one kind cannot silence the
// other. allow() stands last in each condition and is therefore asked only once something has
// failed.
LogLimiter media_errors;
LogLimiter command_errors;

// False for kRecvonly, kInactive and an unspecified direction, so a command for such a transceiver
// is reported and dropped instead of reaching the core.
bool sends(rtc::RTCRtpTransceiverDirection d) {
  return d == rtc::RTCRtpTransceiverDirection::kSendrecv ||
         d == rtc::RTCRtpTransceiverDirection::kSendonly;
}
bool receives(rtc::RTCRtpTransceiverDirection d) {
  return d == rtc::RTCRtpTransceiverDirection::kSendrecv ||
         d == rtc::RTCRtpTransceiverDirection::kRecvonly;
}

// The switch has no default, so a compiler can point out an enumerator added later. A value
// outside the four yields nothing, and handle_core_event then drops the event.
std::optional<DataChannelEvent::Kind> item_kind(rtc::datachannel::ChannelEventKind k) {
  using K = rtc::datachannel::ChannelEventKind;
  switch (k) {
    case K::kOpen:
      return DataChannelEvent::Kind::Open;
    case K::kClose:
      return DataChannelEvent::Kind::Close;
    case K::kBufferedAmountLow:
      return DataChannelEvent::Kind::BufferedAmountLow;
    case K::kBufferedAmountHigh:
      return DataChannelEvent::Kind::BufferedAmountHigh;
  }
  return std::nullopt;
}

// Stores the sender unless a live queue is registered for the channel already.
bool register_data_channel_queue(DataChannelQueues& queues, rtc::datachannel::ChannelId id,
                                 primitives::Sender<DataChannelEvent> sender) {
  auto it = queues.find(id);
  // A registered queue that reads as closed counts as free, so an id that is used again gets the
  // new sender in place of the dead one.
  if (it != queues.end() && !it->second.is_closed()) return false;
  queues.insert_or_assign(id, std::move(sender));
  return true;
}

// An active connect's stream reaches the driver as a command; a driver that has gone drops it.
Task<void> deliver_incoming_stream(primitives::Sender<DriverEvent> sender, FourTuple key,
                                   std::shared_ptr<TcpStream> stream) {
  // Named first: g++ 12 destroys a temporary built inside a co_await expression twice.
  DriverEvent event{driver_event::IncomingTcpStream{key, std::move(stream)}};
  (void)co_await sender.send(std::move(event));
}

// Made outside any coroutine frame: g++ 12 destroys the captures of a lambda built inside one
// twice, which drops the driver's event sender once too often.
IncomingStreamSink incoming_stream_sink(primitives::Sender<DriverEvent> sender) {
  return [sender](FourTuple key, std::shared_ptr<TcpStream> s) {
    return deliver_incoming_stream(sender, key, std::move(s));
  };
}

}  // namespace

// Carries out one command and returns true for Close alone. The failures checked here are logged
// and the driver goes on. The time is read once at entry, so a wait for the connection lock does
// not move the time handed to the core.
Task<bool> PeerConnectionDriver::handle_event(DriverEvent event) {
  const Instant now = inner_->runtime->now();
  using namespace driver_event;
  if (auto* e1 = std::get_if<SenderRtp>(&event)) {
    auto core = co_await inner_->connection->lock();
    const auto& ts = core->get_transceivers();
    size_t i = static_cast<size_t>(e1->sender_id.value());
    // The sender id serves directly as the transceiver index: with two transceivers 0 and 1 can
    // pass, while 2 fails the bounds check before ts[2] is touched. The message about an unknown
    // id below also covers a direction that does not send and a sender without a track.
    if (i < ts.size() && sends(ts[i].direction) && ts[i].sender.track) {
      if (auto r = core->write_rtp(i, std::move(e1->packet), now); !r && command_errors.allow())
        log()->error("Failed to send RTP: {}", r.error().display());
    } else if (command_errors.allow()) {
      log()->error("Failed to send RTP due to unknown sender id RTCRtpSenderId({})", i);
    }
  } else if (auto* e2 = std::get_if<SenderRtcp>(&event)) {
    auto core = co_await inner_->connection->lock();
    const auto& ts = core->get_transceivers();
    size_t i = static_cast<size_t>(e2->sender_id.value());
    if (i < ts.size() && sends(ts[i].direction) && ts[i].sender.track) {
      if (auto r = core->write_rtcp(std::move(e2->packets), now); !r && command_errors.allow())
        log()->error("Failed to send RTCP: {}", r.error().display());
    } else if (command_errors.allow()) {
      log()->error("Failed to send RTCP feedback due to unknown sender id RTCRtpSenderId({})", i);
    }
  } else if (auto* e3 = std::get_if<ReceiverRtcp>(&event)) {
    auto core = co_await inner_->connection->lock();
    const auto& ts = core->get_transceivers();
    size_t i = static_cast<size_t>(e3->receiver_id.value());
    // Unlike the two sender branches this one asks for no track: a direction that receives is
    // enough to send feedback.
    if (i < ts.size() && receives(ts[i].direction)) {
      if (auto r = core->write_rtcp(std::move(e3->packets), now); !r && command_errors.allow())
        log()->error("Failed to send RTCP feedback: {}", r.error().display());
    } else if (command_errors.allow()) {
      log()->error("Failed to send RTCP feedback due to unknown receiver id RTCRtpReceiverId({})",
                   i);
    }
  } else if (auto* e4 = std::get_if<RemoteIceTcpPassiveCandidate>(&event)) {
    // Named first: g++ 12 destroys a temporary built inside a co_await expression twice, and
    // a sender destroyed twice counts down the command channel's senders until it reads as
    // closed, which ended the driver.
    IncomingStreamSink sink = incoming_stream_sink(inner_->driver_events);
    rtc::ice::Candidate remote = e4->candidate;
    auto runtime = inner_->runtime;
    co_await tcp_connect_active(std::move(remote), std::move(runtime), std::move(sink));
  } else if (auto* e5 = std::get_if<IncomingTcpStream>(&event)) {
    log()->trace("TCP stream connection established: {}", e5->four_tuple);
    {
      // The agent checks its active candidates only over a stream it knows of.
      auto core = co_await inner_->connection->lock();
      core->note_tcp_stream(e5->four_tuple.local_addr, e5->four_tuple.peer_addr, now);
    }
    t_.tcp.register_tcp_stream(e5->four_tuple, std::move(e5->stream));
  } else if (auto* e6 = std::get_if<UpdateIceConfiguration>(&event)) {
    // Only parked here; ice_gathering adopts it when the next gathering starts. A second update
    // before that replaces the first, so the latest servers and policy win.
    pending_ice_configuration_.emplace(std::move(e6->ice_servers), e6->ice_transport_policy);
  } else if (std::holds_alternative<IceGathering>(event)) {
    co_await ice_gathering();
  } else if (std::holds_alternative<Close>(event)) {
    release_relayer();
    co_return true;
  } else if (auto* e7 = std::get_if<TurnStreamConnected>(&event)) {
    start_turn_stream(t_.relayer, t_.tcp, inner_->runtime, *executor_, inner_->driver_events,
                      std::move(*e7));
  } else if (auto* e8 = std::get_if<TurnStreamFailed>(&event)) {
    t_.tcp.close_tcp_stream(e8->four_tuple);
    t_.relayer.note_transport_failure(e8->four_tuple);
    // The relayer learns of closed streams at once instead of at the next handle_core_events,
    // which drains the same list.
    for (const auto& key : t_.tcp.take_closed_turn_streams()) t_.relayer.note_stream_closed(key);
  }
  co_return false;
}

// Starts one round of gathering: adopt a parked configuration, arm the end marker, add the TCP
// candidates, then start the server-reflexive and relay work. A step that fails is logged and the
// next still runs. The results of the last two are collected later by handle_core_events.
Task<void> PeerConnectionDriver::ice_gathering() {
  if (pending_ice_configuration_) {
    auto [servers, policy] = std::move(*pending_ice_configuration_);
    // Moving the value out leaves the optional engaged, so without this reset the next gathering
    // would adopt a moved-from server list.
    pending_ice_configuration_.reset();
    // The gatherer and the relayer read servers first; the move into ice_servers_ must stay behind
    // both calls.
    t_.gatherer.reset(servers, policy);
    t_.relayer.rotate_credentials(servers, policy);
    ice_servers_ = std::move(servers);
    ice_transport_policy_ = policy;
  }
  // Each round owes one end marker, and both sources must report again before it is due. The flags
  // are set before gathering starts, so that a completion of this round is not wiped out by them.
  end_of_candidates_pending_ = true;
  srflx_gathering_done_ = false;
  relay_gathering_done_ = false;
  rtc::RTCIceTransportPolicy policy;
  {
    auto core = co_await inner_->connection->lock();
    // Read from the core, which set_configuration updates at once, while the driver's own copy
    // changes only when a parked update is adopted.
    policy = core->get_configuration().ice_transport_policy;
  }
  // Under the relay policy no TCP candidate of this host may be offered. The list is built before
  // the lock is taken, and the lock is then held until the whole list is added.
  if (policy != rtc::RTCIceTransportPolicy::kRelay) {
    auto candidates = t_.tcp.gather_tcp_candidates();
    auto core = co_await inner_->connection->lock();
    for (const auto& c : candidates) {
      log()->trace("TCP LocalIceCandidate {}", c.candidate);
      if (auto r = core->add_local_candidate(c, inner_->runtime->now()); !r)
        log()->error("Failed to add TCP local candidate: {}", r.error().display());
    }
  }
  if (auto r = co_await t_.gatherer.gather(); !r)
    log()->error("Failed to gather ice gathering: {}", r.error().display());
  if (auto r = co_await t_.relayer.start_allocations(); !r)
    log()->error("Failed to gather relay candidates: {}", r.error().display());
  spawn_turn_tcp_connects(t_.relayer, inner_->runtime, *executor_, inner_->driver_events);
}

// Gives the core the empty candidate that marks the end, once both sources are done. If the
// server-reflexive side ends first, that call returns because relay_gathering_done_ is still
// false; the relay side's call then passes all three checks.
Task<void> PeerConnectionDriver::add_end_of_candidates() {
  if (!(end_of_candidates_pending_ && srflx_gathering_done_ && relay_gathering_done_)) co_return;
  // Cleared before the lock is awaited and whatever the core answers, so one round asks for the
  // marker at most once.
  end_of_candidates_pending_ = false;
  auto core = co_await inner_->connection->lock();
  if (auto r = core->add_local_candidate(rtc::ice::RTCIceCandidateInit{}, inner_->runtime->now());
      !r)
    log()->error("Failed to add end_of_candidates: {}", r.error().display());
}

// One pass over what the gatherer, the relayer and the core have produced. Candidates are added
// before the core is drained, so events they raise can go out in the same pass.
Task<void> PeerConnectionDriver::handle_core_events() {
  while (auto e = t_.gatherer.gather_server_reflexive()) {
    if (std::holds_alternative<StunComplete>(*e)) {
      srflx_gathering_done_ = true;
      // add_end_of_candidates takes the connection lock itself, so this branch must finish before
      // the loop body takes that lock for a candidate.
      co_await add_end_of_candidates();
      continue;
    }
    const auto& init = std::get<StunCandidate>(*e).init;
    log()->trace("LocalIceCandidate {}", init.candidate);
    auto core = co_await inner_->connection->lock();
    if (auto r = core->add_local_candidate(init, inner_->runtime->now()); !r)
      log()->error("Failed to add local candidate: {}", r.error().display());
  }
  while (auto e = t_.relayer.handle_event()) {
    if (std::holds_alternative<RelayGatheringEnd>(*e)) {
      relay_gathering_done_ = true;
      co_await add_end_of_candidates();
      continue;
    }
    auto init = rtc::ice::to_init(std::get<LocalRelayCandidate>(*e).candidate);
    log()->trace("LocalRelayCandidate {}", init.candidate);
    auto core = co_await inner_->connection->lock();
    if (auto r = core->add_local_candidate(init, inner_->runtime->now()); !r)
      log()->error("Failed to add relay local candidate: {}", r.error().display());
  }
  // The relayer hears of closed streams before it is asked which ones to close, so a decision it
  // draws from a closure can take effect in this pass.
  for (const auto& key : t_.tcp.take_closed_turn_streams()) t_.relayer.note_stream_closed(key);
  for (const auto& key : t_.relayer.take_streams_to_close()) t_.tcp.close_tcp_stream(key);
  spawn_turn_tcp_connects(t_.relayer, inner_->runtime, *executor_, inner_->driver_events);

  std::vector<rtc::CoreEvent> events;
  {
    auto core = co_await inner_->connection->lock();
    drain_core(*core);
    // The exchange leaves core_events_ empty for the next drain. The events are handled only after
    // the lock is released: handlers are application code and may call connection methods that
    // take the same lock.
    events = std::exchange(core_events_, {});
  }
  for (auto& e : events) co_await handle_core_event(std::move(e));
}

// Passes one core event on and waits for the application's handler, so events arrive in order and
// a slow handler holds up those behind it. Data channel and track events also need a queue and a
// handle; kinds not named here are ignored.
Task<void> PeerConnectionDriver::handle_core_event(rtc::CoreEvent event) {
  auto handler = inner_->event_handler;
  if (std::holds_alternative<rtc::event::NegotiationNeeded>(event)) {
    co_await handler->on_negotiation_needed();
  } else if (auto* e9 = std::get_if<rtc::event::IceCandidate>(&event)) {
    co_await handler->on_ice_candidate(std::move(e9->candidate));
  } else if (auto* e10 = std::get_if<rtc::event::IceCandidateError>(&event)) {
    co_await handler->on_ice_candidate_error(std::move(e10->error));
  } else if (auto* e11 = std::get_if<rtc::event::SignalingStateChange>(&event)) {
    co_await handler->on_signaling_state_change(e11->state);
  } else if (auto* e12 = std::get_if<rtc::event::IceConnectionStateChange>(&event)) {
    co_await handler->on_ice_connection_state_change(e12->state);
  } else if (auto* e13 = std::get_if<rtc::event::IceGatheringStateChange>(&event)) {
    co_await handler->on_ice_gathering_state_change(e13->state);
  } else if (auto* e14 = std::get_if<rtc::event::ConnectionStateChange>(&event)) {
    co_await handler->on_connection_state_change(e14->state);
  } else if (auto* e15 = std::get_if<rtc::event::DataChannel>(&event)) {
    auto kind = item_kind(e15->kind);
    if (!kind) co_return;
    if (*kind == DataChannelEvent::Kind::Open) {
      bool known;
      {
        auto core = co_await inner_->connection->lock();
        // An open event for a channel the core no longer holds creates neither queue nor handle.
        // The item still goes to handle_data_channel_message, which logs it if no queue is
        // registered.
        known = core->data_channel(e15->id) != nullptr;
      }
      if (known) {
        auto [sender, queue] = primitives::channel<DataChannelEvent>(primitives::kChannelCapacity);
        bool stored;
        {
          auto queues = co_await inner_->data_channel_queues->lock();
          // When a live queue is already registered, the new pair is dropped unused and the
          // application is not handed a second handle for the channel.
          stored = register_data_channel_queue(*queues, e15->id, std::move(sender));
        }
        // A remote channel's handle comes before its open event.
        if (stored) {
          auto channel = std::make_shared<DataChannel>(inner_, std::move(queue), e15->id);
          co_await handler->on_data_channel(std::move(channel));
        }
      }
    }
    DataChannelEvent item = DataChannelEvent::of(*kind);
    // For a new remote channel the open event is queued only after on_data_channel has finished,
    // so a handler must not wait for that event inside the callback.
    co_await handle_data_channel_message(e15->id, std::move(item));
  } else if (auto* e16 = std::get_if<rtc::event::Track>(&event)) {
    co_await handle_track_open(std::move(*e16));
  }
}

// Finds or creates the remote track for an opened receiver, records its codec, queues OnOpen and
// only then shows a new track to the application. A further open with a known track id creates
// nothing but still adds its codec and queues another OnOpen.
Task<void> PeerConnectionDriver::handle_track_open(rtc::event::Track event) {
  const uint64_t index = event.receiver;
  std::optional<TrackDescription> description;
  std::optional<rtc::TrackCoding> coding;  // of the codec the first packet named
  {
    auto core = co_await inner_->connection->lock();
    const auto& ts = core->get_transceivers();
    // If the index is out of range or the direction does not receive, description stays empty. No
    // track is then created, though one registered earlier is still found below.
    if (index < ts.size() && receives(ts[index].direction)) {
      if (auto d = core->remote_track(index)) description = std::move(*d);
      for (const auto& c : ts[index].negotiated) {
        // The first negotiated codec with the event's payload type is taken: for 96 out of 96 and
        // 97, the entry for 96. With no match coding stays empty and the track's codec list is
        // left as it is.
        if (c.payload_type.value() != event.payload_type) continue;
        rtc::TrackCoding k;
        if (ts[index].receiver.ssrc) k.ssrc = ts[index].receiver.ssrc->value();
        k.codec = c.capability;
        coding = std::move(k);
        break;
      }
    }
  }
  std::shared_ptr<TrackRemote> created;
  if (description) {
    bool known;
    {
      auto tracks = co_await inner_->remote_tracks->lock();
      known = tracks->count(event.track_id) != 0;
    }
    if (!known) {
      auto [sender, queue] = primitives::channel<TrackRemoteEvent>(primitives::kChannelCapacity);
      // The channel is split here: the handle keeps the receiving end for the application, while
      // the state stored in the registry keeps the sender through which this driver delivers.
      created = std::make_shared<TrackRemote>(*description, inner_->driver_events, std::move(queue),
                                              RTCRtpReceiverId(index));
      (void)co_await attach_receiver(inner_, index, created);
      // The registry was unlocked while the receiver was attached, so it is locked again.
      // Registering comes last, which means deliver_media cannot find the track before its
      // receiver is in place.
      auto tracks = co_await inner_->remote_tracks->lock();
      (*tracks)[event.track_id] = created->state(std::move(sender));
    }
  }

  std::shared_ptr<TrackRemoteState> state;
  {
    auto tracks = co_await inner_->remote_tracks->lock();
    // Looked up afresh, so that a new track and one known before take the same path from here on.
    if (auto it = tracks->find(event.track_id); it != tracks->end()) state = it->second;
  }
  if (!state) {
    log()->error("Failed to get track_remote: {} for RTCTrackEvent", event.track_id);
    co_return;
  }
  if (coding) {
    // A codec is added to the track once, however many opens name it.
    auto record = co_await state->description->lock();
    bool present = false;
    // Only the codec is compared. A second open with the same codec but another ssrc adds no
    // entry.
    for (const auto& k : record->codings) present = present || k.codec == coding->codec;
    if (!present) record->codings.push_back(std::move(*coding));
  }
  RTCTrackEventInit init;
  init.receiver_id = RTCRtpReceiverId(index);
  init.transceiver = index;
  if (description && !description->stream_id.empty())
    init.stream_ids.push_back(description->stream_id);
  TrackRemoteEvent item = track_remote_event::OnOpen{std::move(init)};
  // try_send does not wait, so a track nobody reads cannot stall the driver. The price is that an
  // OnOpen refused by a full queue is logged and lost, not parked as data channel events are.
  if (auto refused = state->events.try_send(std::move(item)))
    log()->error("Failed to send RTCTrackEvent {} to track remote {}: {}", "OnOpen", event.track_id,
                 refused->kind_name());
  // After the open event was offered, so that it is the first thing the new track reads.
  if (created) co_await inner_->event_handler->on_track(std::move(created));
}

// Puts one event into the channel's queue without waiting. A full queue parks the event for
// retry_parked_data_channel_events; an unregistered channel or a queue without a receiver drops
// it.
Task<void> PeerConnectionDriver::handle_data_channel_message(rtc::datachannel::ChannelId id,
                                                             DataChannelEvent item) {
  if (auto p = parked_.find(id); p != parked_.end()) {
    park(p->second, std::move(item));  // behind what is parked already: order is kept
    co_return;
  }
  primitives::Sender<DataChannelEvent> sender;
  {
    auto queues = co_await inner_->data_channel_queues->lock();
    auto it = queues->find(id);
    // The sender is copied out so that the registry is unlocked again before the send; it stays
    // empty, and tests false, when the id is unknown.
    if (it != queues->end()) sender = it->second;
  }
  if (!sender) {
    log()->error("Failed to get data_channel: {} for event", id);
    co_return;
  }
  if (auto refused = sender.try_send(std::move(item))) {
    if (refused->kind == primitives::TrySendError<DataChannelEvent>::Kind::Full) {
      // A full queue hands the item back inside the refusal, so nothing is lost. From now on this
      // entry in parked_ sends later events for the channel to the list as well.
      park(parked_[id], std::move(refused->item));
      inner_->event_backlog.store(true);
    } else {
      log()->debug("data channel {} has no live receiver", id);
    }
  }
}

void PeerConnectionDriver::park(std::deque<DataChannelEvent>& list, DataChannelEvent item) {
  // A channel that only sends gets a buffered-amount event for each message that leaves, and
  // its queue fills with them when nobody reads it. The newer crossing supersedes the older
  // one, so such a list holds one of them at its end instead of growing.
  if (is_threshold_event(item.kind) && !list.empty() && is_threshold_event(list.back().kind)) {
    // Only the last entry is compared: a message followed by a low event becomes the message and a
    // high event when a high one arrives. A low event that has a message behind it stays, because
    // the new one goes after that message.
    list.back() = std::move(item);
    return;
  }
  list.push_back(std::move(item));
}

// With channel 1 holding only a low event the result is false; once channel 2 also holds a message
// it is true, and deliver_media_items stops taking messages for the whole connection.
bool PeerConnectionDriver::parked_events_hold_intake() const {
  // Only parked messages and open or close events hold back the core's messages: a channel
  // nobody reads, holding nothing but a buffered-amount event, must not stop every other
  // channel of the connection.
  for (const auto& [id, items] : parked_)
    for (const auto& item : items)
      if (!is_threshold_event(item.kind)) return true;
  return false;
}

// Offers the parked events to their queues again, oldest first for each channel, and returns
// whether any are still parked.
Task<bool> PeerConnectionDriver::retry_parked_data_channel_events() {
  if (parked_.empty()) co_return false;
  DataChannelQueues copy;
  {
    auto queues = co_await inner_->data_channel_queues->lock();
    // The retries work on a copy of the map, so the registry is not locked during the sends.
    copy = *queues;
  }
  for (auto& [id, items] : parked_) {
    auto it = copy.find(id);
    if (it == copy.end()) {
      // The channel is no longer registered, so nobody can receive its events. The emptied entry
      // is removed after the loop.
      items.clear();
      continue;
    }
    while (!items.empty()) {
      auto refused = it->second.try_send(std::move(items.front()));
      if (!refused) {
        items.pop_front();
        continue;
      }
      if (refused->kind == primitives::TrySendError<DataChannelEvent>::Kind::Full) {
        // The front item was moved into try_send and must be put back, or the list would begin
        // with a moved-from event. With a, b and c parked and one free slot, a leaves, b is
        // refused and restored, and b and c remain in order.
        items.front() = std::move(refused->item);
      } else {
        items.clear();
      }
      break;
    }
  }
  // Erased after the loop, since erasing inside it would invalidate the iterator. Empty entries
  // must go: handle_data_channel_message parks whenever an entry exists, even with free space in
  // the queue.
  std::erase_if(parked_, [](const auto& kv) { return kv.second.empty(); });
  bool remain = !parked_.empty();
  inner_->event_backlog.store(remain);
  co_return remain;
}

// Routes one item by track id. RTP goes to remote tracks only; RTCP tries the remote tracks first
// and then the local ones, so an id present in both is served as remote. Items that cannot be
// delivered are dropped and logged within the limit.
Task<void> PeerConnectionDriver::deliver_media(std::string id, rtc::MediaItem item) {
  if (auto* rtp = item.rtp()) {
    // The registry stays locked across the send: a track replaced meanwhile never gets a
    // packet meant for the one before.
    auto tracks = co_await inner_->remote_tracks->lock();
    auto it = tracks->find(id);
    if (it == tracks->end()) {
      if (media_errors.allow()) log()->error("Failed to get track_remote: {} for RtpPacket", id);
      co_return;
    }
    TrackRemoteEvent event = track_remote_event::OnRtpPacket{std::move(*rtp)};
    if (auto refused = it->second->events.try_send(std::move(event));
        refused && media_errors.allow())
      log()->error("Failed to send RtpPacket to track remote {}: {}", id,
                   refused->render(debug_string(refused->item)));
    co_return;
  }
  auto* rtcp = item.rtcp();
  if (rtcp == nullptr) co_return;
  primitives::Sender<TrackRemoteEvent> remote;
  {
    auto tracks = co_await inner_->remote_tracks->lock();
    // For RTCP the sender is copied and the registry released before the send, unlike the RTP path
    // above.
    if (auto it = tracks->find(id); it != tracks->end()) remote = it->second->events;
  }
  if (remote) {
    TrackRemoteEvent event = track_remote_event::OnRtcpPacket{std::move(*rtcp)};
    if (auto refused = remote.try_send(std::move(event)); refused && media_errors.allow())
      log()->error("Failed to send RtcpPacket to track remote {}: {}", id,
                   refused->render(debug_string(refused->item)));
    co_return;
  }
  primitives::Sender<LocalTrackRtcpItem> local;
  {
    auto tracks = co_await inner_->local_track_rtcp->lock();
    if (auto it = tracks->find(id); it != tracks->end()) local = it->second;
  }
  if (!local) {
    if (media_errors.allow()) log()->error("Failed to route RtcpPacket: no track for {}", id);
    co_return;
  }
  // The packets of one item travel as a single queue entry, so a refusal loses them together; the
  // log gives their number.
  if (auto refused = local.try_send(std::move(*rtcp)); refused && media_errors.allow())
    log()->error("Failed to send RtcpPacket to track local {}: {}", id,
                 refused->render(fmt::format("{} packets", refused->item.size())));
}

// Moves media and then data channel messages from the core to the application. Returns true when
// there was something to deliver or the core produced packets.
Task<bool> PeerConnectionDriver::deliver_media_items() {
  std::vector<rtc::MediaItem> media;
  std::vector<std::string> local_track_ids;
  {
    auto core = co_await inner_->connection->lock();
    media = core->take_media();
    const auto& ts = core->get_transceivers();
    for (const auto& m : media) {
      // The ids are resolved under the same lock that took the media, while the transceiver
      // indexes still fit. The list holds receiver track ids too. An index out of range or a
      // sender without a track gives an empty id.
      std::string id;
      if (m.transceiver < ts.size()) {
        const auto& t = ts[m.transceiver];
        id = m.for_sender ? (t.sender.track ? t.sender.track->id : "") : t.receiver.track_id;
      }
      local_track_ids.push_back(std::move(id));
    }
  }
  for (size_t i = 0; i < media.size(); ++i)
    co_await deliver_media(local_track_ids[i], std::move(media[i]));
  // While a message, open or close event is still parked, the core's messages are left where they
  // are, so a slow reader causes back-pressure instead of a growing list. The retry must come
  // first, as it may clear the backlog.
  if (co_await retry_parked_data_channel_events() && parked_events_hold_intake())
    co_return !media.empty();
  std::vector<rtc::datachannel::ChannelMessage> messages;
  bool produced;
  {
    auto core = co_await inner_->connection->lock();
    messages = core->take_data_channel_messages(inner_->runtime->now());
    // Taking messages lets the core read on from SCTP: more messages, and the window update
    // the peer waits for. Neither may wait for some later wake-up.
    drain_core(*core);
    // Noted under the lock. Packets from this drain, such as a window update alone, make the
    // result true even when no message and no media came.
    produced = !core_packets_.empty();
  }
  for (auto& m : messages) {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    DataChannelEvent item =
        DataChannelEvent::of(RTCDataChannelMessage{m.is_string, std::move(m.data)});
    co_await handle_data_channel_message(m.id, std::move(item));
  }
  // The loops moved the elements out but left both vectors at their size, so empty() still tells
  // whether anything was taken.
  co_return produced || !messages.empty() || !media.empty();
}

}  // namespace webrtc
