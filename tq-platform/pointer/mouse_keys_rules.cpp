/*
 * Turns Mouse Keys on while viewers control a computer on which no mouse is found, and puts the
 * earlier setting back afterwards. Viewer calls and a once-a-second watcher thread both end in
 * apply_rules, which compares the viewer list, the system's current setting and saved_ to decide
 * what to write. A filled saved_ means that a put-back is due, and the file holds the same setting
 * for a later process. crash_check has to read that file before apply_rules can overwrite it.
 * These steps run under mutex_, while the cursor's mouse check has a lock of its own.
 */
#include "tq-platform/pointer/mouse_keys_rules.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "tq-base/log.hpp"

namespace tq::platform {
namespace {

auto rules_log() { return base::logger("tq_platform::mouse_keys_rules"); }

}  // namespace

std::string mouse_keys_text(const sys::MouseKeysSetting& s) {
  return fmt::format("{} (flags {:#x})", (s.flags & 1) ? "on" : "off", s.flags);
}

// Of the flags only the lowest bit is compared, so a setting that reads back with other flag bits
// changed still counts, as long as both speeds match.
bool is_applied_setting(const sys::MouseKeysSetting& s) {
  return (s.flags & 1) && s.max_speed == 10 && s.time_to_max_speed == 1000;
}

std::optional<std::filesystem::path> mouse_keys_file_path() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / ".quorvane" / "mouse-keys-to-put-back.txt";
}

std::string mouse_keys_file_line(const sys::MouseKeysSetting& s) {
  return fmt::format(
      "quorvane mouse keys v1 flags={} max_speed={} time_to_max_speed={} ctrl_speed={} "
      "reserved1={} reserved2={}\n",
      s.flags, s.max_speed, s.time_to_max_speed, s.ctrl_speed, s.reserved1, s.reserved2);
}

// Splits on any whitespace and wants ten tokens: four fixed words and six name=value fields, which
// are matched by name and not by position.
std::optional<sys::MouseKeysSetting> parse_mouse_keys_file(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  if (tokens.size() != 10 || tokens[0] != "quorvane" || tokens[1] != "mouse" ||
      tokens[2] != "keys" || tokens[3] != "v1")
    return std::nullopt;
  sys::MouseKeysSetting s;
  for (std::size_t i = 4; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    auto eq = t.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string name = t.substr(0, eq), value = t.substr(eq + 1);
    // One leading plus is accepted, so "+5" reads as 5, while a lone "+" is refused as empty just
    // below.
    if (!value.empty() && value[0] == '+') value.erase(0, 1);
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t v = 0;
    for (char c : value) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Testing after each digit keeps v small enough that the next multiplication cannot overflow
      // 64 bits. 4294967295 passes, and 4294967296 is refused at its last digit.
      if (v > UINT32_MAX) return std::nullopt;
    }
    auto u = static_cast<std::uint32_t>(v);
    if (name == "flags")
      s.flags = u;
    else if (name == "max_speed")
      s.max_speed = u;
    else if (name == "time_to_max_speed")
      s.time_to_max_speed = u;
    else if (name == "ctrl_speed")
      s.ctrl_speed = u;
    else if (name == "reserved1")
      s.reserved1 = u;
    else if (name == "reserved2")
      s.reserved2 = u;
    else
      return std::nullopt;
  }
  return s;
}

Result<void> keep_mouse_keys_file(const std::filesystem::path& path,
                                  const sys::MouseKeysSetting& s) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  // A crash mid-write must never leave a half line where the old setting was.
  auto tmp = path;
  // The temporary file lies in the target's own folder, so the rename stays within one file
  // system.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << mouse_keys_file_line(s);
    // Buffered output can fail as late as the flush, so the stream is tested only after it.
    out.flush();
    if (!out) return fail("the file cannot be written");
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return fail("the file cannot be replaced");
  }
  return {};
}

// Logs the first failure and then those whose count is a multiple of 60, about one a minute at the
// watcher's pace. The count stops at its maximum instead of wrapping to 0, and apply_rules resets
// it on success so that a new run of failures is logged at once.
void MouseKeysArrangement::throttled_warning(const std::string& message) {
  const std::uint32_t before = fail_count_;
  if (fail_count_ != UINT32_MAX) ++fail_count_;
  if (before == 0 || fail_count_ % 60 == 0)
    rules_log()->warn("{} ({} times)", message, fail_count_);
}

