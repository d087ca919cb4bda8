/*
 * Takes pictures of an X11 monitor or window and reads the pointer beside them. Each source has
 * its own connection, on which a DamageWatch learns of drawing, an ImageReader fetches pixels and
 * a PointerReader follows the cursor, whose shape events reach it through the watch. start() must
 * succeed before the first acquire(), since it sets up the damage reports and settles how pixels
 * are read. An acquire() waits for damage and then reads; for a monitor it also works out the
 * changed rows from the events that arrived with the image. The resulting view points into the
 * reader's memory.
 */
#include "tq-platform/x11/x11_capture.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tq-base/log.hpp"
#include "tq-platform/pointer/pointer_image.hpp"

namespace tq::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// A System V shared memory segment attached to this process and to the X server.
class ShmSegment {
 public:
  ~ShmSegment() { release(); }
  Result<void> make(Connection& conn, std::size_t bytes) {
    // A second call replaces the segment, so views into the old one end here.
    release();
    id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id_ < 0) return fail(fmt::format("shmget: {}", std::strerror(errno)));
    void* addr = shmat(id_, nullptr, 0);
    // Marked for removal right after our own attach, so that a killed process leaves no segment
    // behind. Linux still lets the server attach by id while this process stays attached.
    shmctl(id_, IPC_RMID, nullptr);  // freed once both sides detach
    if (addr == reinterpret_cast<void*>(-1)) {
      id_ = -1;
      return fail(fmt::format("shmat: {}", std::strerror(errno)));
    }
    addr_ = static_cast<std::uint8_t*>(addr);
    size_ = bytes;
    conn_ = conn.get();
    seg_ = xcb_generate_id(conn_);
    // The last argument, 0, means not read-only: the server has to write the image into the
    // segment. The checked form waits for the answer, so a server that cannot reach this memory is
    // found out here and not at the first picture.
    auto cookie = xcb_shm_attach_checked(conn_, seg_, static_cast<std::uint32_t>(id_), 0);
    if (Reply<xcb_generic_error_t> err{xcb_request_check(conn_, cookie)})
      return fail(
          fmt::format("the X server cannot attach shared memory (error {})", err->error_code));
    attached_ = true;
    return {};
  }
  xcb_shm_seg_t seg() const { return seg_; }
  const std::uint8_t* data() const { return addr_; }
  std::size_t size() const { return size_; }

 private:
  void release() {
    // Only set once the server accepted the segment, so a refused one is unmapped here without a
    // detach request.
    if (attached_) xcb_shm_detach(conn_, seg_);
    if (addr_) shmdt(addr_);
    attached_ = false;
    addr_ = nullptr;
    id_ = -1;
  }
  xcb_connection_t* conn_ = nullptr;
  int id_ = -1;
  std::uint8_t* addr_ = nullptr;
  std::size_t size_ = 0;
  xcb_shm_seg_t seg_ = 0;
  bool attached_ = false;
};

// Answers none for an absent extension. The reply belongs to xcb's own cache, which is why it is a
// bare pointer and must not go into a Reply, whose deleter would free it.
const xcb_query_extension_reply_t* extension(Connection& c, xcb_extension_t* ext) {
  const auto* r = xcb_get_extension_data(c.get(), ext);
  return (r && r->present) ? r : nullptr;
}

