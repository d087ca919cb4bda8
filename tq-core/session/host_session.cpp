/*
 * Runs one viewer's session from accepted request to final EndSession message. Set-up builds the
 * shared record, the peer connection, the video track and the data channels, starts the side tasks
 * and sends the offer, in that order. After that, forwarder coroutines turn signaling, commands,
 * peer events, wakes and ticks into events on one queue, and a single loop handles them one by
 * one, with SessionLoopCore deciding when the session is over. The end steps then run, and the
 * entry leaves the host's session table before the viewer and the host's events are told.
 */
#include "tq-core/session/host_session.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "rtc/sdp/sdp.hpp"
#include "tq-base/log.hpp"
#include "tq-base/random.hpp"
#include "tq-core/host/admission.hpp"
#include "tq-core/ice_fetch/ice_choice.hpp"
#include "tq-core/lossless/lossless_task.hpp"
#include "tq-core/session/capture_changes.hpp"
#include "tq-core/session/keyframes.hpp"
#include "tq-core/session/media_tick.hpp"
#include "tq-core/session/sdp_text.hpp"
#include "tq-core/session/session_end.hpp"
#include "tq-core/session/session_loop.hpp"
#include "tq-core/session/session_tick.hpp"
#include "tq-core/session/side_tasks.hpp"
#include "tq-core/webrtc_util/connection_watchdog.hpp"
#include "tq-core/webrtc_util/peer_config.hpp"
#include "tq-core/webrtc_util/session_adapters.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core::session {

namespace asio = boost::asio;