// The caller holds mutex_. With viewers present this works towards Mouse Keys being on; without
// them it works towards putting saved_ back. Running it again when nothing has changed writes
// nothing, which lets the watcher repeat it.
void MouseKeysArrangement::apply_rules(const std::string& reason) {
  if (!viewers_.empty()) {
    auto current = system_->read_mouse_keys();
    if (!current) {
      throttled_warning(
          fmt::format("Reading Mouse Keys failed ({}): {}", reason, current.error().display()));
      return;
    }
    // Once Mouse Keys is on, a mouse plugged in later does not turn it off here; that waits until
    // no viewer is left.
    if ((current->flags & 1) || system_->mouse_present().found()) {
      fail_count_ = 0;
      return;
    }
    // Something turned Mouse Keys off after it was turned on here. saved_ and the file are left
    // alone, since they hold the setting from before the first change.
    if (saved_) {
      if (auto w = system_->write_mouse_keys(kMouseKeysOn); w) {
        fail_count_ = 0;
        ++again_count_;
        if (again_count_ == 1 || again_count_ % 60 == 0)
          rules_log()->info("Mouse Keys was {} again; on again for {} ({} times)",
                            mouse_keys_text(*current), reason, again_count_);
      } else {
        throttled_warning(
            fmt::format("Turning Mouse Keys on for {} failed: {}", reason, w.error().display()));
      }
      return;
    }
    const sys::MouseKeysSetting before = *current;
    // The file is written before the system is changed, so a crash between the two still leaves
    // the old setting on record. Failing to write it does not stop the change, as saved_ covers a
    // normal end.
    auto kept = file_ ? keep_mouse_keys_file(*file_, before) : Result<void>(fail("no home folder"));
    if (!kept)
      rules_log()->warn(
          "Keeping Mouse Keys' setting on file failed ({}); a host that crashes leaves it on "
          "until sign-out",
          kept.error().display());
    if (auto w = system_->write_mouse_keys(kMouseKeysOn); w) {
      saved_ = before;
      fail_count_ = 0;
      rules_log()->info(
          "No mouse on this PC: Mouse Keys {} -> {} for {}, so the system shows its pointer",
          mouse_keys_text(before), mouse_keys_text(kMouseKeysOn), reason);
    } else {
      // Nothing was changed, so the file must go, or a later start would take it for a put-back
      // that is due.
      if (file_) {
        std::error_code ec;
        std::filesystem::remove(*file_, ec);
      }
      throttled_warning(
          fmt::format("Turning Mouse Keys on for {} failed: {}", reason, w.error().display()));
    }
    return;
  }
  // From here on there are no viewers. If the write fails, saved_ and the file both stay, and the
  // next call tries again.
  if (!saved_) return;
  if (auto w = system_->write_mouse_keys(*saved_); w) {
    rules_log()->info("Mouse Keys put back to {} ({})", mouse_keys_text(*saved_), reason);
    saved_.reset();
    fail_count_ = again_count_ = 0;
    if (file_) {
      std::error_code ec;
      std::filesystem::remove(*file_, ec);
    }
  } else {
    throttled_warning(fmt::format("Putting Mouse Keys back to {} failed ({}): {}",
                                  mouse_keys_text(*saved_), reason, w.error().display()));
  }
}