// The pointer as XFixes and QueryPointer report it, with shapes cached by their serial.
class PointerReader {
 public:
  explicit PointerReader(Connection& c) : c_(c) {
    if (const auto* x = extension(c, &xcb_xfixes_id)) {
      // The version exchange has to come before any other XFixes request on this connection.
      Reply<xcb_xfixes_query_version_reply_t> v(xcb_xfixes_query_version_reply(
          c.get(), xcb_xfixes_query_version(c.get(), 4, 0), nullptr));
      // The server assigns each extension its event numbers at run time, so the type to look for
      // is the base it reports plus the event's fixed offset.
      xfixes_event_ = x->first_event + XCB_XFIXES_CURSOR_NOTIFY;
      xcb_xfixes_select_cursor_input(c.get(), c.root(),
                                     XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
      xfixes_ = v != nullptr;
    }
  }
  bool is_cursor_event(std::uint8_t type) const { return xfixes_ && type == xfixes_event_; }
  // Only sets a flag, so several shape changes between two readings cost a single fetch.
  void cursor_changed() { stale_ = true; }

  // Asks for the position on every call but for the shape only after a change. On a monitor whose
  // left edge is 1920, a pointer at root x 2000 gives x 80; outside the area the values may be
  // negative or past its size, and `inside` is false.
  sys::CursorReading read(const sys::MonitorRect& area) {
    sys::CursorReading r;
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(c_.get(), xcb_query_pointer(c_.get(), c_.root()), nullptr));
    if (!p) return r;
    r.read_ok = true;
    r.showing = true;
    r.inside = p->same_screen && p->root_x >= area.left && p->root_x < area.right &&
               p->root_y >= area.top && p->root_y < area.bottom;
    r.x = p->root_x - area.left;
    r.y = p->root_y - area.top;
    if (stale_ && xfixes_) refresh_shape();
    // Still the last known shape when the fetch failed or gave nothing usable.
    r.image = image_;
    return r;
  }

 private:
  void refresh_shape() {
    // Cleared before the fetch, so a failed one is not repeated at every reading but waits for the
    // next cursor event.
    stale_ = false;
    Reply<xcb_xfixes_get_cursor_image_and_name_reply_t> img(
        xcb_xfixes_get_cursor_image_and_name_reply(
            c_.get(), xcb_xfixes_get_cursor_image_and_name(c_.get()), nullptr));
    if (!img) return;
    std::string name(
        xcb_xfixes_get_cursor_image_and_name_name(img.get()),
        static_cast<std::size_t>(xcb_xfixes_get_cursor_image_and_name_name_length(img.get())));
    // A cursor whose name maps to a CSS keyword is passed on by that keyword; its pixels are not
    // looked at.
    if (auto keyword = name.empty() ? std::nullopt : css_keyword_for_cursor_name(name)) {
      image_ = std::make_shared<const PointerImage>(named_pointer_image(*keyword));
      return;
    }
    const std::uint32_t* px = xcb_xfixes_get_cursor_image_and_name_cursor_image(img.get());
    const std::size_t n = static_cast<std::size_t>(
        xcb_xfixes_get_cursor_image_and_name_cursor_image_length(img.get()));
    // The key is made from the content: size and hot spot go in with the pixels, since a 16x32 and
    // a 32x16 cursor could hold the same pixel sequence.
    std::uint64_t key = kFnvOffset;
    for (std::uint32_t v : {std::uint32_t{img->width}, std::uint32_t{img->height},
                            std::uint32_t{img->xhot}, std::uint32_t{img->yhot}})
      key = fnv1a_u32(key, v);
    key = fnv1a(key, {reinterpret_cast<const std::uint8_t*>(px), n * 4});
    if (auto hit = cache_.find(key)) {
      image_ = hit;
      return;
    }
    // The span below covers width times height pixels, so a shorter list would be read past its
    // end. The previous shape stays in that case.
    if (n < std::size_t{img->width} * img->height || img->width == 0) return;
    auto pixels = premultiplied_argb_pixels({px, std::size_t{img->width} * img->height});
    // One thirty-second of the width, but at least 1: a 64-pixel cursor gives 2.0, a 24-pixel one
    // 1.0.
    const float scale = std::max(img->width * 0.03125f, 1.0f);
    auto made = std::make_shared<const PointerImage>(
        scale_pointer_image(pixels, img->width, img->height, img->xhot, img->yhot, scale));
    cache_.insert(key, made);
    image_ = made;
  }

  Connection& c_;
  bool xfixes_ = false;
  std::uint8_t xfixes_event_ = 0;
  // True at first, so that the first reading fetches a shape without waiting for a cursor event.
  bool stale_ = true;
  SharedPointerImage image_;
  PointerCache cache_;
};

// Changes of one drawable as DAMAGE reports them, with the pointer's shape changes that arrive
// on the same connection. Delta rectangles: every event names the new part, so a change can be
// clipped to the captured area; the region is emptied after each batch so that later drawing
// is reported again.
class DamageWatch {
 public:
  DamageWatch(Connection& c, PointerReader& pointer) : c_(c), pointer_(pointer) {}
  ~DamageWatch() {
    // Still 0 when start() gave up before creating the damage object.
    if (damage_) xcb_damage_destroy(c_.get(), damage_);
    xcb_flush(c_.get());
  }

