/*
 * Reads and changes the mode of a RandR output, found by its name, and remembers the mode it had
 * before the first change so that it can be put back. Queries and changes look the output up anew,
 * so they work from what the server reports at that moment, then pick one of the output's modes by
 * size and refresh. The saved modes are the state that ties the calls together: change_mode adds
 * an entry, stored_mode and left_changed read them, and put_back_stored removes one once the old
 * mode is in force. The free functions at the end build a service over this backend and share a
 * single instance across the process.
 */
#include "tq-platform/x11/x11_display_mode.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "tq-platform/x11/x11_monitors.hpp"

namespace tq::platform::x11 {
namespace {

namespace dc = sys::display_change;

// The rotation field also carries reflection bits; this mask leaves only the rotation.
constexpr std::uint16_t kRotations = XCB_RANDR_ROTATION_ROTATE_0 | XCB_RANDR_ROTATION_ROTATE_90 |
                                     XCB_RANDR_ROTATION_ROTATE_180 | XCB_RANDR_ROTATION_ROTATE_270;

// Refresh is the dot clock divided by the pixels of one full frame, blanking included. With a
// clock of 148500000, htotal 2200 and vtotal 1125 it gives 60000. Double scan sends each line
// twice and interlace sends half the lines per field, hence the adjusted total. A mode with zero
// totals yields 0 instead of a division by zero.
std::uint32_t millihertz(const xcb_randr_mode_info_t& m) {
  double v_total = m.vtotal;
  if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) v_total *= 2;
  if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) v_total /= 2;
  if (m.htotal == 0 || v_total == 0) return 0;
  return static_cast<std::uint32_t>(std::llround(m.dot_clock * 1000.0 / (m.htotal * v_total)));
}

// Rounds to the nearest whole hertz, so 59940 becomes 60 and 50000 stays 50.
std::uint32_t hertz(std::uint32_t mhz) { return (mhz + 500) / 1000; }

}  // namespace

// One connected output with a CRTC, as RandR reports it now.
struct X11DisplayModes::Output {
  xcb_randr_output_t output = 0;
  xcb_randr_crtc_t crtc = 0;
  // Sent back with the CRTC change, so the server can refuse it if the configuration has changed
  // since this was read.
  xcb_timestamp_t config_time = 0;
  std::int16_t x = 0, y = 0;
  xcb_randr_mode_t mode = 0;
  std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
  // Every output the CRTC drives, not just the named one. Setting a CRTC replaces its output list,
  // so apply passes them all to keep mirrored outputs lit.
  std::vector<xcb_randr_output_t> crtc_outputs;
  std::vector<xcb_randr_mode_info_t> modes;  // the output's, in its order
  std::vector<xcb_randr_mode_info_t> all;    // every mode of the screen

  // The pointer leads into `all`, so it is good only while this Output lives and the vector is
  // unchanged. Null when the screen has no mode with that id.
  const xcb_randr_mode_info_t* info(xcb_randr_mode_t id) const {
    for (const auto& m : all)
      if (m.id == id) return &m;
    return nullptr;
  }
};

namespace {

// Walks the screen's outputs until one with a CRTC has exactly this name. None when a request
// fails, no name matches, or the matching output's CRTC has no mode set.
std::optional<X11DisplayModes::Output> find_output(Connection& conn, const std::string& device) {
  auto* c = conn.get();
  Reply<xcb_randr_get_screen_resources_current_reply_t> res(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, conn.root()), nullptr));
  if (!res) return std::nullopt;
  X11DisplayModes::Output out;
  out.config_time = res->config_timestamp;
  const auto* infos = xcb_randr_get_screen_resources_current_modes(res.get());
  out.all.assign(infos, infos + xcb_randr_get_screen_resources_current_modes_length(res.get()));
  const auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
  const int n = xcb_randr_get_screen_resources_current_outputs_length(res.get());
  for (int i = 0; i < n; ++i) {
    Reply<xcb_randr_get_output_info_reply_t> o(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, outputs[i], res->config_timestamp), nullptr));
    if (!o || o->crtc == XCB_NONE) continue;
    const std::string name(
        reinterpret_cast<const char*>(xcb_randr_get_output_info_name(o.get())),
        static_cast<std::size_t>(xcb_randr_get_output_info_name_length(o.get())));
    if (name != device) continue;
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, o->crtc, res->config_timestamp), nullptr));
    if (!crtc || crtc->mode == XCB_NONE) return std::nullopt;
    out.output = outputs[i];
    out.crtc = o->crtc;
    out.x = crtc->x;
    out.y = crtc->y;
    out.mode = crtc->mode;
    out.rotation = crtc->rotation;
    const auto* co = xcb_randr_get_crtc_info_outputs(crtc.get());
    out.crtc_outputs.assign(co, co + xcb_randr_get_crtc_info_outputs_length(crtc.get()));
    const auto* ids = xcb_randr_get_output_info_modes(o.get());
    // The output lists only mode ids; the timings are in the screen's list. An id not found there
    // is left out, so positions in `modes` count resolved modes only.
    for (int k = 0; k < xcb_randr_get_output_info_modes_length(o.get()); ++k)
      if (const auto* m = out.info(ids[k])) out.modes.push_back(*m);
    return out;
  }
  return std::nullopt;
}