namespace {

auto log() { return base::logger("tq_core::session"); }

// --- The loop's one queue, fed by a forwarder per source ---

namespace ev {
struct Signal {
  SignalingMessage message;
};
struct Command {
  SessionCommand command;
};
struct CommandsClosed {};
struct Peer {
  PeerEvent event;
};
struct PeerClosed {};
struct TilesWanted {};
struct Keyframe {};
struct ViewerStop {};
struct Greeted {};
struct Tick {};
}  // namespace ev
using LoopEvent =
    std::variant<ev::Signal, ev::Command, ev::CommandsClosed, ev::Peer, ev::PeerClosed,
                 ev::TilesWanted, ev::Keyframe, ev::ViewerStop, ev::Greeted, ev::Tick>;
using LoopQueue = webrtc::MessageQueue<LoopEvent>;
using LoopSender = webrtc::QueueSender<LoopEvent>;

// What the forwarders watch to end with the loop.
struct LoopStop {
  // Set before the wakes are notified and the queues interrupted, so a forwarder released by them
  // sees it and ends without pushing another event.
  std::atomic<bool> done{false};
  async::Wake wake;        // ends the ticker's wait
  async::Wake tick_taken;  // the loop took the tick that was waiting
  // Clock reading, as a raw count, of the moment the loop took the last tick. It is stored before
  // `tick_taken` is notified, since the ticker reads it right after that wait.
  std::atomic<base::TimePoint::rep> taken_at{0};
};

// Needs no LoopStop: an empty receive ends it without an event, whereas the command and peer
// forwarders must tell a closed queue from a finished loop.
asio::awaitable<void> forward_inbox(std::shared_ptr<MessageQueue> inbox, LoopSender out) {
  while (true) {
    std::optional<SignalingMessage> m = co_await inbox->receive();
    if (!m) co_return;  // the inbox does not close while the session holds its entry
    out.push(ev::Signal{std::move(*m)});
  }
}

asio::awaitable<void> forward_commands(std::shared_ptr<CommandQueue> commands, LoopSender out,
                                       std::shared_ptr<LoopStop> stop) {
  while (true) {
    std::optional<SessionCommand> c = co_await commands->receive();
    if (!c) {
      // An empty receive has two causes. While the loop runs it means the queue closed, which the
      // loop must hear about; once `done` is set it is just the loop's own interrupt.
      if (!stop->done.load()) out.push(ev::CommandsClosed{});
      co_return;
    }
    out.push(ev::Command{std::move(*c)});
  }
}

asio::awaitable<void> forward_peer(std::shared_ptr<PeerEventQueue> events, LoopSender out,
                                   std::shared_ptr<LoopStop> stop) {
  while (true) {
    std::optional<PeerEvent> e = co_await events->receive();
    if (!e) {
      if (!stop->done.load()) out.push(ev::PeerClosed{});
      co_return;
    }
    out.push(ev::Peer{std::move(*e)});
  }
}

// `owner` keeps the wake's record alive.
template <class Event>
asio::awaitable<void> forward_wake(std::shared_ptr<void> owner, async::Wake* wake, LoopSender out,
                                   std::shared_ptr<LoopStop> stop) {
  while (true) {
    co_await wake->wait();
    // Checked after the wait because run_loop notifies these same wakes at its end to release the
    // forwarders; that last wake must not become an event.
    if (stop->done.load()) co_return;
    out.push(Event{});
  }
  (void)owner;
}

// One tick at once, then every second; a tick the loop takes late moves the next one to a
// second after it (no burst of missed ticks).
asio::awaitable<void> ticker(base::Clock& clock, LoopSender out, std::shared_ptr<LoopStop> stop) {
  using namespace asio::experimental::awaitable_operators;
  base::TimePoint next = clock.now();
  while (!stop->done.load()) {
    // Whichever comes first ends the wait, the due time or the stop wake, so a finished loop does
    // not have to sit out the rest of the second.
    if (clock.now() < next) co_await (webrtc::sleep_until(clock, next) || stop->wake.wait());
    if (stop->done.load()) co_return;
    out.push(ev::Tick{});
    // Waits until the loop has taken this tick, so no more than one tick is in the queue however
    // long a handler takes.
    co_await stop->tick_taken.wait();
    if (stop->done.load()) co_return;
    const base::TimePoint taken{base::Duration(stop->taken_at.load())};
    // With a tick due at 10.000 s, one taken at 10.0005 s is within the millisecond allowed and
    // the next stays at 11.000 s, so small delays do not add up. One taken at 12.4 s moves the
    // next to 13.4 s, and the ticks for 11 and 12 s are dropped.
    next = taken - next > std::chrono::milliseconds(1) ? taken + kTickPeriod : next + kTickPeriod;
  }
}

// Turns an rtc result into this program's Result and puts the failed step before the message, so
// an error "closed" from create_offer reads "create_offer: closed". The void case has no value to
// move out and returns an empty success.
template <class T>
Result<T> prefixed(rtc::Result<T> r, std::string_view prefix) {
  if (!r) return fail(std::string(prefix) + r.error().message);
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// A window id other than 0 wins, then a display id other than 0, then the primary display. Window
// id 0 counts as no window here: with window 0 and display 2 the result is display 2. The monitors
// are asked for only in the last case.
platform::CaptureSource choose_source(const HostConfig& settings, const ListMonitors& monitors) {
  if (settings.window_id && *settings.window_id != 0)
    return platform::CaptureSource::window(*settings.window_id);
  if (settings.display_id != 0) return platform::CaptureSource::display(settings.display_id);
  return platform::CaptureSource::display(find_primary_display(monitors).id);
}

// The running session: set-up results and the loop's state.
struct Session {
  Session(SessionLaunch l, SessionEnvironment e, asio::any_io_executor ex)
      : launch(std::move(l)), env(std::move(e)), executor(std::move(ex)) {}
  SessionLaunch launch;
  SessionEnvironment env;
  asio::any_io_executor executor;
  // Null until serve_viewer has read the settings and built the record; `pc` and the three
  // channels below are filled in later still, in the order of the set-up steps.
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<media_feedback::FeedbackStats> feedback =
      std::make_shared<media_feedback::FeedbackStats>();
  std::shared_ptr<PeerEventQueue> peer_events = std::make_shared<PeerEventQueue>();
  std::shared_ptr<webrtc::PeerConnection> pc;
  DataChannelPtr control, input, files;
  // True for an auth type other than "prompt". It sets the starting value of `code_proven`, brings
  // in the relay limit, and holds the first capture back.
  bool needs_proof = false;
  // Call signals that arrived before the greeting, oldest first; the Greeted event empties it.
  std::deque<proto::JsonValue> waiting_call_signals;
  std::string label;

  // Assembled from the current fields at each call, so it is meant for the time after the
  // connection and channels exist; earlier it would carry null handles.
  SessionParts parts() const {
    return SessionParts{shared, launch.state, needs_proof, control, input, files, pc};
  }
  PathProbe probe() const {
    // Captures its own copy of the pointer and not the Session, so the probe keeps the connection
    // alive by itself.
    return [pc = pc]() { return probe_connection_path(pc); };
  }
};

// A bad answer ends the session, since without a remote description no connection can come up. A
// bad ICE candidate is only logged, because other candidates may still work.
asio::awaitable<void> handle_signal(Session& s, SessionLoopCore& core, SignalingMessage m) {
  if (auto* answer = std::get_if<msg::Answer>(&m)) {
    // Taken from the answer as received, before the clean-up below changes the text.
    s.shared->viewer_fingerprint.set(sdp_fingerprint(answer->sdp).value_or(""));
    std::string cleaned = strip_rejected_media_attributes(answer->sdp);
    // Parsed here so that malformed text ends the session with its own reason and never reaches
    // the connection.
    auto parsed = rtc::sdp::parse_sdp(cleaned);
    if (!parsed) {
      core.end_with("Failed to parse SDP answer: " + parsed.error().message);
      co_return;
    }
    rtc::RTCSessionDescription description = rtc::RTCSessionDescription::answer(std::move(cleaned));
    // Named before the wait: g++ 12 may destroy temporaries of a co_await expression twice.
    auto setting = s.env.connection->set_remote_description(s.pc, std::move(description));
    rtc::Result<void> set = co_await std::move(setting);
    if (!set) {
      core.end_with("Invalid answer from viewer: " + set.error().message);
      co_return;
    }
    log()->info("Remote description set for {}", s.shared->viewer_id);
  } else if (auto* ice = std::get_if<msg::IceCandidate>(&m)) {
    rtc::ice::RTCIceCandidateInit init{ice->candidate, ice->sdp_mid, ice->sdp_mline_index,
                                       std::nullopt, std::nullopt};
    auto adding = s.env.connection->add_ice_candidate(s.pc, std::move(init));
    rtc::Result<void> added = co_await std::move(adding);
    if (!added) {
      log()->warn("add_ice_candidate failed: {}", base::peer_text(added.error().message));
      co_return;
    }
    // A candidate that arrives after connecting may lead to another path, so the relay flag of the
    // rate controller is read anew. Before that there is no path to probe; handle_connection_state
    // does it on the first connection.
    if (core.connected()) {
      std::optional<ConnectionPath> path = co_await probe_connection_path(s.pc);
      if (path) s.shared->rate_controller.lock()->set_relayed(path->relayed);
    }
  } else if (auto* end = std::get_if<msg::EndSession>(&m)) {
    core.on_viewer_end(end->reason);
  }
}

asio::awaitable<void> send_call_signal(Session& s, proto::JsonValue data) {
  // Named: g++ 12 may destroy a temporary of a co_await expression twice, which frees an object
  // or array value twice.
  proto::ControlMessage message{proto::control::CallSignal{std::move(data)}};
  co_await send_control_message(s.shared, std::move(message));
}

asio::awaitable<void> handle_command(Session& s, SessionLoopCore& core, SessionCommand c) {
  SessionShared& shared = *s.shared;
  // Read once before the waits below, so one command is treated as proven or unproven from start
  // to end.
  const bool proven = shared.code_proven.load();
  if (auto* p = std::get_if<command::Permissions>(&c)) {
    // The new rights are written before the keys are synced and the waiters notified, since both
    // act on the stored value. The entry keeps its own copy in SessionInfo, which has to be
    // updated along with it.
    shared.permissions.write(p->permissions);
    s.launch.entry->with_info([&](SessionInfo& info) { info.permissions = p->permissions; });
    sync_mouse_keys(shared);
    shared.permissions_changed.notify();
    // Before the proof the viewer learns its rights from the greeting.
    if (proven)
      co_await send_control_message(
          s.shared, proto::ControlMessage{proto::control::PermissionUpdate{p->permissions}});
    shared.viewer_area.touch();
  } else if (auto* src = std::get_if<command::Source>(&c)) {
    if (!shared.is_desktop.load()) co_return;
    const auto source = src->is_window ? platform::CaptureSource::window(src->id)
                                       : platform::CaptureSource::display(src->id);
    // Recorded even before the proof, so a capture started later can use the choice. Restarting
    // the capture and telling the viewer wait for the proof.
    shared.source.set(source);
    if (proven) {
      Result<FrameSize> size = co_await restart_capture(s.shared);
      if (!size) {
        log()->warn("Switching capture target failed: {}", size.error().display());
      } else {
        proto::control::SourceChanged changed;
        // Same form as `active_fields`: window 4194305 gives display 0 and that window id, and
        // display 2 gives display 2 with no window.
        changed.active_display = src->is_window ? 0 : src->id;
        if (src->is_window) changed.active_window = src->id;
        changed.stream_width = size->first;
        changed.stream_height = size->second;
        proto::ControlMessage message{changed};  // named: see send_control_message
        co_await send_control_message(s.shared, std::move(message));
      }
    }
    shared.viewer_area.touch();
  } else if (auto* q = std::get_if<command::Quality>(&c)) {
    if (!shared.is_desktop.load()) co_return;
    // apply_quality_change stores the preset and answers whether a keyframe is wanted; that answer
    // is handed on so that the bitrate change and the keyframe are dealt with in one step.
    const bool keyframe = apply_quality_change(shared, q->preset, std::nullopt);
    Result<FrameSize> changed = co_await change_bitrate_in_place(s.shared, keyframe);
    if (!changed) log()->warn("Changing quality failed: {}", changed.error().display());
  } else if (auto* call = std::get_if<command::CallSignal>(&c)) {
    // Nothing reaches the viewer before its greeting; the calls wait for it in order.
    if (shared.greeted.load())
      co_await send_call_signal(s, std::move(call->data));
    else
      s.waiting_call_signals.push_back(std::move(call->data));
  } else if (auto* end = std::get_if<command::End>(&c)) {
    core.on_end_command(end->reason);
  }
}

asio::awaitable<void> handle_connection_state(Session& s, SessionLoopCore& core,
                                              rtc::RTCPeerConnectionState state) {
  SessionShared& shared = *s.shared;
  log()->info("Session {} connection state: {}", shared.viewer_id, peer_state_name(state));
  const auto out = core.on_connection_state(state, shared.clock->now());
  // Stored before the watchdog is started, which receives the same number together with the shared
  // session.
  shared.connection_generation.store(core.connection_generation());
  if (out.start_watchdog)
    spawn_side_task(s.executor,
                    connection_watchdog(s.shared, CommandSender(s.launch.commands),
                                        core.connection_generation()),
                    "connection_watchdog");
  // The steps below are for the first connection; a later reconnect stops here, so the host's
  // events do not announce the session twice.
  if (!out.first_connected) co_return;
  // The callback returns a copy of the updated info, so the event handler is called after
  // with_info has returned and works on that copy.
  SessionInfo info = s.launch.entry->with_info([](SessionInfo& i) {
    i.connected = true;
    return i;
  });
  s.launch.state->events->session_connected(info);
  // There may be no capture yet, for instance while the viewer still has to prove its code or in a
  // session without a screen.
  if (auto capture = shared.capture.get()) capture->request_keyframe();
  sync_mouse_keys(shared);
  // Gives the rate control a measured round trip and the relay flag. When the probe finds nothing,
  // the start values stay.
  std::optional<ConnectionPath> path = co_await probe_connection_path(s.pc);
  if (path) {
    log()->info("Round trip for {} before video: {} ms (relayed: {})", shared.viewer_id,
                path->rtt_ms ? std::to_string(*path->rtt_ms) : std::string("unknown"),
                path->relayed);
    apply_path_probe(shared, shared.clock->now(), path->relayed, path->rtt_ms);
  }
}

asio::awaitable<void> open_tiles(Session& s) {
  SessionShared& shared = *s.shared;
  // The wake says only that tiles are wanted, so the conditions are checked here on each event: a
  // desktop session, a proven code and no stop under way.
  if (!shared.is_desktop.load() || !shared.code_proven.load() || shared.stop_requested.load())
    co_return;
  ConnectionCalls& calls = *s.env.connection;
  auto opening = calls.create_data_channel(s.pc, "tiles", std::nullopt);
  rtc::Result<DataChannelPtr> tiles = co_await std::move(opening);
  if (!tiles) {
    log()->warn("Opening the tiles channel for {} failed: {}", shared.viewer_id,
                tiles.error().message);
    co_return;
  }
  rtc::DataChannelInit unordered;
  // Data channels keep order by default, which "tiles" uses. Here a lost message must not hold
  // back the ones behind it.
  unordered.ordered = false;
  auto opening_sync = calls.create_data_channel(s.pc, "tiles-sync", unordered);
  rtc::Result<DataChannelPtr> sync = co_await std::move(opening_sync);
  // The tiles task needs both channels, so when the second cannot be opened the first is closed
  // again and no task starts.
  if (!sync) {
    log()->warn("Opening the tiles-sync channel for {} failed: {}", shared.viewer_id,
                sync.error().message);
    (void)co_await (*tiles)->close();
    co_return;
  }
  // A snapshot taken at this moment; the tiles task gets its round trip once, as the starting
  // value.
  const auto report = media_feedback::build_feedback_report(*s.feedback, shared.clock->now());
  spawn_side_task(s.executor,
                  lossless::run_lossless_tiles(report.rtt_ms, s.shared,
                                               std::make_shared<DataTileChannel>(*tiles),
                                               std::make_shared<DataTileChannel>(*sync)),
                  "run_lossless_tiles");
}

// Returns the reason for the end and whether the host ended the session. One event is handled to
// its end before the next is taken, so the handlers can share the Session and the loop core
// without a lock between them.
asio::awaitable<std::pair<std::string, bool>> run_loop(Session& s) {
  SessionShared& shared = *s.shared;
  base::Clock& clock = *shared.clock;
  SessionLoopCore core(clock.now());
  UpkeepState upkeep(clock.now());

  auto queue = std::make_shared<LoopQueue>();
  auto stop = std::make_shared<LoopStop>();
  {
    // The scope drops the loop's own sender once each forwarder has its copy.
    LoopSender out(queue);
    spawn_side_task(s.executor, forward_inbox(s.launch.inbox, out), "signaling inbox");
    spawn_side_task(s.executor, forward_commands(s.launch.commands, out, stop), "session commands");
    spawn_side_task(s.executor, forward_peer(s.peer_events, out, stop), "peer events");
    spawn_side_task(s.executor,
                    forward_wake<ev::TilesWanted>(s.shared, &shared.lossless_notify, out, stop),
                    "lossless notify");
    spawn_side_task(s.executor,
                    forward_wake<ev::Keyframe>(s.feedback, &s.feedback->keyframe_notify, out, stop),
                    "keyframe notify");
    spawn_side_task(s.executor,
                    forward_wake<ev::ViewerStop>(s.shared, &shared.viewer_stop, out, stop),
                    "viewer stop");
    spawn_side_task(s.executor,
                    forward_wake<ev::Greeted>(s.shared, &shared.greeting_sent, out, stop),
                    "greeting");
    spawn_side_task(s.executor, ticker(clock, out, stop), "session tick");
  }

  while (!core.ended()) {
    std::optional<LoopEvent> event = co_await queue->receive();
    if (!event) break;
    if (auto* sig = std::get_if<ev::Signal>(&*event)) {
      co_await handle_signal(s, core, std::move(sig->message));
    } else if (auto* cmd = std::get_if<ev::Command>(&*event)) {
      co_await handle_command(s, core, std::move(cmd->command));
    } else if (std::holds_alternative<ev::CommandsClosed>(*event)) {
      core.on_commands_closed();
    } else if (auto* peer = std::get_if<ev::Peer>(&*event)) {
      if (auto* st = std::get_if<peer_event::ConnectionState>(&peer->event)) {
        co_await handle_connection_state(s, core, st->state);
      } else if (auto* dc = std::get_if<peer_event::DataChannel>(&peer->event)) {
        // Without the `viewer_channel` hook a channel opened by the viewer is ignored.
        if (s.env.tasks.viewer_channel)
          spawn_side_task(s.executor, s.env.tasks.viewer_channel(s.shared, dc->channel),
                          "handle_tunnel_channel");
      }
    } else if (std::holds_alternative<ev::PeerClosed>(*event)) {
      core.on_handler_closed();
    } else if (std::holds_alternative<ev::TilesWanted>(*event)) {
      co_await open_tiles(s);
    } else if (std::holds_alternative<ev::Keyframe>(*event)) {
      // RTCP requests are answered only once the code is proven; the flag false goes to
      // request_viewer_keyframe, which may still decline.
      if (shared.code_proven.load() && request_viewer_keyframe(shared, false))
        log()->debug("Keyframe forced for {} (RTCP request)", shared.viewer_id);
    } else if (std::holds_alternative<ev::ViewerStop>(*event)) {
      core.end_with(std::string(kViewerDisconnected));
    } else if (std::holds_alternative<ev::Greeted>(*event)) {
      // Each signal is taken off the queue before its send is waited for. No command is handled
      // meanwhile, so nothing is added to the queue during these waits.
      while (!s.waiting_call_signals.empty()) {
        proto::JsonValue data = std::move(s.waiting_call_signals.front());
        s.waiting_call_signals.pop_front();
        co_await send_call_signal(s, std::move(data));
      }
    } else if (std::holds_alternative<ev::Tick>(*event)) {
      const base::TimePoint now = clock.now();
      // The time is stored first because the notify lets the ticker read it. Both come before the
      // upkeep, so a slow upkeep does not shift the ticker's reckoning.
      stop->taken_at.store(now.time_since_epoch().count());
      stop->tick_taken.notify();
      const auto action = core.on_tick(now, shared.code_proven.load(), shared.is_desktop.load());
      if (action == SessionLoopCore::TickAction::Upkeep)
        co_await stream_upkeep(s.shared, s.feedback, s.probe(), upkeep);
    }
  }

  // The forwarders end with the loop; what they still hold is dropped.
  stop->done.store(true);
  // `done` is already set, so the ticker leaves at whichever of its two waits it stands in.
  stop->wake.notify();
  stop->tick_taken.notify();
  // These three forwarders wait in receive(), which no wake reaches, so their queues are
  // interrupted. The four wakes below release the forward_wake tasks in the same manner.
  s.launch.inbox->interrupt();
  s.launch.commands->interrupt();
  s.peer_events->interrupt();
  for (async::Wake* w : {&shared.lossless_notify, &s.feedback->keyframe_notify, &shared.viewer_stop,
                         &shared.greeting_sent})
    w->notify();
  queue->close_receiver();
  // The loop can also stop because the queue gave no event; then the core may have no reason and
  // kHostStopped stands in.
  co_return std::pair{core.reason().value_or(std::string(kHostStopped)), core.ended_by_host()};
}

}  // namespace

asio::awaitable<rtc::Result<void>> ConnectionCalls::add_track(
    Connection pc, std::shared_ptr<webrtc::TrackLocal> track) {
  // The value of a successful call is dropped here; the caller learns success or the error.
  auto added = co_await pc->add_track(std::move(track));
  if (!added) co_return Unexpected(added.error());
  co_return rtc::Result<void>{};
}

asio::awaitable<rtc::Result<DataChannelPtr>> ConnectionCalls::create_data_channel(
    Connection pc, std::string label, std::optional<rtc::DataChannelInit> options) {
  co_return co_await pc->create_data_channel(std::move(label), std::move(options));
}

asio::awaitable<rtc::Result<rtc::RTCSessionDescription>> ConnectionCalls::create_offer(
    Connection pc) {
  co_return co_await pc->create_offer(std::nullopt);
}

asio::awaitable<rtc::Result<void>> ConnectionCalls::set_local_description(
    Connection pc, rtc::RTCSessionDescription description) {
  co_return co_await pc->set_local_description(std::move(description));
}

asio::awaitable<rtc::Result<void>> ConnectionCalls::set_remote_description(
    Connection pc, rtc::RTCSessionDescription description) {
  co_return co_await pc->set_remote_description(std::move(description));
}

asio::awaitable<rtc::Result<void>> ConnectionCalls::add_ice_candidate(
    Connection pc, rtc::ice::RTCIceCandidateInit candidate) {
  co_return co_await pc->add_ice_candidate(std::move(candidate));
}

// The flag is set before the wake, so whoever wakes finds it true. In run_loop the wake becomes a
// ViewerStop event, which ends the session with kViewerDisconnected.
void notify_viewer_stop(SessionShared& shared) {
  shared.viewer_stopped.store(true);
  shared.viewer_stop.notify();
}

// Returns the reason for an ended session, or an error when the set-up failed before the loop
// began.
asio::awaitable<Result<std::string>> serve_viewer(SessionLaunch launch, SessionEnvironment env) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Session s(std::move(launch), std::move(env), executor);
  // `launch` was moved into `s`, so these references must point into `s.launch`. They stay valid
  // across the waits because `s` lives as long as this coroutine.
  HostState& host = *s.launch.state;
  const IncomingRequest& request = s.launch.request;
  const std::string& viewer = request.viewer_id;

