#pragma once
// While viewers control a computer without a mouse, Mouse Keys is turned on so that a pointer
// shows; the user's setting is kept in a file and put back when the last viewer stops, or at
// the next start after a crash.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-platform/sys/mouse_keys.hpp"

namespace tq::platform {

// "on (flags 0x3)"
std::string mouse_keys_text(const sys::MouseKeysSetting& s);
inline constexpr sys::MouseKeysSetting kMouseKeysOn{3, 10, 1000, 0, 0, 0};
// Whether a setting is the one this program applies.
bool is_applied_setting(const sys::MouseKeysSetting& s);

// HOME, else USERPROFILE, then .quorvane/mouse-keys-to-put-back.txt; none without either.
std::optional<std::filesystem::path> mouse_keys_file_path();
// The file's one line; none when it is not exactly that form.
std::optional<sys::MouseKeysSetting> parse_mouse_keys_file(const std::string& text);
std::string mouse_keys_file_line(const sys::MouseKeysSetting& s);
// Writes the line to a temporary file beside the target and renames it over the old one.
Result<void> keep_mouse_keys_file(const std::filesystem::path& path,
                                  const sys::MouseKeysSetting& s);

// The process's arrangement, behind one mutex. While viewers control (or a put-back is
// due) the thread "quorvane-mouse-keys" checks the setting every second; destroying the
// arrangement ends it first.
class MouseKeysArrangement {
 public:
  explicit MouseKeysArrangement(std::shared_ptr<sys::MouseKeysSystem> system,
                                std::optional<std::filesystem::path> file = mouse_keys_file_path(),
                                base::Clock& clock = base::Clock::steady())
      : system_(std::move(system)), file_(std::move(file)), clock_(clock) {}
  ~MouseKeysArrangement();
  MouseKeysArrangement(const MouseKeysArrangement&) = delete;
  MouseKeysArrangement& operator=(const MouseKeysArrangement&) = delete;
  bool watcher_running();

  void viewer_started(const std::string& viewer_id);
  void viewer_stopped(const std::string& viewer_id);
  void put_back_after_crash();
  // The watcher's tick (every second while viewers control or a put-back is due); answers
  // whether the watcher should go on.
  bool tick();
  std::string origin();
  // Read without the lock by the cursor state.
  bool turned_on() const { return turned_on_.load(); }
  // The cursor state's mouse check: no mouse while this arrangement keeps Mouse Keys on
  // (nothing is asked then); otherwise the system's probe, asked at most once a second. Its
  // own lock, never held together with the arrangement's. Any thread.
  bool mouse_present_for_cursor();

 private:
  void apply_rules(const std::string& reason);
  void crash_check();
  void throttled_warning(const std::string& message);
  void start_watcher();

  std::shared_ptr<sys::MouseKeysSystem> system_;
  std::optional<std::filesystem::path> file_;
  std::mutex mutex_;
  std::vector<std::string> viewers_;
  std::optional<sys::MouseKeysSetting> saved_;
  std::uint32_t fail_count_ = 0, again_count_ = 0;
  bool crash_check_done_ = false;
  bool watcher_running_ = false;
  bool closing_ = false;
  std::condition_variable cv_;
  base::Clock& clock_;
  std::atomic<bool> turned_on_{false};
  std::mutex presence_mutex_;
  std::optional<std::pair<base::TimePoint, bool>> presence_;  // when asked, and the answer
};

}  // namespace tq::platform