// Width and height are the mode's own, not swapped for a rotated output; apply does that swap
// where it needs the area on screen.
sys::DisplayModeInfo describe(const Connection& conn, const xcb_randr_mode_info_t& m,
                              std::uint16_t rotation) {
  sys::DisplayModeInfo info;
  info.width = m.width;
  info.height = m.height;
  info.frequency = hertz(millihertz(m));
  info.bits_per_pixel = conn.screen()->root_depth;
  // 0 for unrotated, 1 for any other rotation. A reflected but unrotated output still gives 0,
  // since the mask drops the reflection.
  info.orientation = (rotation & kRotations) == XCB_RANDR_ROTATION_ROTATE_0 ? 0 : 1;
  info.interlaced = (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0;
  return info;
}

// The output's mode of this size closest to the refresh asked for; none when it has no such size.
const xcb_randr_mode_info_t* closest(const X11DisplayModes::Output& out, std::uint32_t w,
                                     std::uint32_t h, std::uint32_t mhz) {
  const xcb_randr_mode_info_t* best = nullptr;
  auto distance = [&](const xcb_randr_mode_info_t& m) {
    const auto r = static_cast<std::int64_t>(millihertz(m));
    return std::abs(r - static_cast<std::int64_t>(mhz));
  };
  // Interlaced modes are passed over. The strict comparison keeps the earlier mode on a tie, so
  // the output's own order decides.
  for (const auto& m : out.modes)
    if (m.width == w && m.height == h && !(m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) &&
        (!best || distance(m) < distance(*best)))
      best = &m;
  return best;
}

// Sets the CRTC to `mode`, growing the screen first and fitting it to the CRTCs afterwards.
std::int32_t apply(Connection& conn, const X11DisplayModes::Output& out,
                   const xcb_randr_mode_info_t& mode) {
  auto* c = conn.get();
  // A quarter turn swaps the area the CRTC covers: a 1920x1080 mode takes up 1080x1920 of the
  // screen.
  const bool sideways =
      out.rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270);
  const int w = sideways ? mode.height : mode.width, h = sideways ? mode.width : mode.height;
  Reply<xcb_randr_get_screen_resources_current_reply_t> res(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, conn.root()), nullptr));
  if (!res) return dc::kFailed;
  // Right and bottom become the smallest screen that holds the new mode and every other active
  // CRTC. This CRTC is skipped in the loop because its old size no longer counts.
  int right = out.x + w, bottom = out.y + h;
  const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res.get()); ++i) {
    if (crtcs[i] == out.crtc) continue;
    Reply<xcb_randr_get_crtc_info_reply_t> ci(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr));
    if (!ci || ci->mode == XCB_NONE) continue;
    right = std::max(right, ci->x + ci->width);
    bottom = std::max(bottom, ci->y + ci->height);
  }
  Reply<xcb_randr_get_screen_size_range_reply_t> range(xcb_randr_get_screen_size_range_reply(
      c, xcb_randr_get_screen_size_range(c, conn.root()), nullptr));
  // Checked before anything is changed, so a layout beyond the server's limit leaves the display
  // as it was.
  if (!range || right > range->max_width || bottom > range->max_height) return dc::kBadMode;
  Reply<xcb_get_geometry_reply_t> g(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, conn.root()), nullptr));
  if (!g) return dc::kFailed;
  const xcb_screen_t* s = conn.screen();
  // Scales the millimetres with the pixels to keep the density from the connection setup: if 1920
  // pixels were 508 mm, 2560 become 677. The result is at least 1 mm.
  auto set_size = [&](int sw, int sh) {
    const auto mm_w = static_cast<std::uint32_t>(
        std::max(1, sw * s->width_in_millimeters / std::max<int>(s->width_in_pixels, 1)));
    const auto mm_h = static_cast<std::uint32_t>(
        std::max(1, sh * s->height_in_millimeters / std::max<int>(s->height_in_pixels, 1)));
    return xcb_request_check(
        c, xcb_randr_set_screen_size_checked(c, conn.root(), static_cast<std::uint16_t>(sw),
                                             static_cast<std::uint16_t>(sh), mm_w, mm_h));
  };
  // The server refuses a CRTC that reaches outside the screen, so the screen grows first and
  // shrinks in neither direction yet. With a single CRTC at the origin going from 1920x1080 to
  // 1280x1440, this step sets 1920x1440 and the last one 1280x1440. A non-null result is the
  // server's error.
  if (right > g->width || bottom > g->height) {
    if (Reply<xcb_generic_error_t> e{
            set_size(std::max<int>(right, g->width), std::max<int>(bottom, g->height))})
      return dc::kFailed;
  }
  Reply<xcb_randr_set_crtc_config_reply_t> r(xcb_randr_set_crtc_config_reply(
      c,
      xcb_randr_set_crtc_config(
          c, out.crtc, XCB_CURRENT_TIME, out.config_time, out.x, out.y, mode.id, out.rotation,
          static_cast<std::uint32_t>(out.crtc_outputs.size()), out.crtc_outputs.data()),
      nullptr));
  if (!r || r->status != XCB_RANDR_SET_CONFIG_SUCCESS) return dc::kFailed;
  // Shrinking has to wait until the CRTC has its new mode, as the screen may not become smaller
  // than an active CRTC. `g` still holds the size from before the growth.
  if (right != g->width || bottom != g->height) {
    if (Reply<xcb_generic_error_t> e{set_size(right, bottom)}) return dc::kFailed;
  }
  return dc::kSuccessful;
}

}  // namespace