// The caller holds mutex_. Works once per object, and settles what an earlier process left in the
// file: put it back, keep it in saved_ for later, or drop it.
void MouseKeysArrangement::crash_check() {
  if (crash_check_done_) return;
  crash_check_done_ = true;
  if (!file_) return;
  std::ifstream in(*file_, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  auto left = parse_mouse_keys_file(buf.str());
  if (!left) {
    base::logger("tq_platform::x11::mouse_keys")
        ->warn("The Mouse Keys file left from before cannot be read; it is ignored");
    return;
  }
  std::error_code ec;
  auto current = system_->read_mouse_keys();
  if (!current) {
    rules_log()->warn("Reading Mouse Keys failed ({}); {} is put back when control ends",
                      current.error().display(), mouse_keys_text(*left));
    // Without the current setting it cannot be told whether a put-back is needed, so it is marked
    // as due and left to apply_rules.
    saved_ = left;
  } else if (is_applied_setting(*current)) {
    if (auto w = system_->write_mouse_keys(*left); w) {
      std::filesystem::remove(*file_, ec);
      rules_log()->info("Mouse Keys put back to {} after the host ended without doing so",
                        mouse_keys_text(*left));
    } else {
      rules_log()->warn(
          "Putting Mouse Keys back to {} after the host ended without doing so failed: {}",
          mouse_keys_text(*left), w.error().display());
      saved_ = left;
    }
  } else {
    // The current setting is not the one applied here, so it has been changed since and is left as
    // it is.
    rules_log()->info("Mouse Keys is {} already; the setting left from before ({}) is not needed",
                      mouse_keys_text(*current), mouse_keys_text(*left));
    std::filesystem::remove(*file_, ec);
  }
}

// An id is listed once however often it starts, so one viewer_stopped removes it. turned_on_ is
// refreshed after each change of saved_ so that turned_on() can answer without the lock.
void MouseKeysArrangement::viewer_started(const std::string& id) {
  std::lock_guard lock(mutex_);
  crash_check();
  if (std::find(viewers_.begin(), viewers_.end(), id) == viewers_.end()) viewers_.push_back(id);
  apply_rules(fmt::format("viewer {} controlling it", id));
  turned_on_.store(saved_.has_value());
  if (!viewers_.empty() && !watcher_running_) start_watcher();
}

// Called with mutex_ held, so the new thread cannot pass its own lock before the caller has let
// go.
void MouseKeysArrangement::start_watcher() {
  watcher_running_ = true;
  try {
    std::thread([this] {
      // Linux allows 15 characters in a thread name and refuses longer ones; this is exactly 15.
      pthread_setname_np(pthread_self(), "quorvane-mouse-");
      std::unique_lock lock(mutex_);
      for (;;) {
        // The wait gives up mutex_, which lets viewers start and stop between checks, and closing_
        // ends it before the second is over.
        clock_.wait_until(lock, cv_, clock_.now() + std::chrono::seconds(1),
                          [&] { return closing_; });
        if (closing_ || (viewers_.empty() && !saved_)) break;
        apply_rules("the viewers controlling it");
        turned_on_.store(saved_.has_value());
      }
      // Cleared while mutex_ is still held, so viewer_started sees either a watcher that will
      // check again or none, and starts a new one in the second case.
      watcher_running_ = false;
      cv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread was created, so the flag must be cleared, or the destructor would wait forever and
    // no later viewer would start one.
    watcher_running_ = false;
    base::logger("tq_platform::x11::mouse_keys")
        ->warn("Could not start checking Mouse Keys in the background: {}", e.what());
  }
}

// The watcher is detached and uses this object's members, so destruction waits until it reports
// its end.
MouseKeysArrangement::~MouseKeysArrangement() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !watcher_running_; });
}

bool MouseKeysArrangement::watcher_running() {
  std::lock_guard lock(mutex_);
  return watcher_running_;
}

void MouseKeysArrangement::viewer_stopped(const std::string& id) {
  std::lock_guard lock(mutex_);
  viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), id), viewers_.end());
  apply_rules(fmt::format("viewer {} stopped controlling it", id));
  turned_on_.store(saved_.has_value());
}

void MouseKeysArrangement::put_back_after_crash() {
  std::lock_guard lock(mutex_);
  crash_check();
  turned_on_.store(saved_.has_value());
}

// The lock is held during the probe, so callers arriving together share one answer. An answer
// asked for at second 0 serves until just before second 1.
bool MouseKeysArrangement::mouse_present_for_cursor() {
  // Mouse Keys was turned on because no mouse was found; it stays on while viewers control.
  if (turned_on()) return false;
  std::lock_guard lock(presence_mutex_);
  const auto now = clock_.now();
  if (presence_ && now - presence_->first < std::chrono::seconds(1)) return presence_->second;
  const bool found = system_->mouse_present().found();
  presence_ = std::pair{now, found};
  return found;
}

// Does one round of the watcher's loop for a caller that keeps its own time.
bool MouseKeysArrangement::tick() {
  std::lock_guard lock(mutex_);
  if (viewers_.empty() && !saved_) return false;
  apply_rules("the viewers controlling it");
  turned_on_.store(saved_.has_value());
  return true;
}

std::string MouseKeysArrangement::origin() {
  std::lock_guard lock(mutex_);
  if (saved_) return "turned on by Quorvane, was " + mouse_keys_text(*saved_);
  return "as the PC has it";
}

}  // namespace tq::platform