  // 1. Settings, the shared record, the handler.
  HostConfig settings;
  {
    // The whole configuration is copied under the lock. The set-up then works on one consistent
    // state, and the lock is not held over the waits that follow.
    std::shared_lock lock(host.settings_mutex);
    settings = host.settings;
  }
  const bool desktop = request.session_kind == "desktop";
  // Stated as "not prompt", so an auth type this code does not know also has to prove its code.
  s.needs_proof = request.auth_type != "prompt";
  SessionMediaSetup setup;
  setup.viewer_id = viewer;
  setup.preset = settings.quality;
  setup.is_desktop = desktop;
  setup.code_proven = !s.needs_proof;
  setup.source = choose_source(settings, host.services.list_monitors);
  setup.hooks = s.env.hooks;
  setup.apply_capture_change = apply_capture_change;
  setup.clock = &host.clock();
  setup.blocking_pool = s.env.blocking_pool;
  s.shared = std::make_shared<SessionShared>(std::move(setup));
  // Rights, tunnel flag, hooks and source lock are in place before the first side task starts, so
  // no task sees the defaults.
  s.shared->permissions.write(s.launch.permissions);
  s.shared->is_tunnel.store(request.session_kind == "tunnel");
  s.shared->control_hooks = s.env.control;
  // The host fixed the source to a window, or the session shows no screen: the viewer cannot
  // switch it.
  s.shared->source_locked.store(!desktop || settings.window_id.has_value());
  // The handler feeds `peer_events` from the moment the connection is built, while its forwarder
  // starts only in run_loop; until then the queue holds the events.
  auto handler = std::make_shared<HostPeerHandler>(viewer, s.launch.client,
                                                   webrtc::QueueSender<PeerEvent>(s.peer_events));
  s.label = "session " + viewer;

