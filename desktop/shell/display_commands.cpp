// Display, window and ICE-server commands.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop/shell/commands.hpp"
#include "tq-core/async/blocking.hpp"
#include "tq-core/signaling/ice_server_json.hpp"
#include "tq-core/signaling/signaling_message.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace desktop {
namespace json = tq::proto::json;

namespace {

constexpr auto kIceWait = std::chrono::seconds(3);

// The writer and the separators append to the same string, so the comma has to go in before the
// next writer is made. An empty list gives "[]".
std::string displays_json(const std::vector<tq::proto::MonitorInfo>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    const auto& m = list[i];
    json::ObjectWriter o(out);
    json::write_uint32_entry(o, "id", m.id);
    json::write_text_entry(o, "name", m.name);
    json::write_uint32_entry(o, "width", m.width);
    json::write_uint32_entry(o, "height", m.height);
    json::write_float64_entry(o, "scale_factor", m.scale_factor);
    json::write_bool_entry(o, "is_primary", m.is_primary);
    json::end_json_object(o);
  }
  return out + "]";
}

std::string windows_json(const std::vector<tq::proto::WindowInfo>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    const auto& w = list[i];
    json::ObjectWriter o(out);
    json::write_uint32_entry(o, "id", w.id);
    json::write_text_entry(o, "title", w.title);
    json::write_text_entry(o, "app_name", w.app_name);
    json::write_uint32_entry(o, "width", w.width);
    json::write_uint32_entry(o, "height", w.height);
    json::end_json_object(o);
  }
  return out + "]";
}

// Removes only waiters that have no queue or whose receiver is gone, so other requests still
// waiting on this host keep their place. Takes ice_waiters_mutex itself; the caller must not hold
// it.
void drop_abandoned_waiters(HostState& host) {
  std::lock_guard lock(host.ice_waiters_mutex);
  std::erase_if(host.ice_waiters, [](const tq::core::IceReply& r) {
    return !r.queue() || r.queue()->receiver_gone();
  });
}

}  // namespace

Task<Answer> get_displays(std::shared_ptr<AppState> app, Args) {
  auto job = app->services.list_monitors;
  // A missing hook is reported as an error here, while get_windows answers an empty list in the
  // same case.
  std::function<tq::Result<std::vector<tq::proto::MonitorInfo>>()> listed_job = [job] {
    return job ? job()
               : tq::Result<std::vector<tq::proto::MonitorInfo>>(tq::fail("No monitors found"));
  };
  auto listed =
      co_await tq::core::async::run_blocking<tq::Result<std::vector<tq::proto::MonitorInfo>>>(
          app->services.blocking, std::move(listed_job), "list_monitors");
  // Two layers can fail: the outer result is the blocking run itself, the inner one is what
  // list_monitors returned.
  if (!listed) co_return tq::fail(listed.error().display());
  if (!*listed) co_return tq::fail(listed->error().display());
  co_return displays_json(**listed);
}

Task<Answer> get_windows(std::shared_ptr<AppState> app, Args) {
  auto job = app->services.list_windows;
  std::function<tq::Result<std::vector<tq::proto::WindowInfo>>()> listed_job = [job] {
    return job ? job()
               : tq::Result<std::vector<tq::proto::WindowInfo>>(
                     std::vector<tq::proto::WindowInfo>{});
  };
  auto listed =
      co_await tq::core::async::run_blocking<tq::Result<std::vector<tq::proto::WindowInfo>>>(
          app->services.blocking, std::move(listed_job), "list_windows");
  if (!listed) co_return tq::fail(listed.error().display());
  if (!*listed) co_return tq::fail(listed->error().display());
  co_return windows_json(**listed);
}

// Only a malformed viewerId rejects the call. No running host, no open signaling client and no
// reply in time all answer "[]", so the page can carry on without servers.
Task<Answer> request_ice_servers(std::shared_ptr<AppState> app, Args args) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto viewer = args.optional_text("viewerId");
  if (!viewer) co_return tq::fail(viewer.error().display());
  // This reference keeps the host running, and the host reference below valid, across the wait,
  // even if the application state drops its own handle meanwhile.
  auto handle = app->host();
  if (!handle) co_return std::string("[]");
  HostState& host = handle->state();
  std::shared_ptr<tq::core::SignalingClient> client;
  {
    // The client is copied out so that the lock is released before the coroutine suspends, and the
    // client stays alive while it is used.
    std::lock_guard lock(host.signaling_mutex);
    client = host.signaling;
  }
  if (!client || client->is_closed()) co_return std::string("[]");
  // The waiter is registered before the request is sent; otherwise a fast reply could arrive with
  // nobody listed to receive it.
  auto reply = tq::core::add_ice_waiter(host);
  // The wait is counted from the request: its deadline is set before the request can be
  // answered or seen.
  webrtc::ClockTimer timer(co_await boost::asio::this_coro::executor, *app->services.clock);
  timer.expires_after(kIceWait);
  client->send(tq::core::msg::IceRequest{*viewer});
  // Whichever finishes first cancels the other: index 0 is the reply, index 1 the three-second
  // timer.
  auto outcome = co_await (reply->receive() || timer.async_wait());
  // Closing comes before the clean-up below, which recognises this call's own waiter by its
  // receiver being gone.
  reply->close_receiver();
  std::optional<std::vector<IceServer>> got;
  if (outcome.index() == 0) got = std::get<0>(std::move(outcome));
  if (!got) {
    drop_abandoned_waiters(host);
    co_return std::string("[]");
  }
  // The reply came from outside the process, so the list goes through sanitize_ice_servers before
  // the page gets it.
  co_return tq::core::serialize_ice_server_list(tq::core::sanitize_ice_servers(*got));
}

}  // namespace desktop
