/*
 * Launches the long-running coroutines of a host session and decides, from the inputs and bodies
 * that are set, which ones a session gets. `start_side_tasks` walks a fixed order and passes each
 * coroutine to `spawn_side_task`, which detaches it on a strand from `task_strand`. The tasks have
 * no strand in common, so whatever they share through the session has to stand access from several
 * threads. Nothing here keeps a handle: a task ends by itself, and a failure shows up as a log
 * line alone.
 */
#include "tq-core/session/side_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "tq-base/log.hpp"
#include "tq-core/session/control_channel.hpp"
#include "tq-core/session/display_adaptation.hpp"
#include "tq-core/session/input_channel.hpp"
#include "tq-core/session/keyframes.hpp"
#include "tq-core/session/stream_controller.hpp"
#include "tq-core/session/viewer_channels.hpp"
#include "tq-core/webrtc_util/session_adapters.hpp"
#include "tq-proto/control.hpp"

namespace tq::core::session {

boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  using Strand = boost::asio::strand<IoExecutor>;
  // A strand of the io_context itself, not of the spawner's strand: the task must not wait
  // behind the one that started it.
  if (const auto* strand = executor.target<Strand>())
    return boost::asio::make_strand(strand->get_inner_executor());
  // `target` answers null when the executor holds another type, so an unknown executor falls
  // through to the last line and is wrapped as it stands.
  if (const auto* io = executor.target<IoExecutor>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(executor);
}

void spawn_side_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                     std::string name) {
  // The host runs its io_context on several threads. The branches of an awaitable operator,
  // the cancellation slots they share and the wake-up lists all expect the task's steps to
  // run one at a time, which only a strand gives.
  boost::asio::co_spawn(task_strand(executor), std::move(task),
                        [name = std::move(name)](std::exception_ptr failure) {
                          // A null pointer means that the task returned normally.
                          if (!failure) return;
                          try {
                            std::rethrow_exception(failure);
                          } catch (const boost::system::system_error& e) {
                            // An aborted operation is how asio reports a cancelled wait, which is
                            // an ordinary end for a task, so it gets no warning. This handler must
                            // stay before the one for `std::exception`, the base of
                            // `system_error`, or the code could not be looked at.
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
  // Calling a body only builds its coroutine; the steps run once it is spawned. With several
  // threads on the io_context an earlier task may already be running while later ones are being
  // started, so the order here promises nothing about which task gets where first.
  auto start = [&](boost::asio::awaitable<void> task, const char* name) {
    spawn_side_task(executor, std::move(task), name);
    started.emplace_back(name);
  };
  if (in.writer) {
    start(send_video_samples(in.shared, in.writer), "send_video_samples");
    start(keyframe_stats_loop(in.shared), "keyframe_stats_loop");
  }
  if (in.track) start(drain_track_rtcp(in.shared, in.track), "drain_track_rtcp");
  // Read once, at the start: a session that becomes a desktop session later gets no controller
  // from here.
  if (in.shared->is_desktop.load()) {
    start(stream_controller(in.shared), "stream_controller");
    if (bodies.display_adaptation)
      start(bodies.display_adaptation(in.shared, in.shared->viewer_area.watch()),
            "adapt_display_resolution");
  }
  // An empty body leaves out both the task and its name in the answer, so the answer lists what
  // really started.
  if (bodies.control)
    start(bodies.control(in.shared, in.control, in.host, in.request), "handle_control_channel");
  if (bodies.input) start(bodies.input(in.shared, in.input), "handle_input_channel");
  if (bodies.files) start(bodies.files(in.shared, in.files), "handle_files_channel");
  return started;
}

SessionTaskBodies default_task_bodies() {
  SessionTaskBodies b;
  b.control = control_channel_task;
  b.input = input_channel_task;
  b.display_adaptation = adapt_display_resolution;
  b.files = handle_files_channel;
  b.viewer_channel = route_viewer_channel;
  return b;
}

}  // namespace tq::core::session