  // 2. The ICE servers; 4. the relay limit for viewers that have not proved a code yet.
  IceChoice choice = co_await ice_choice_for_session(s.launch.ice_servers, settings.signal_url,
                                                     settings.ice_servers, host.clock());
  std::vector<IceServer> fallback = settings.ice_servers;
  // The order of the tests matters: the limit is asked only for a choice with TURN and a viewer
  // that must prove a code, so other sessions never reach it.
  if (choice.has_turn && s.needs_proof && !admit_within_minute(host, viewer)) {
    log()->warn(
        "ICE for {}: more than {} unproven sessions used the relay within a minute; STUN only",
        s.label, kRelayAdmissionsPerWindow);
    choice.servers = stun_only_servers(choice.servers);
    choice.has_turn = false;
    // The second list is cut down as well; otherwise a build that falls back to it would bring the
    // relay back.
    fallback = stun_only_servers(fallback);
  }

  // 5. The connection; a tunnel's runs on a reactor thread, which its byte pumps share.
  PeerBuildOptions peer_options = s.env.peer;
  if (request.session_kind == "tunnel") peer_options.reactor_threads = kTunnelReactorThreads;
  IceBuild<std::shared_ptr<webrtc::PeerConnection>> build =
      [handler, feedback = s.feedback, options = peer_options](std::vector<IceServer> servers) {
        // The captured values stay with the builder and only the server list varies, so either the
        // chosen or the fallback list can be tried with the same handler and options.
        return build_peer_connection(std::move(servers), handler, feedback, options);
      };
  Result<std::shared_ptr<webrtc::PeerConnection>> pc = co_await choose_ice_servers(
      s.label, std::move(choice), std::move(fallback), std::move(build));
  if (!pc) co_return Unexpected(pc.error());
  s.pc = std::move(*pc);

