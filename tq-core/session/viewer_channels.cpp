/*
 * Connects a session's data channels to the file service and the tunnel code, which do the actual
 * work. Each task wraps its channel into a port with adapt_data_channel, adds what the callee
 * needs from SessionShared, and awaits the callee to its end. The session's state is handed over
 * mostly as closures that hold the shared pointer, so it stays alive for as long as the callee
 * keeps them.
 */
#include "tq-core/session/viewer_channels.hpp"

#include <boost/asio/this_coro.hpp>

#include "tq-core/files/channel.hpp"
#include "tq-core/files/files_channel.hpp"
#include "tq-core/files/shared_roots.hpp"
#include "tq-core/tunnel/host_forwarder.hpp"

namespace tq::core::session {
namespace {

// The answers are read at call time, so a proof given, a stop requested or a permission withdrawn
// after this returns shows at the callee's next question.
files::FilesSession files_session(const std::shared_ptr<SessionShared>& shared) {
  return files::FilesSession{
      [shared] { return shared->code_proven.load(); },
      [shared] { return shared->stop_requested.load(); },
      [shared] {
        return shared->permissions.with_read([](const auto& p) { return p.file_transfer; });
      }};
}

// The proof and the permission are asked for at each call, but is_tunnel is read once here: a
// later change to it does not reach a gate already built.
tunnel::TunnelGate tunnel_gate(const std::shared_ptr<SessionShared>& shared) {
  return tunnel::TunnelGate{
      shared->viewer_id, [shared] { return shared->code_proven.load(); }, shared->is_tunnel.load(),
      [shared] { return shared->permissions.with_read([](const auto& p) { return p.tunneling; }); },
      shared->tunnel_counters};
}

}  // namespace

boost::asio::awaitable<void> handle_files_channel(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<webrtc::DataChannel> channel) {
  files::FilesService service;
  service.blocking_pool = shared->blocking_pool;
  // Without a pool, the work given to the service shares the threads that run this coroutine.
  if (!service.blocking_pool) service.blocking_pool = co_await boost::asio::this_coro::executor;
  auto session = files_session(shared);
  auto port = files::adapt_data_channel(std::move(channel));
  co_await files::handle_files_channel(std::move(port), std::move(session), std::move(service));
}

std::vector<proto::FileEntry> shared_roots() { return files::shared_roots(); }

boost::asio::awaitable<void> wait_for_send_buffer_drain(
    std::shared_ptr<webrtc::DataChannel> channel, base::Duration limit, base::Clock& clock) {
  auto port = files::adapt_data_channel(std::move(channel));
  co_await tunnel::wait_channel_drained(std::move(port), limit, clock);
}

boost::asio::awaitable<void> route_viewer_channel(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<webrtc::DataChannel> channel) {
  auto gate = tunnel_gate(shared);
  auto port = files::adapt_data_channel(std::move(channel));
  co_await tunnel::route_viewer_channel(std::move(port), std::move(gate), *shared->clock);
}

boost::asio::awaitable<void> handle_tunnel_channel(std::shared_ptr<SessionShared> shared,
                                                   std::shared_ptr<webrtc::DataChannel> channel) {
  auto port = files::adapt_data_channel(std::move(channel));
  auto label = co_await port->label();
  // The label is read while this function still owns the port, which the call below moves away;
  // one that cannot be had becomes an empty text.
  std::string text = label ? *label : std::string();
  auto counters = shared->tunnel_counters;
  co_await tunnel::handle_tunnel_channel(std::move(port), std::move(text), std::move(counters),
                                         *shared->clock);
}

}  // namespace tq::core::session