  Result<void> start(xcb_drawable_t drawable) {
    const auto* d = extension(c_, &xcb_damage_id);
    if (!d) return fail("the X server has no DAMAGE extension");
    // As with XFixes, the versions are exchanged before the extension is used.
    Reply<xcb_damage_query_version_reply_t> v(xcb_damage_query_version_reply(
        c_.get(), xcb_damage_query_version(c_.get(), 1, 1), nullptr));
    if (!v) return fail("DAMAGE cannot be used");
    event_ = d->first_event + XCB_DAMAGE_NOTIFY;
    damage_ = xcb_generate_id(c_.get());
    xcb_damage_create(c_.get(), damage_, drawable, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
    xcb_flush(c_.get());
    return {};
  }

  // Waits up to `wait` for a change that meets `area` (in the drawable's coordinates; none:
  // any change); answers whether one came. The changes it saw are kept for changed_rows().
  bool wait_for_change(base::Duration wait, const std::optional<sys::MonitorRect>& area) {
    const auto deadline = Clock::now() + wait;
    changes_.clear();
    // Events taken after the last read describe drawing that picture already holds; they
    // count as if they were still waiting on the connection.
    bool seen = carried_seen_, changed = false;
    for (const auto& r : carried_) changed |= note(r, area);
    carried_.clear();
    carried_seen_ = false;
    for (;;) {
      while (Reply<xcb_generic_event_t> ev{xcb_poll_for_event(c_.get())})
        take(*ev, area, seen, changed);
      // Emptying comes before the caller reads the picture. Drawing that falls between the two is
      // reported again and costs at most one extra read; emptied after the read, it could be lost.
      if (seen) {
        xcb_damage_subtract(c_.get(), damage_, XCB_NONE, XCB_NONE);
        xcb_flush(c_.get());
        seen = false;
      }
      if (changed) return true;
      if (c_.broken()) return false;
      const auto left = deadline - Clock::now();
      // With a wait of zero the queue is still drained once before this returns.
      if (left <= base::Duration::zero()) return false;
      pollfd p{xcb_get_file_descriptor(c_.get()), POLLIN, 0};
      // Rounded up and at least 1, because 0.4 ms cut down to 0 would make poll return at once and
      // the loop spin until the deadline. What poll answers does not matter: after a timeout, a
      // signal or new data the loop looks at the queue and the clock again.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 1)));
    }
  }

  // Called right after a picture of `area` was read: the rows of the picture (from the top of
  // `area`) that changed since the picture before, sorted and apart. The server sends the
  // events of all drawing done before the read ahead of the read's reply, so the ones queued
  // now complete the set; they are kept for the next wait as well.
  std::vector<RowSpan> changed_rows(const sys::MonitorRect& area) {
    bool seen = false, changed = false;
    // Takes only events xcb has already read from the socket along with the image reply; it does
    // not go to the socket for later drawing.
    while (Reply<xcb_generic_event_t> ev{xcb_poll_for_queued_event(c_.get())}) {
      // Marks where this event's additions start, so that only they are carried over and not the
      // changes the wait had already found.
      const std::size_t before = changes_.size();
      take(*ev, area, seen, changed);
      carried_.insert(carried_.end(), changes_.begin() + static_cast<std::ptrdiff_t>(before),
                      changes_.end());
    }
    // Leaves the emptying of the server's region to the next wait, even if none of this damage met
    // the area.
    carried_seen_ = carried_seen_ || seen;
    std::vector<RowSpan> rows;
    for (const auto& r : changes_) {
      // Clips to the area and makes rows relative to it: with the area's top at 100, a rectangle
      // at y 90 with height 30 covers 100 to 120 and becomes rows 0 to 20, the end excluded.
      const std::int32_t top = std::max<std::int32_t>(r.y, area.top);
      const std::int32_t bottom = std::min<std::int32_t>(r.y + r.height, area.bottom);
      if (bottom > top)
        rows.push_back({static_cast<std::uint32_t>(top - area.top),
                        static_cast<std::uint32_t>(bottom - area.top)});
    }
    std::sort(rows.begin(), rows.end(),
              [](const RowSpan& a, const RowSpan& b) { return a.first < b.first; });
    std::vector<RowSpan> merged;
    for (const auto& r : rows) {
      // Thanks to the sort, only the last span needs comparing. Touching spans are joined too:
      // 0-20, 20-35 and 50-60 become 0-35 and 50-60.
      if (!merged.empty() && r.first <= merged.back().end)
        merged.back().end = std::max(merged.back().end, r.end);
      else
        merged.push_back(r);
    }
    return merged;
  }

 private:
  static bool meets(const xcb_rectangle_t& r, const sys::MonitorRect& m) {
    // Right and bottom edges are exclusive, so rectangles that merely touch do not meet. The
    // 16-bit X values are added as int and cannot overflow.
    return r.x < m.right && r.x + r.width > m.left && r.y < m.bottom && r.y + r.height > m.top;
  }
  // One event: a change that meets `area` is kept.
  void take(const xcb_generic_event_t& ev, const std::optional<sys::MonitorRect>& area, bool& seen,
            bool& changed) {
    // The top bit only says that another client sent the event. Errors of unchecked requests
    // arrive as type 0, match neither branch and are dropped.
    const std::uint8_t type = ev.response_type & 0x7F;
    if (type == event_) {
      seen = true;
      const auto& dn = reinterpret_cast<const xcb_damage_notify_event_t&>(ev);
      changed |= note(dn.area, area);
    } else if (pointer_.is_cursor_event(type)) {
      pointer_.cursor_changed();
    }
  }
  bool note(const xcb_rectangle_t& r, const std::optional<sys::MonitorRect>& area) {
    // Without an area every rectangle counts, which is what a window's own damage needs.
    if (area && !meets(r, *area)) return false;
    changes_.push_back(r);
    return true;
  }
  Connection& c_;
  PointerReader& pointer_;
  xcb_damage_damage_t damage_ = 0;
  std::uint8_t event_ = 0;
  std::vector<xcb_rectangle_t> changes_;  // since the wait began
  std::vector<xcb_rectangle_t> carried_;  // taken after the last read, for the next wait
  bool carried_seen_ = false;
};

// Reads a part of a drawable: into shared memory where the X server offers MIT-SHM, else with
// plain GetImage (a remote server, or one started without the extension). The picture is
// read in place, valid until the next read.
class ImageReader {
 public:
  explicit ImageReader(Connection& c) : c_(c) {}