  ConnectionCalls& calls = *s.env.connection;

  // 6. The feedback interceptor's bounds from the start rate.
  set_feedback_budgets(*s.shared, *s.feedback, std::nullopt);

  // 7, 8. The video track of a desktop session.
  const std::uint32_t ssrc = base::random_u32();
  // Both stay null when the session is not a desktop one, and go to start_side_tasks that way.
  std::shared_ptr<webrtc::TrackLocalStaticRtp> track;
  std::shared_ptr<VideoRtpWriter> writer;
  if (desktop) {
    rtc::TrackCoding coding;
    // The same number goes into the track's coding, the LocalVideoTrack and the RTP writer; they
    // have to agree for the packets to match the stream announced in the offer.
    coding.ssrc = ssrc;
    coding.codec = rtc_config_defaults().capability;
    track = webrtc::TrackLocalStaticRtp::make({"video-track-0",
                                               "video-stream-0",
                                               rtc::media::RtpCodecKind::kVideo,
                                               "remote-screen",
                                               {coding}});
    auto video = std::make_shared<LocalVideoTrack>(
        track, std::vector<TrackCoding>{{ssrc, coding.codec.mime_type, coding.codec.clock_rate}});
    auto made = new_video_rtp_writer(host.clock().now(), video, ssrc);
    if (!made) co_return fail("Failed to create video track: " + made.error().display());
    writer = std::move(*made);
    // The track is added before create_offer, as are the data channels below, because an offer
    // describes just what the connection holds when it is made.
    auto adding = calls.add_track(s.pc, track);
    auto added = prefixed(co_await std::move(adding), "Failed to add track: ");
    if (!added) co_return Unexpected(added.error());
  }

