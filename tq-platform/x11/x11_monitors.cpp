/*
 * Lists the monitors of the X screen and answers questions about them from that list.
 * monitor_handles asks the server and fills seen_ and dpi_; monitor_details and monitor_dpi only
 * read these, so it must run first and a change shows only after it runs again. The DPI is one
 * value for the whole desktop, taken from the resource database.
 */
#include "tq-platform/x11/x11_monitors.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tq::platform::x11 {
namespace {

std::uint32_t desktop_dpi(Connection& conn) {
  xcb_connection_t* c = conn.get();
  // The whole database: it is small, and a long one must not hide Xft.dpi at its end.
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c,
      xcb_get_property(c, 0, conn.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 20),
      nullptr));
  if (!r || r->format != 8 || xcb_get_property_value_length(r.get()) <= 0) return 96;
  const std::string_view text(static_cast<const char*>(xcb_get_property_value(r.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  const auto dpi = xft_dpi(text);
  if (!dpi) return 96;
  // Rounded and held between 1 and 1536: 0.3 gives 1, 143.6 gives 144.
  return static_cast<std::uint32_t>(std::clamp(std::lround(*dpi), 1L, 96L * 16));
}

}  // namespace

std::optional<double> xft_dpi(std::string_view resources) {
  constexpr std::string_view kName = "Xft.dpi";
  while (!resources.empty()) {
    const auto end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
    const auto skip_blanks = [](std::string_view& v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    };
    skip_blanks(line);
    if (!line.starts_with(kName)) continue;
    line.remove_prefix(kName.size());
    skip_blanks(line);
    // Also passes over longer names that merely begin with Xft.dpi.
    if (line.empty() || line.front() != ':') continue;
    line.remove_prefix(1);
    skip_blanks(line);
    // strtod needs a terminated string, which a view into the property does not offer.
    const std::string value(line);
    char* stop = nullptr;
    const double dpi = std::strtod(value.c_str(), &stop);
    // The first Xft.dpi entry decides: an unusable value ends the search. Text after the number is
    // ignored, so "120abc" gives 120.
    if (stop == value.c_str() || !std::isfinite(dpi) || dpi <= 0) return std::nullopt;
    return dpi;
  }
  return std::nullopt;
}

std::vector<sys::MonitorHandle> X11MonitorSource::monitor_handles() {
  seen_.clear();
  dpi_ = desktop_dpi(*conn_);
  xcb_connection_t* c = conn_->get();
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn_->root(), 1), nullptr));
  if (reply) {
    auto it = xcb_randr_get_monitors_monitors_iterator(reply.get());
    for (; it.rem > 0; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* m = it.data;
      sys::MonitorDetails d;
      // The last two values are edges, not sizes: x 1920 with width 1280 gives 3200.
      d.rect = {m->x, m->y, m->x + m->width, m->y + m->height};
      d.device_name = conn_->atom_name(m->name);
      d.primary = m->primary != 0;
      seen_.push_back({m->name, std::move(d)});
    }
  }
  // When RandR yields no monitor, the whole screen stands in as one, under handle 0, which is no
  // valid atom. A broken connection gives an empty list instead.
  if (seen_.empty() && !conn_->broken()) {
    const xcb_screen_t* s = conn_->screen();
    sys::MonitorDetails d;
    d.rect = {0, 0, s->width_in_pixels, s->height_in_pixels};
    d.device_name = "screen";
    d.primary = true;
    seen_.push_back({0, std::move(d)});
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

// The handle only decides whether there is an answer; an unknown one gets none.
std::optional<std::uint32_t> X11MonitorSource::monitor_dpi(sys::MonitorHandle handle) {
  for (const auto& s : seen_)
    if (s.handle == handle) return dpi_;
  return std::nullopt;
}

}  // namespace tq::platform::x11
