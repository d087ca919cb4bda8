#include "tq-core/session/viewer_channels.hpp"

#include <cstdlib>
#include <filesystem>

#include "tq-base/log.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core::session {

boost::asio::awaitable<void> handle_files_channel(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<webrtc::DataChannel> channel) {
  (void)shared;
  while (true) {
    std::optional<webrtc::DataChannelEvent> event = co_await channel->poll_event();
    if (!event || event->kind == webrtc::DataChannelEvent::Kind::Close) co_return;
  }
}

std::vector<proto::FileEntry> shared_roots() {
  namespace fs = std::filesystem;
  std::vector<proto::FileEntry> roots;
  const char* home_var = std::getenv("HOME");
  if (!home_var || !*home_var) return roots;
  const fs::path home(home_var);
  std::error_code ec;
  if (!fs::is_directory(home, ec)) return roots;
  auto entry = [](const fs::path& p, std::string name) {
    proto::FileEntry e;
    e.name = std::move(name);
    e.path = p.string();
    e.is_dir = true;
    return e;
  };
  roots.push_back(entry(home, "Home"));
  for (const char* name : {"Desktop", "Documents", "Downloads"})
    if (fs::is_directory(home / name, ec)) roots.push_back(entry(home / name, name));
  return roots;
}

boost::asio::awaitable<void> wait_for_send_buffer_drain(
    std::shared_ptr<webrtc::DataChannel> channel, base::Duration limit, base::Clock& clock) {
  const auto until = clock.now() + limit;
  while (true) {
    rtc::Result<std::uint64_t> buffered = co_await channel->buffered_amount();
    if (!buffered || *buffered == 0) co_return;
    const auto now = clock.now();
    if (now >= until) co_return;
    co_await webrtc::sleep_until(clock, std::min(until, now + std::chrono::milliseconds(10)));
  }
}

boost::asio::awaitable<void> route_viewer_channel(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<webrtc::DataChannel> channel) {
  rtc::Result<std::string> label = co_await channel->label();
  const bool tunnel = label && label->rfind("tcp:", 0) == 0 && label->size() > 4;
  if (!tunnel || !shared->code_proven.load() || shared->stop_requested.load()) {
    (void)co_await channel->close();
    co_return;
  }
  co_await handle_tunnel_channel(std::move(shared), std::move(channel));
}

boost::asio::awaitable<void> handle_tunnel_channel(std::shared_ptr<SessionShared> shared,
                                                   std::shared_ptr<webrtc::DataChannel> channel) {
  if (!shared->permissions.read().tunneling)
    base::logger("tq_core::session")
        ->warn("Tunnel request from {} denied by permissions", shared->viewer_id);
  // Tunnels are not served yet: a permitted request is closed as well.
  (void)co_await channel->close();
}

}  // namespace tq::core::session
