#pragma once
// One viewer's session on the host, from the accepted request to its end: the set-up (ICE
// choice with the relay limit, the connection, the video track, the "control", "input" and
// "files" channels, the side tasks, the offer and, for a viewer that needs no code, the
// capture), the event loop, and the end with its reason.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "tq-base/result.hpp"
#include "tq-core/host/host_state.hpp"
#include "tq-core/session/session_shared.hpp"
#include "tq-core/webrtc_util/host_peer.hpp"
#include "webrtc/data_channel/data_channel.hpp"

namespace tq::core::session {

using DataChannelPtr = std::shared_ptr<webrtc::DataChannel>;

// The bodies of the side tasks that serve the session's channels and display. Each is started
// once, detached; an empty one is not started.
struct SessionTaskBodies {
  std::function<boost::asio::awaitable<void>(std::shared_ptr<SessionShared>, DataChannelPtr,
                                             std::shared_ptr<HostState>, IncomingRequest)>
      control;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<SessionShared>, DataChannelPtr)> input;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<SessionShared>, DataChannelPtr)> files;
  std::function<boost::asio::awaitable<void>(
      std::shared_ptr<SessionShared>,
      async::WatchCell<std::optional<ViewerResolutionRequest>>::Watcher)>
      display_adaptation;
  // For every channel the viewer opens.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<SessionShared>, DataChannelPtr)>
      viewer_channel;
};

// The bodies this build has (the files and tunnel stand-ins among them).
SessionTaskBodies default_task_bodies();

// The connection's operations as the set-up and the loop call them; each forwards to the
// connection. Tests put calls of their own here to see each step's failure.
class ConnectionCalls {
 public:
  using Connection = std::shared_ptr<webrtc::PeerConnection>;
  virtual ~ConnectionCalls() = default;
  virtual boost::asio::awaitable<rtc::Result<void>> add_track(
      Connection pc, std::shared_ptr<webrtc::TrackLocal> track);
  virtual boost::asio::awaitable<rtc::Result<DataChannelPtr>> create_data_channel(
      Connection pc, std::string label, std::optional<rtc::DataChannelInit> options);
  virtual boost::asio::awaitable<rtc::Result<rtc::RTCSessionDescription>> create_offer(
      Connection pc);
  virtual boost::asio::awaitable<rtc::Result<void>> set_local_description(
      Connection pc, rtc::RTCSessionDescription description);
  virtual boost::asio::awaitable<rtc::Result<void>> set_remote_description(
      Connection pc, rtc::RTCSessionDescription description);
  virtual boost::asio::awaitable<rtc::Result<void>> add_ice_candidate(
      Connection pc, rtc::ice::RTCIceCandidateInit candidate);
};

// What a session runs with besides its launch.
struct SessionEnvironment {
  PlatformHooks hooks;
  ControlHooks control;  // lists, shared folders and the input sink for the control tasks
  SessionTaskBodies tasks = default_task_bodies();
  boost::asio::any_io_executor blocking_pool;  // jobs that wait for the capture or platform
  PeerBuildOptions peer;                       // the runtime and driver of the connection
  std::shared_ptr<ConnectionCalls> connection = std::make_shared<ConnectionCalls>();
};

// The set-up, the loop and the end; the end reason, or the set-up's error text.
boost::asio::awaitable<Result<std::string>> serve_viewer(SessionLaunch launch,
                                                         SessionEnvironment env);

// serve_viewer, then the entry out of the map (only when it is this session's), EndSession
// to the viewer and HostEvents::session_ended.
boost::asio::awaitable<void> run_host_session(SessionLaunch launch, SessionEnvironment env);

// The host service's session starter: run_host_session on the host's executor.
SessionStarter host_session_starter(SessionEnvironment env);

// The control task's word that the viewer sent StopSession: the session ends at once.
void notify_viewer_stop(SessionShared& shared);

}  // namespace tq::core::session
