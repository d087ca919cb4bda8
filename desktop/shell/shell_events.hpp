#pragma once
// The shell's side of the host's reports: each becomes an event to the page, and a request
// that needs the person at the host waits up to 60 seconds for `respond_incoming`.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "desktop/shell/app_state.hpp"
#include "tq-core/host/host_events.hpp"

namespace desktop {

inline constexpr auto kDecisionWait = std::chrono::seconds(60);

class ShellHostEvents final : public tq::core::HostEvents {
 public:
  ShellHostEvents(Emitter emit, std::shared_ptr<PendingDecisions> pending,
                  boost::asio::any_io_executor executor, tq::base::Clock& clock)
      : emit_(std::move(emit)),
        pending_(std::move(pending)),
        executor_(std::move(executor)),
        clock_(clock) {}

  tq::core::PendingDecision incoming(const tq::core::IncomingRequest& request,
                                     SessionPermissions default_permissions) override;
  void session_started(const tq::core::SessionInfo& info) override;
  void session_connected(const tq::core::SessionInfo& info) override;
  void session_ended(const std::string& viewer_id, const std::string& reason) override;
  void registered(const std::string& device_id) override;
  void signaling_changed(bool connected) override;
  void call_signal(const std::string& viewer_id, const tq::proto::JsonValue& data) override;

 private:
  void emit(std::string_view event, std::string payload) const {
    if (emit_) emit_(event, std::move(payload));
  }
  Emitter emit_;
  std::shared_ptr<PendingDecisions> pending_;
  boost::asio::any_io_executor executor_;
  tq::base::Clock& clock_;
};

}  // namespace desktop
