/*
 * Starts helper programs and asks the desktop to open a target or show a file. reveal_path tries
 * show_items first, a D-Bus call, and when that fails gives the containing folder to
 * open_with_system, which goes through launch and spawn_program. launch shares an exit record with
 * a detached thread, so a child that outlasts the wait is still reaped. show_items turns GDBus
 * callbacks into blocking code by running a private main context until each Step has its result,
 * so it holds the calling thread meanwhile.
 */
#include "desktop/shell/opener/opener.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace desktop {
namespace fs = std::filesystem;

tq::Result<pid_t> spawn_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return tq::fail("nothing to start");
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the cast only satisfies the C
  // signature. The array must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return tq::fail(argv[0] + ": " + std::strerror(rc));
  return pid;
}

tq::Result<std::optional<int>> launch(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds wait) {
  auto spawned = spawn_program(argv);
  if (!spawned) return tq::fail(spawned.error().display());
  const pid_t pid = *spawned;
  struct Exit {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<int> status;
  };
  // Shared by the caller and the waiter thread, because either one can finish first.
  auto exit = std::make_shared<Exit>();
  // The waiter outlives the call when the child runs on, so that it never stays a zombie.
  std::thread([pid, exit] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(exit->mutex);
    // An exit with code 3 is stored as 3. A child ended by a signal has no exit code and is stored
    // as -1, which open_with_system reports as a failure.
    exit->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    exit->done.notify_all();
  }).detach();
  std::unique_lock lock(exit->mutex);
  // The predicate covers a child that ended before the wait began, as well as spurious wakeups.
  // After a timeout the status is still empty and is returned that way.
  exit->done.wait_for(lock, wait, [&] { return exit->status.has_value(); });
  return exit->status;
}

tq::Result<void> open_with_system(const std::string& target, const OpenerSettings& settings) {
  auto ended = launch({settings.opener, target}, settings.opener_wait);
  if (!ended) return tq::fail(ended.error().display());
  // The outer optional tells whether the opener ended, the inner value how; one that still runs
  // passes as success.
  if (*ended && **ended != 0)
    return tq::fail(settings.opener + " could not open " + target + " (exit status " +
                    std::to_string(**ended) + ")");
  return {};
}

namespace {

std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  // Without an address GLib would launch a bus of its own for the display; only an existing
  // one is asked.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    fs::path socket = fs::path(run) / "bus";
    std::error_code ec;
    // A missing path or a failed check yields false. With /run/user/1000 as the directory, the
    // address is unix:path=/run/user/1000/bus.
    if (fs::is_socket(socket, ec)) return "unix:path=" + socket.string();
  }
  return {};
}

// One asynchronous GDBus step on a private context, ended by its callback or `cancel`.
struct Step {
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  static void done(GObject* source, GAsyncResult* result, gpointer self) {
    auto* s = static_cast<Step*>(self);
    s->source = source;
    // The callback only borrows the result, so a reference is taken for the finish call that
    // follows wait. Setting it is also what ends wait.
    s->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  void wait(GMainContext* context) {
    while (!result) g_main_context_iteration(context, TRUE);
  }
  ~Step() {
    if (result) g_object_unref(result);
  }
};

// Frees the error, so the caller must not touch it afterwards. A null error is accepted.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

tq::Result<void> show_items(const fs::path& path, const OpenerSettings& settings) {
  std::string address = settings.bus_address ? *settings.bus_address : session_bus_address();
  if (address.empty()) return tq::fail("no session bus");
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return tq::fail(take_message(error));

  GMainContext* context = g_main_context_new();
  // GDBus delivers callbacks to the context that is the thread's default when an operation starts,
  // so this must come before the first step.
  g_main_context_push_thread_default(context);
  // One deadline for the connection and the answer: the timer cancels whichever step runs.
  GCancellable* cancel = g_cancellable_new();
  GSource* timer = g_timeout_source_new(static_cast<guint>(settings.bus_timeout.count()));
  // The timer fires only while a step iterates the context. Cancelling makes the pending step
  // complete with an error, so wait returns.
  g_source_set_callback(
      timer,
      [](gpointer c) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, context);

  tq::Result<void> outcome;
  GDBusConnection* bus = nullptr;
  {
    Step connect;
    // Opens a connection of its own instead of the process-wide shared one, so it can be closed
    // below without affecting other users.
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &Step::done, &connect);
    connect.wait(context);
    bus = g_dbus_connection_new_for_address_finish(connect.result, &error);
    if (!bus) outcome = tq::fail("the session bus: " + take_message(error));
  }
  if (bus) {
    Step call;
    const gchar* uris[] = {uri, nullptr};
    // The format takes a null-terminated string array and one string, here an empty startup id.
    // G_MAXINT switches off the call's own timeout and leaves the deadline to the timer.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           G_MAXINT, cancel, &Step::done, &call);
    call.wait(context);
    // The error is still null here, as GLib requires, because a failed connect skips this block.
    GVariant* reply = g_dbus_connection_call_finish(bus, call.result, &error);
    if (reply)
      g_variant_unref(reply);
    else
      outcome = tq::fail("the file manager: " + take_message(error));
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // The timer's callback holds a bare pointer to the cancellable, so the timer goes first.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  // Whatever GDBus still has queued for this context goes with it.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_free(uri);
  return outcome;
}

tq::Result<void> reveal_path(const fs::path& path, const OpenerSettings& settings) {
  auto shown = show_items(path, settings);
  if (shown) return {};
  fs::path entry = path.has_filename() ? path : path.parent_path();  // "/a/b/" is "/a/b"
  // For /a/b/ the entry is /a/b and the folder /a; the parent of the raw path would be the item
  // itself. The root stays the root.
  fs::path folder = entry.has_parent_path() ? entry.parent_path() : entry;
  auto opened = open_with_system(folder.string(), settings);
  if (!opened)
    return tq::fail("could not show " + path.string() + ": " + shown.error().display() + "; " +
                    opened.error().display());
  return {};
}

}  // namespace desktop
