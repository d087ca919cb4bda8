#pragma once
// Display modes through RandR. X keeps no stored mode under a temporary change, so the own mode
// of every output this program changes is saved first, in memory and in the put-back file, and
// putting back means returning to that saved mode. An output named by its RandR name (the
// device name of its monitor entry).

#include <memory>
#include <optional>
#include <string>

#include "tq-platform/display_mode/display_mode.hpp"
#include "tq-platform/display_mode/display_mode_put_back_file.hpp"
#include "tq-platform/sys/display_mode_backend.hpp"
#include "tq-platform/x11/connection.hpp"

namespace tq::platform::x11 {

class X11DisplayModes final : public sys::DisplayModeBackend {
 public:
  X11DisplayModes(std::shared_ptr<Connection> conn, std::optional<std::string> put_back_path);
  ~X11DisplayModes() override;

  std::optional<sys::DisplayModeInfo> current_mode(const std::string& device) override;
  std::optional<sys::DisplayModeInfo> stored_mode(const std::string& device) override;
  std::optional<sys::DisplayModeInfo> mode_at(const std::string& device, std::uint32_t i) override;
  std::int32_t test_mode(const std::string& device, const sys::DisplayModeInfo& mode) override;
  std::int32_t change_mode(const std::string& device, const sys::DisplayModeInfo& mode) override;
  std::int32_t put_back_stored(const std::string& device) override;
  std::vector<std::string> left_changed() override;

  struct Output;

 private:
  std::shared_ptr<Connection> conn_;
  DisplayModePutBackFile saved_;
};

// The service over RandR, the RandR monitor list and the steady clock, with the put-back file
// in the data folder; built for `display` (null: DISPLAY).
Result<std::shared_ptr<DisplayModeService>> open_x11_display_mode_service(const char* display);

// The process-wide service for the X server in DISPLAY, opened on first use (and tried again by
// a later call when the server could not be reached then).
Result<std::shared_ptr<DisplayModeService>> display_mode_service();

// The operations every session is given, over display_mode_service(). When the X server cannot
// be reached a switch fails with its text and a put-back has nothing to do.
DisplayModeControl platform_display_mode_control();

}  // namespace tq::platform::x11