X11DisplayModes::X11DisplayModes(std::shared_ptr<Connection> conn,
                                 std::optional<std::string> put_back_path)
    : conn_(std::move(conn)), saved_(std::move(put_back_path)) {}

X11DisplayModes::~X11DisplayModes() = default;

std::optional<sys::DisplayModeInfo> X11DisplayModes::current_mode(const std::string& device) {
  const auto out = find_output(*conn_, device);
  if (!out) return std::nullopt;
  const auto* m = out->info(out->mode);
  if (!m) return std::nullopt;
  return describe(*conn_, *m, out->rotation);
}

// Gives the saved mode as the output offers it now, matched by size and nearest refresh, because
// only those values are stored and not a mode id.
std::optional<sys::DisplayModeInfo> X11DisplayModes::stored_mode(const std::string& device) {
  const auto saved = saved_.get(device);
  if (!saved) return std::nullopt;
  const auto out = find_output(*conn_, device);
  if (!out) return std::nullopt;
  const auto* m = closest(*out, saved->width, saved->height, saved->millihertz);
  if (!m) return std::nullopt;
  return describe(*conn_, *m, XCB_RANDR_ROTATION_ROTATE_0);
}

// Callers can count `i` up from 0 until none comes back.
std::optional<sys::DisplayModeInfo> X11DisplayModes::mode_at(const std::string& device,
                                                             std::uint32_t i) {
  const auto out = find_output(*conn_, device);
  if (!out || i >= out->modes.size()) return std::nullopt;
  return describe(*conn_, out->modes[i], XCB_RANDR_ROTATION_ROTATE_0);
}