  // 9. The host's channels; 10. "control" and "files" in their slots.
  // Each call is named before its wait: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  auto opening_control = calls.create_data_channel(s.pc, "control", std::nullopt);
  auto control = prefixed(co_await std::move(opening_control), "create control channel: ");
  if (!control) co_return Unexpected(control.error());
  s.control = std::move(*control);
  auto opening_input = calls.create_data_channel(s.pc, "input", std::nullopt);
  auto input = prefixed(co_await std::move(opening_input), "create input channel: ");
  if (!input) co_return Unexpected(input.error());
  s.input = std::move(*input);
  auto opening_files = calls.create_data_channel(s.pc, "files", std::nullopt);
  auto files = prefixed(co_await std::move(opening_files), "create files channel: ");
  if (!files) co_return Unexpected(files.error());
  s.files = std::move(*files);
  // Both slots are filled before the side tasks start, so a task that sends through the shared
  // session finds its channel.
  s.shared->control_channel.set(std::make_shared<DataTextChannel>(s.control));
  s.shared->files_channel.set(s.files);

  // 11. The side tasks.
  start_side_tasks(s.executor, s.env.tasks,
                   SideTaskInputs{s.shared, writer, track, s.control, s.input, s.files,
                                  s.launch.state, request});

  // 12-14. The offer.
  auto making_offer = calls.create_offer(s.pc);
  auto offer = prefixed(co_await std::move(making_offer), "create_offer: ");
  // From here on the side tasks are running, so a failure goes through stop_after_failed_setup
  // before it returns; the earlier failures return directly.
  if (!offer) {
    co_await stop_after_failed_setup(s.parts());
    co_return Unexpected(offer.error());
  }
  auto setting_local = calls.set_local_description(s.pc, *offer);
  auto local = prefixed(co_await std::move(setting_local), "set_local_description: ");
  if (!local) {
    co_await stop_after_failed_setup(s.parts());
    co_return Unexpected(local.error());
  }
  s.shared->host_fingerprint.set(sdp_fingerprint(offer->sdp).value_or(""));
  // Sent only after set_local_description has succeeded. That call received a copy, so `offer`
  // still holds the text here.
  s.launch.client->send(msg::Offer{viewer, offer->sdp, std::nullopt});
  handler->offer_sent();
  log()->info("Sent offer to viewer {}", viewer);