  // Whether shared memory can be tried; the reason why not, for the log.
  std::optional<std::string> shm_refusal() const {
    if (!extension(c_, &xcb_shm_id)) return "the X server has no MIT-SHM extension";
    Reply<xcb_shm_query_version_reply_t> v(
        xcb_shm_query_version_reply(c_.get(), xcb_shm_query_version(c_.get()), nullptr));
    if (!v) return "MIT-SHM cannot be used";
    return std::nullopt;
  }
  void use_plain_get_image() { shm_ok_ = false; }
  bool uses_shm() const { return shm_ok_; }

  Result<BgraView> read(xcb_drawable_t d, std::int16_t x, std::int16_t y, std::uint32_t w,
                        std::uint32_t h, const std::string& what) {
    const std::size_t bytes = std::size_t{w} * h * 4;
    // The segment only grows: a smaller picture uses the front part of a larger one.
    if (shm_ok_ && shm_.size() < bytes) {
      if (auto r = shm_.make(c_, bytes); !r) {
        base::logger("tq_platform::x11::capture")
            ->warn("Shared memory with the X server failed ({}); {} is read with plain GetImage",
                   r.error().display(), what);
        // Lasts for the reader's life, so the warning comes once and later reads go straight to
        // plain GetImage.
        shm_ok_ = false;
      }
    }
    xcb_generic_error_t* raw = nullptr;
    if (shm_ok_) {
      plain_.reset();
      // Waiting for the reply is what makes the segment readable: the server has written the
      // pixels by the time it answers.
      Reply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(
          c_.get(),
          xcb_shm_get_image(c_.get(), d, x, y, static_cast<std::uint16_t>(w),
                            static_cast<std::uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                            shm_.seg(), 0),
          &raw));
      Reply<xcb_generic_error_t> err(raw);
      if (!img)
        return fail(
            fmt::format("GetImage of {} failed (X error {})", what, err ? err->error_code : 0));
      // The view assumes 4 bytes a pixel without row padding. A 100x50 picture needs 20000 bytes;
      // a server using 2 bytes a pixel delivers 10000 and is refused here, before anything is read
      // past the image.
      if (img->size < bytes)
        return fail(fmt::format("the desktop image ({}x{}) does not fit the frame", w, h));
      return BgraView{{shm_.data(), bytes}, std::uint64_t{w} * 4, w, h};
    }
    // Keeps the whole reply, because the returned view points into it; the previous picture's
    // reply is freed here.
    plain_.reset(xcb_get_image_reply(
        c_.get(),
        xcb_get_image(c_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, d, x, y, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), ~0u),
        &raw));
    Reply<xcb_generic_error_t> err(raw);
    if (!plain_)
      return fail(
          fmt::format("GetImage of {} failed (X error {})", what, err ? err->error_code : 0));
    if (static_cast<std::size_t>(xcb_get_image_data_length(plain_.get())) < bytes)
      return fail(fmt::format("the desktop image ({}x{}) does not fit the frame", w, h));
    return BgraView{{xcb_get_image_data(plain_.get()), bytes}, std::uint64_t{w} * 4, w, h};
  }

 private:
  Connection& c_;
  bool shm_ok_ = true;
  ShmSegment shm_;
  Reply<xcb_get_image_reply_t> plain_;
};