// Changes nothing. The closest mode must also match in whole hertz: a request for 60 accepts
// 59940, but not 50000.
std::int32_t X11DisplayModes::test_mode(const std::string& device,
                                        const sys::DisplayModeInfo& mode) {
  const auto out = find_output(*conn_, device);
  if (!out) return dc::kBadParam;
  const auto* m = closest(*out, mode.width, mode.height, mode.frequency * 1000);
  if (!m || hertz(millihertz(*m)) != mode.frequency) return dc::kBadMode;
  return dc::kSuccessful;
}

std::int32_t X11DisplayModes::change_mode(const std::string& device,
                                          const sys::DisplayModeInfo& mode) {
  const auto out = find_output(*conn_, device);
  if (!out) return dc::kBadParam;
  const auto* m = closest(*out, mode.width, mode.height, mode.frequency * 1000);
  const auto* now = out->info(out->mode);
  // Without the present mode's timings there would be nothing to save for putting back, so the
  // change is refused.
  if (!m || !now) return dc::kBadMode;
  // The first change saves the own mode, on disk before the display changes.
  if (!saved_.get(device) &&
      !saved_.put(device, SavedMode{now->width, now->height, millihertz(*now)}))
    return dc::kNotUpdated;
  // An entry that already exists is kept, so after several changes the saved mode is still the one
  // from before the first.
  return apply(*conn_, *out, *m);
}

// The entry goes only after the old mode is in force. On any failure it stays, so a later call can
// try again.
std::int32_t X11DisplayModes::put_back_stored(const std::string& device) {
  const auto saved = saved_.get(device);
  if (!saved) return dc::kSuccessful;  // nothing of ours is in force
  const auto out = find_output(*conn_, device);
  if (!out) return dc::kFailed;
  const auto* m = closest(*out, saved->width, saved->height, saved->millihertz);
  if (!m) return dc::kBadMode;
  // Already in the saved mode: the display is left alone and just the entry is dropped.
  if (out->mode != m->id) {
    if (const auto r = apply(*conn_, *out, *m); r != dc::kSuccessful) return r;
  }
  saved_.remove(device);
  return dc::kSuccessful;
}

// The names are copied out, so the list stays valid while put_back_stored removes entries.
std::vector<std::string> X11DisplayModes::left_changed() {
  std::vector<std::string> out;
  for (const auto& [device, mode] : saved_.modes()) out.push_back(device);
  return out;
}

// The mode backend and the monitor source share one connection.
Result<std::shared_ptr<DisplayModeService>> open_x11_display_mode_service(const char* display) {
  auto conn = Connection::open(display);
  if (!conn) return Unexpected(conn.error());
  DisplayModeService::Options o;
  o.backend = std::make_shared<X11DisplayModes>(*conn, DisplayModePutBackFile::default_path());
  o.monitors = std::make_shared<X11MonitorSource>(*conn);
  // The deleter does nothing because the steady clock is not owned here; the shared pointer only
  // fits it to the option's type.
  o.clock = std::shared_ptr<base::Clock>(&base::Clock::steady(), [](base::Clock*) {});
  return DisplayModeService::create(std::move(o));
}

// The lock is held while opening, so concurrent first callers end up with the same service. A
// failure is not remembered, and the next call tries again.
Result<std::shared_ptr<DisplayModeService>> display_mode_service() {
  static std::mutex mutex;
  static std::shared_ptr<DisplayModeService> service;
  std::lock_guard lock(mutex);
  if (!service) {
    auto opened = open_x11_display_mode_service(nullptr);
    if (!opened) return Unexpected(opened.error());
    service = std::move(*opened);
  }
  return service;
}

// Building the control opens no connection; the first switch or put-back does.
DisplayModeControl platform_display_mode_control() {
  DisplayModeControl c;
  c.can_adapt_display = [] { return true; };
  c.switch_display_mode_for_viewer = [](const std::string& viewer, std::uint32_t number,
                                        const ViewerArea& area) -> DisplayAdaptOutcome {
    auto s = display_mode_service();
    if (!s) return adapt::Failed{s.error().display()};
    return (*s)->switch_display_mode_for_viewer(viewer, number, area);
  };
  c.put_back_display_mode = [](const std::string& viewer) -> Result<bool> {
    auto s = display_mode_service();
    // With no service this reports false rather than an error, while the switch above returns the
    // error's text.
    if (!s) return false;
    return (*s)->put_back_display_mode(viewer);
  };
  return c;
}

}  // namespace tq::platform::x11
