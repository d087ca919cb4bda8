#include "tq-platform/x11/x11_monitors.hpp"

#include <xcb/randr.h>

#include <cmath>

namespace tq::platform::x11 {
namespace {

std::optional<std::uint32_t> dpi_of(std::uint32_t pixels, std::uint32_t millimetres) {
  if (millimetres == 0 || pixels == 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::lround(pixels * 25.4 / millimetres));
}

}  // namespace

std::vector<sys::MonitorHandle> X11MonitorSource::monitor_handles() {
  seen_.clear();
  xcb_connection_t* c = conn_->get();
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn_->root(), 1), nullptr));
  if (reply) {
    auto it = xcb_randr_get_monitors_monitors_iterator(reply.get());
    for (; it.rem > 0; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* m = it.data;
      sys::MonitorDetails d;
      d.rect = {m->x, m->y, m->x + m->width, m->y + m->height};
      d.device_name = conn_->atom_name(m->name);
      d.primary = m->primary != 0;
      seen_.push_back({m->name, std::move(d), dpi_of(m->width, m->width_in_millimeters)});
    }
  }
  if (seen_.empty() && !conn_->broken()) {
    const xcb_screen_t* s = conn_->screen();
    sys::MonitorDetails d;
    d.rect = {0, 0, s->width_in_pixels, s->height_in_pixels};
    d.device_name = "screen";
    d.primary = true;
    seen_.push_back({0, std::move(d), dpi_of(s->width_in_pixels, s->width_in_millimeters)});
  }
  std::vector<sys::MonitorHandle> out;
  for (const auto& s : seen_) out.push_back(s.handle);
  return out;
}

std::optional<sys::MonitorDetails> X11MonitorSource::monitor_details(sys::MonitorHandle handle) {
  for (const auto& s : seen_)
    if (s.handle == handle) return s.details;
  return std::nullopt;
}

std::optional<std::uint32_t> X11MonitorSource::monitor_dpi(sys::MonitorHandle handle) {
  for (const auto& s : seen_)
    if (s.handle == handle) return s.dpi;
  return std::nullopt;
}

}  // namespace tq::platform::x11