class X11DisplaySource final : public sys::CaptureSourceState {
 public:
  X11DisplaySource(std::shared_ptr<Connection> c, sys::MonitorEntry entry)
      : c_(std::move(c)),
        monitors_(c_),
        entry_(std::move(entry)),
        pointer_(*c_),
        damage_(*c_, pointer_),
        reader_(*c_) {}

  Result<void> start() {
    TQ_TRY(damage_.start(c_->root()));
    // Missing shared memory costs speed and a warning, not the capture.
    if (auto refusal = reader_.shm_refusal()) {
      base::logger("tq_platform::x11::capture")
          ->warn("{}: {}; the display is read with plain GetImage", entry_.device_name, *refusal);
      reader_.use_plain_get_image();
    }
    return {};
  }

  // Checks the connection and the monitor, waits for damage inside the monitor, reads its
  // rectangle and then collects the changed rows. A failed first read leaves `first_` set, so the
  // next call tries again without waiting.
  sys::AcquireResult acquire(base::Duration wait) override {
    if (c_->broken())
      return {sys::Acquired::kFailure, "the connection to the X server is lost", {}};
    if (auto gone = check_monitor()) return {sys::Acquired::kFailure, *gone, {}};
    // Only changes within this monitor count: the root's damage covers every monitor.
    const bool changed =
        damage_.wait_for_change(first_ ? base::Duration::zero() : wait, entry_.rect);
    // The first call goes on without any change, so a still desktop also yields a picture.
    if (!changed && !first_) return {sys::Acquired::kNothing, {}, {}};
    const auto& r = entry_.rect;
    // A rectangle without extent is asked for as 1 pixel; a negative size would turn into a huge
    // number in the cast.
    auto img = reader_.read(
        c_->root(), static_cast<std::int16_t>(r.left), static_cast<std::int16_t>(r.top),
        static_cast<std::uint32_t>(std::max(1, r.right - r.left)),
        static_cast<std::uint32_t>(std::max(1, r.bottom - r.top)), entry_.device_name);
    if (!img) return {sys::Acquired::kFailure, img.error().display(), {}};
    picture_ = *img;
    sys::AcquireResult out{sys::Acquired::kNewImage, {}, {}};
    // Has to follow the read directly, and runs even when the rows are then dropped: it also keeps
    // the events taken here for the next wait.
    auto rows = damage_.changed_rows(r);
    // Rows say what changed only against a picture of the same rectangle.
    if (!first_ && read_rect_ == r) out.changed_rows = std::move(rows);
    read_rect_ = r;
    first_ = false;
    return out;
  }

