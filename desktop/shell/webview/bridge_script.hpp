#pragma once
// The script added to every document before any of its own: window.__QUORVANE_NATIVE__ over
// the runtime binding, the link-click rule and the close guard. Answers and events come back
// through the functions it keeps for them, called with their payloads as values.

#include <string_view>

namespace desktop::webview {

inline constexpr std::string_view kBindingName = "__quorvaneNativeCall";

// Runs in the page: `function(kind, a, b, c)` hands one answer ("answer", id, ok, value) or
// event ("event", name, payload) to the bridge of the document.
inline constexpr std::string_view kDeliverFunction =
    "function(kind, a, b, c) { const d = window.__quorvaneDeliver; if (d) d(kind, a, b, c); }";

inline constexpr std::string_view kBridgeScript = R"js(
(() => {
  if (window.__QUORVANE_NATIVE__) return;
  const call = window.__quorvaneNativeCall;
  if (typeof call !== "function") return;
  try { delete window.__quorvaneNativeCall; } catch (e) {}
  let next = 1;
  const waiting = new Map();
  const listeners = new Map();
  const send = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    call(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
  });
  const deliver = (kind, a, b, c) => {
    if (kind === "answer") {
      const w = waiting.get(a);
      if (!w) return;
      waiting.delete(a);
      if (b) w.resolve(c); else w.reject(c);
    } else if (kind === "event") {
      for (const handler of [...(listeners.get(a) || new Map()).values()]) {
        try { handler({ event: a, payload: b }); } catch (e) { console.error(e); }
      }
    }
  };
  Object.defineProperty(window, "__quorvaneDeliver", { value: deliver, configurable: false, writable: false });
  let nextListener = 1;
  const native = Object.freeze({
    invoke: (name, args) => send(name, args),
    listen: (event, handler) => {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(() => { const m = listeners.get(event); if (m) m.delete(id); });
    },
  });
  Object.defineProperty(window, "__QUORVANE_NATIVE__", { value: native, configurable: false, writable: false });
  // A link opened in a new window, or with Ctrl or Shift, goes to the system's handler.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.composedPath().find((n) => n instanceof HTMLAnchorElement);
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let scheme;
    try { scheme = new URL(link.href).protocol; } catch (err) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(scheme)) return;
    e.preventDefault();
    send("plugin:opener|open_url", { url: link.href }).catch(() => {});
  });
  // The window manager's close asks first; the program answers "stay" and hides the window.
  window.addEventListener("beforeunload", (e) => { e.preventDefault(); e.returnValue = ""; });
})();
)js";

}  // namespace desktop::webview