  // 15. A viewer that needs no code gets its picture at once.
  if (desktop && !s.needs_proof) {
    Result<FrameSize> started = co_await restart_capture(s.shared);
    if (started)
      log()->info("Capture started for {} at {}x{}", viewer, started->first, started->second);
    else
      log()->warn("Capture unavailable for {}: {} (data channels still work)", viewer,
                  started.error().display());
  }

  // 16. The loop, then the end.
  auto [reason, by_host] = co_await run_loop(s);
  SessionEndSteps steps(s.parts(), reason, by_host);
  // Finished before the reason is returned, so run_host_session sends EndSession after the end
  // steps are through.
  co_await run_end_sequence(steps);
  co_return reason;
}

asio::awaitable<void> run_host_session(SessionLaunch launch, SessionEnvironment env) {
  // These values are copied out because `launch` is moved into serve_viewer, and they are needed
  // again after it returns, on success and on failure.
  std::shared_ptr<HostState> state = launch.state;
  std::shared_ptr<SignalingClient> client = launch.client;
  std::shared_ptr<SessionEntry> entry = launch.entry;
  const std::string viewer = launch.request.viewer_id;
  const bool needs_proof = launch.request.auth_type != "prompt";
  Result<std::string> ended = co_await serve_viewer(std::move(launch), std::move(env));
  std::string reason;
  if (ended) {
    reason = std::move(*ended);
  } else {
    log()->warn("Session {} failed: {}", viewer, ended.error().display());
    reason = "Session error: " + ended.error().display();
    // No weight for a set-up that failed, but the attempt no longer counts as under way.
    if (needs_proof) settle_code_attempt(*state, viewer, 0);
  }
  {
    std::lock_guard lock(state->sessions_mutex);
    // The entry is compared and not just the viewer's id: a newer session of the same viewer may
    // hold the place by now, and it must stay in the table.
    auto it = state->sessions.find(viewer);
    if (it != state->sessions.end() && it->second == entry) state->sessions.erase(it);
  }
  // Sent after the lock is released and the entry removed, so an event handler can take
  // `sessions_mutex` itself and no longer finds this session.
  client->send(msg::EndSession{viewer, reason});
  state->events->session_ended(viewer, reason);
}

SessionStarter host_session_starter(SessionEnvironment env) {
  // The lambda keeps its own environment and hands each session a copy, so one starter can serve
  // many launches.
  return [env](SessionLaunch launch) -> webrtc::TaskHandle {
    // Taken before `launch` is moved in the next line.
    auto executor = launch.state->services.executor;
    spawn_side_task(executor, run_host_session(std::move(launch), env), "host session");
    // The session runs as a side task of its own and the handle returned is empty; the session is
    // ended through its commands.
    return {};
  };
}

}  // namespace tq::core::session