  BgraView picture() const override { return picture_; }
  std::optional<sys::MonitorRect> placement() override { return entry_.rect; }
  sys::CursorReading read_cursor() override { return pointer_.read(entry_.rect); }

 private:
  std::optional<std::string> check_monitor() {
    const auto now = Clock::now();
    // Looks at most once a second, as the lookup asks the server about the displays. In between,
    // the stored rectangle is used, also by placement() and read_cursor().
    if (now - checked_at_ < std::chrono::seconds(1)) return std::nullopt;
    checked_at_ = now;
    auto found = sys::find_monitor_by_device_name(monitors_, entry_.device_name);
    if (!found)
      return fmt::format(
          "{} is not part of the desktop now (turned off, unplugged, or not used in "
          "the display settings); capture goes on once it is back",
          entry_.device_name);
    // Found by name, so a moved or resized monitor is followed from here on with its new
    // rectangle.
    entry_ = *found;
    return std::nullopt;
  }

  // Declared first and so destroyed last: the members below hold references to the connection and
  // send requests from their destructors. The pointer reader likewise comes before the watch that
  // refers to it.
  std::shared_ptr<Connection> c_;
  X11MonitorSource monitors_;
  sys::MonitorEntry entry_;
  PointerReader pointer_;
  DamageWatch damage_;
  ImageReader reader_;
  bool first_ = true;
  sys::MonitorRect read_rect_;  // of the last picture read
  Clock::time_point checked_at_ = Clock::now();
  BgraView picture_;
};

// One window, read from its Composite pixmap when DAMAGE reports that it changed (and once
// after every change of its size).
class X11WindowCaptureSource final : public sys::CaptureSourceState {
 public:
  X11WindowCaptureSource(std::shared_ptr<Connection> c, xcb_window_t w)
      : c_(std::move(c)), window_(w), pointer_(*c_), damage_(*c_, pointer_), reader_(*c_) {}
  ~X11WindowCaptureSource() override {
    // Frees our name for the pixmap before the redirection ends. The damage object goes after this
    // body, while the connection still lives.
    if (pixmap_) xcb_free_pixmap(c_->get(), pixmap_);
    xcb_composite_unredirect_window(c_->get(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c_->get());
  }

  Result<void> start() {
    if (!extension(*c_, &xcb_composite_id)) return fail("the X server has no Composite extension");
    Reply<xcb_composite_query_version_reply_t> v(xcb_composite_query_version_reply(
        c_->get(), xcb_composite_query_version(c_->get(), 0, 4), nullptr));
    if (!v) return fail("Composite cannot be used");
    // Makes the server keep the window's contents in a pixmap of their own, so covered parts can
    // be read, while it goes on showing the window by itself. Naming that pixmap in acquire()
    // depends on this.
    xcb_composite_redirect_window(c_->get(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    TQ_TRY(damage_.start(window_));
    // A window is small beside a display, and its pixmap may be one the server cannot share.
    reader_.use_plain_get_image();
    return {};
  }

  sys::AcquireResult acquire(base::Duration wait) override {
    if (c_->broken())
      return {sys::Acquired::kFailure, "the connection to the X server is lost", {}};
    // Read anew each time: it shows a change of size, and its corner is the origin for
    // read_cursor().
    auto rect = window_rect(*c_, window_);
    // An unmapped window ends here too, because window_rect answers none unless the window is
    // viewable.
    if (!rect) return {sys::Acquired::kFailure, "Window closed", {}};
    rect_ = *rect;
    const std::uint32_t w = static_cast<std::uint32_t>(rect->right - rect->left);
    const std::uint32_t h = static_cast<std::uint32_t>(rect->bottom - rect->top);
    bool changed = false;
    // A named pixmap keeps its size; after a resize from 800x600 to 800x640 the window draws into
    // a new one, which has to be named again.
    if (!pixmap_ || w != width_ || h != height_) {
      if (pixmap_) xcb_free_pixmap(c_->get(), pixmap_);
      pixmap_ = xcb_generate_id(c_->get());
      auto ck = xcb_composite_name_window_pixmap_checked(c_->get(), window_, pixmap_);
      if (Reply<xcb_generic_error_t> e{xcb_request_check(c_->get(), ck)}) {
        // Zero stands for no pixmap, so neither the destructor nor the next call frees an id that
        // was never made.
        pixmap_ = 0;
        return {sys::Acquired::kFailure, "Window closed", {}};
      }
      width_ = w;
      height_ = h;
      changed = true;
    }
    // With a new pixmap the wait is zero, but the call is still needed to drain the events and
    // empty the damage region. Damage is reported for the window alone, hence no area.
    changed |= damage_.wait_for_change(changed ? base::Duration::zero() : wait, std::nullopt);
    if (!changed) return {sys::Acquired::kNothing, {}, {}};
    auto img = reader_.read(pixmap_, 0, 0, w, h, "the window");
    if (!img) return {sys::Acquired::kFailure, "Window closed", {}};
    picture_ = *img;
    // Gives no changed rows, which tells the caller that any part may differ.
    return {sys::Acquired::kNewImage, {}, {}};
  }
  BgraView picture() const override { return picture_; }
  std::optional<sys::MonitorRect> placement() override { return std::nullopt; }
  sys::CursorReading read_cursor() override { return pointer_.read(rect_); }

 private:
  std::shared_ptr<Connection> c_;
  xcb_window_t window_;
  PointerReader pointer_;
  DamageWatch damage_;
  ImageReader reader_;
  xcb_pixmap_t pixmap_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  sys::MonitorRect rect_;
  BgraView picture_;
};

}  // namespace

// Viewable means that the window and all its ancestors are mapped. The window can vanish between
// the three requests, so each reply is checked.
std::optional<sys::MonitorRect> window_rect(Connection& c, xcb_window_t window) {
  Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(
      c.get(), xcb_get_window_attributes(c.get(), window), nullptr));
  if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
  Reply<xcb_get_geometry_reply_t> g(
      xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), window), nullptr));
  if (!g || g->width == 0 || g->height == 0) return std::nullopt;
  Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
      c.get(), xcb_translate_coordinates(c.get(), window, c.root(), 0, 0), nullptr));
  if (!t) return std::nullopt;
  // Geometry is relative to the parent window, so only the size comes from it and the position
  // from translating the window's 0,0 to the root. A 640x480 window at 100,50 gives right 740 and
  // bottom 530.
  return sys::MonitorRect{t->dst_x, t->dst_y, t->dst_x + g->width, t->dst_y + g->height};
}

