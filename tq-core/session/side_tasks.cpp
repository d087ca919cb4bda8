#include "tq-core/session/side_tasks.hpp"

#include <boost/asio/co_spawn.hpp>

#include "tq-base/log.hpp"
#include "tq-core/session/keyframes.hpp"
#include "tq-core/session/stream_controller.hpp"
#include "tq-core/session/viewer_channels.hpp"
#include "tq-core/webrtc_util/session_adapters.hpp"
#include "tq-proto/control.hpp"

namespace tq::core::session {

void spawn_side_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                     std::string name) {
  boost::asio::co_spawn(executor, std::move(task),
                        [name = std::move(name)](std::exception_ptr failure) {
                          if (!failure) return;
                          try {
                            std::rethrow_exception(failure);
                          } catch (const boost::system::system_error& e) {
                            if (e.code() == boost::asio::error::operation_aborted) return;
                            base::logger("tq_core::session")->warn("{} ended: {}", name, e.what());
                          } catch (const std::exception& e) {
                            base::logger("tq_core::session")->warn("{} ended: {}", name, e.what());
                          } catch (...) {
                            base::logger("tq_core::session")->warn("{} ended", name);
                          }
                        });
}

std::vector<std::string> start_side_tasks(boost::asio::any_io_executor executor,
                                          const SessionTaskBodies& bodies, SideTaskInputs in) {
  std::vector<std::string> started;
  auto start = [&](boost::asio::awaitable<void> task, const char* name) {
    spawn_side_task(executor, std::move(task), name);
    started.emplace_back(name);
  };
  if (in.writer) {
    start(send_video_samples(in.shared, in.writer), "send_video_samples");
    start(keyframe_stats_loop(in.shared), "keyframe_stats_loop");
  }
  if (in.track) start(drain_track_rtcp(in.shared, in.track), "drain_track_rtcp");
  if (in.shared->is_desktop.load()) {
    start(stream_controller(in.shared), "stream_controller");
    if (bodies.display_adaptation)
      start(bodies.display_adaptation(in.shared, in.shared->viewer_area.watch()),
            "adapt_display_resolution");
  }
  if (bodies.control)
    start(bodies.control(in.shared, in.control, in.host, in.request), "handle_control_channel");
  if (bodies.input) start(bodies.input(in.shared, in.input), "handle_input_channel");
  if (bodies.files) start(bodies.files(in.shared, in.files), "handle_files_channel");
  return started;
}

SessionTaskBodies default_task_bodies() {
  SessionTaskBodies b;
  b.control = control_channel_stand_in;
  b.input = input_channel_stand_in;
  b.files = handle_files_channel;
  b.viewer_channel = route_viewer_channel;
  return b;
}

boost::asio::awaitable<void> control_channel_stand_in(std::shared_ptr<SessionShared> shared,
                                                      DataChannelPtr channel,
                                                      std::shared_ptr<HostState> host,
                                                      IncomingRequest request) {
  (void)host;
  if (request.auth_type == "prompt") {
    shared->greeted.store(true);
    shared->greeting_sent.notify();
  }
  while (true) {
    std::optional<webrtc::DataChannelEvent> event = co_await channel->poll_event();
    if (!event || event->kind == webrtc::DataChannelEvent::Kind::Close) co_return;
    if (event->kind != webrtc::DataChannelEvent::Kind::Message) continue;
    auto message = proto::parse_control_message(std::span<const std::uint8_t>(event->message.data));
    if (message && std::holds_alternative<proto::control::StopSession>(*message)) {
      notify_viewer_stop(*shared);
      co_return;
    }
  }
}

boost::asio::awaitable<void> input_channel_stand_in(std::shared_ptr<SessionShared> shared,
                                                    DataChannelPtr channel) {
  (void)shared;
  while (true) {
    std::optional<webrtc::DataChannelEvent> event = co_await channel->poll_event();
    if (!event || event->kind == webrtc::DataChannelEvent::Kind::Close) co_return;
  }
}

}  // namespace tq::core::session
