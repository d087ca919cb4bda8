#pragma once
// The event loop on a GLib main loop (what the tray indicator needs), on the thread that runs it.

#include <glib.h>

#include <atomic>

#include "desktop/shell/desktop_seams.hpp"

namespace desktop {

class GlibLoop final : public EventLoop {
 public:
  GlibLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GlibLoop() override { g_main_loop_unref(loop_); }
  void post(std::function<void()> f) override {
    auto* boxed = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  void quit(int code) override {
    code_.store(code);
    g_main_loop_quit(loop_);
  }
  // Runs on the calling thread until quit(); the code given to quit().
  int run() {
    g_main_loop_run(loop_);
    return code_.load();
  }

 private:
  GMainLoop* loop_;
  std::atomic<int> code_{0};
};

}  // namespace desktop