Result<std::shared_ptr<X11CaptureBackend>> X11CaptureBackend::open(std::string display) {
  auto conn = Connection::open(display.empty() ? nullptr : display.c_str());
  if (!conn) return Unexpected(conn.error());
  return std::shared_ptr<X11CaptureBackend>(new X11CaptureBackend(std::move(display), *conn));
}

std::optional<sys::MonitorRect> X11CaptureBackend::window_rect(std::uint32_t id) {
  return x11::window_rect(*conn_, id);
}

Result<std::unique_ptr<sys::CaptureSourceState>> X11CaptureBackend::open(
    const sys::CaptureTarget& target) {
  // A connection for each source: its watch takes every event off the queue, and on a shared one
  // it would swallow those meant for another source.
  auto conn = Connection::open(display_.empty() ? nullptr : display_.c_str());
  if (!conn) return Unexpected(conn.error());
  if (target.window) {
    // Checked before anything is redirected, so an unknown id gets a clear text.
    if (!x11::window_rect(**conn, target.window_id)) return fail("Window not found or has no size");
    auto src = std::make_unique<X11WindowCaptureSource>(*conn, target.window_id);
    TQ_TRY(src->start());
    return std::unique_ptr<sys::CaptureSourceState>(std::move(src));
  }
  X11MonitorSource monitors(*conn);
  // Looked up on the new connection; the source then starts from this entry and trusts it for its
  // first second.
  auto entry = sys::find_monitor_by_device_name(monitors, target.device_name);
  if (!entry)
    return fail(
        fmt::format("{} is not part of the desktop now (turned off, unplugged, or not used "
                    "in the display settings); capture goes on once it is back",
                    target.device_name));
  auto src = std::make_unique<X11DisplaySource>(*conn, *entry);
  TQ_TRY(src->start());
  return std::unique_ptr<sys::CaptureSourceState>(std::move(src));
}

}  // namespace tq::platform::x11
