#pragma once
// The side tasks of a host session: started in one step after the "control", "input" and
// "files" channels exist, each detached (its handle dropped at once) and ending by its own
// rule; and the stand-in of the control task that a build without the key exchange uses.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tq-core/session/host_session.hpp"
#include "tq-core/session/video_path.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"

namespace tq::core::session {

// A new strand on `executor`'s io_context (on the context itself when `executor` is a strand).
boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& executor);

// Starts `task` on a strand of its own on `executor`'s io_context, detached; an exception that
// ends it is logged with `name`.
void spawn_side_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                     std::string name);

struct SideTaskInputs {
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<VideoRtpWriter> writer;              // null: no video track
  std::shared_ptr<webrtc::TrackLocalStaticRtp> track;  // null: no video track
  DataChannelPtr control, input, files;
  std::shared_ptr<HostState> host;
  IncomingRequest request;  // copied for the control task
};

// In order: the video sender and the keyframe loop (with a video track, and the task that
// empties its RTCP queue), the stream controller and the display adaptation (desktop
// sessions), then the control, input and files tasks. Answers the names of the tasks started.
std::vector<std::string> start_side_tasks(boost::asio::any_io_executor executor,
                                          const SessionTaskBodies& bodies, SideTaskInputs in);

}  // namespace tq::core::session
