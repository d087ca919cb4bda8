#include "desktop/shell/webview/webview.hpp"

#include <unistd.h>

#include <atomic>
#include <future>
#include <set>

#include "desktop/shell/webview/assets.hpp"
#include "desktop/shell/webview/bridge_script.hpp"
#include "tq-base/base64.hpp"
#include "tq-base/log.hpp"
#include "tq-proto/json.hpp"

namespace desktop::webview {
namespace json = tq::proto::json;
using Object = JsonValue::Object;
using Array = JsonValue::Array;

namespace {

auto log() { return tq::base::logger("desktop::webview"); }

std::string text(const JsonValue& v) { return json::json_value_to_text(v); }

int64_t int_of(const JsonValue& v) {
  if (v.is<uint64_t>()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is<int64_t>()) return v.get<int64_t>();
  return 0;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const std::set<std::string, std::less<>> kPlugins = {
    "plugin:window|show",           "plugin:window|set_focus",
    "plugin:window|start_dragging", "plugin:window|toggle_maximize",
    "plugin:window|is_maximized",   "plugin:window|is_minimized",
    "plugin:window|is_visible",     "plugin:window|minimize",
    "plugin:window|close",          "plugin:event|listen",
    "plugin:event|unlisten",        "plugin:event|emit",
    "plugin:deep-link|get_current", "plugin:opener|open_url",
    "plugin:process|exit",          "plugin:process|restart",
    "plugin:updater|check",         "plugin:updater|download_and_install",
    "plugin:autostart|enable",      "plugin:autostart|disable",
    "plugin:autostart|is_enabled",
};

}  // namespace

bool plugin_allowed(std::string_view command) { return kPlugins.count(command) > 0; }

bool opener_allowed(std::string_view url) {
  for (std::string_view s : {"http://", "https://", "mailto:", "tel:"})
    if (starts_with(url, s)) return true;
  return false;
}

tq::Result<std::unique_ptr<WebView>> WebView::start(WebViewSettings settings, Handlers handlers) {
  std::unique_ptr<WebView> view(new WebView());
  view->settings_ = std::move(settings);
  view->handlers_ = std::move(handlers);
  const auto& s = view->settings_;
  std::vector<std::string> argv = {
      s.chromium,
      "--remote-debugging-pipe",
      "--user-data-dir=" + s.profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "--class=Quorvane",
      "--window-size=1100,740",
      // A first page of its own, not the app: the app is asked for only once its set-up is in
      // place (below). The app's site then needs a second renderer, started only at that
      // navigation, about a tenth of the start. A first page on the app's own address keeps one
      // renderer, but its first navigation must then be held away from the network by mapping
      // the app's host (a resolver or host-mapping switch), and Chromium shows a warning bar
      // about such switches in the window.
      "--app=data:text/html,%3Ctitle%3EQuorvane%3C%2Ftitle%3E",
  };
  if (s.headless) argv.push_back("--headless=new");
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  if (s.devtools_port) {
    argv.push_back("--remote-debugging-address=127.0.0.1");
    argv.push_back("--remote-debugging-port=" + std::to_string(*s.devtools_port));
  }
  for (const auto& e : s.extra_switches) argv.push_back(e);
  // The page's script is read, hashed and encoded while Chromium starts: its first request
  // comes about a second later, and no request but the page's and the script's waits for it.
  // The policy names the hash of these bytes, and the embedded script is served from them.
  view->script_ = std::async(std::launch::async, [dev = s.dev_folder, placeholder = s.placeholder] {
                    auto index = find_asset("/index.html", dev, placeholder);
                    return index ? page_script(index->body, dev) : std::nullopt;
                  }).share();
  WebView* raw = view.get();
  auto pipe = CdpPipe::start(
      argv,
      [raw](const std::string& m, const JsonValue& p, const std::string& sid) {
        raw->on_event(m, p, sid);
      },
      [](std::string line) { log()->debug("chromium: {}", tq::base::peer_text(line, 400)); },
      [raw] {
        if (raw->handlers_.exited) raw->handlers_.exited();
      });
  if (!pipe) return tq::fail(pipe.error().display());
  view->pipe_ = std::move(*pipe);
  view->pipe_->send("Target.setDiscoverTargets", R"({"discover":true})");
  view->pipe_->send("Target.getTargets", "{}", {}, [raw](tq::Result<JsonValue> r) {
    if (!r) return;
    for (const auto& t :
         member(*r, "targetInfos").is<Array>() ? member(*r, "targetInfos").get<Array>() : Array{}) {
      if (text_of(member(t, "type")) == "page") {
        raw->attach(text_of(member(t, "targetId")));
        return;
      }
    }
  });
  return view;
}

void WebView::attach(const std::string& target_id) {
  {
    std::lock_guard lock(mutex_);
    if (!main_frame_.empty()) return;
    main_frame_ = target_id;  // a page target's main frame has the target's id
  }
  pipe_->send("Browser.getWindowForTarget", text(Object{{"targetId", target_id}}), {},
              [this](tq::Result<JsonValue> r) {
                if (!r) return;
                {
                  std::lock_guard lock(mutex_);
                  window_id_ = int_of(member(*r, "windowId"));
                }
                if (handlers_.window_ready) handlers_.window_ready();
              });
  // The app is asked for only once the page's set-up is answered: the binding, the bridge
  // script and the interception live with the page's renderer of the moment, and a navigation
  // sent ahead of them can move the page to a new renderer that never got them; the app then
  // loads without its bridge (seen on a loaded machine).
  constexpr int kGrants = 1, kSetup = 5;
  auto left = std::make_shared<std::atomic<int>>(kGrants + kSetup);
  auto answered = [this, left](std::string what) {
    return [this, left, what = std::move(what)](tq::Result<JsonValue> r) {
      if (!r) log()->error("{} failed: {}", what, r.error().display());
      if (left->fetch_sub(1) == 1) {
        std::string sid;
        {
          std::lock_guard lock(mutex_);
          sid = session_;
        }
        pipe_->send("Page.navigate", text(Object{{"url", std::string(kAppOrigin) + "/index.html"}}),
                    sid);
      }
    };
  };
  // One call: each grant replaces the origin's whole set, so one call a permission left only
  // the last. On this Chromium "loopbackNetwork" lifts the local-network block for loopback
  // addresses and "localNetwork" for private ones ("localNetworkAccess" alone lifts neither;
  // it stays for the Chromium versions that know only it).
  pipe_->send(
      "Browser.grantPermissions",
      text(Object{{"origin", std::string(kAppOrigin)},
                  {"permissions", Array{"loopbackNetwork", "localNetwork", "localNetworkAccess",
                                        "videoCapture", "audioCapture"}}}),
      {}, answered("granting the app's permissions"));
  pipe_->send("Target.attachToTarget", text(Object{{"targetId", target_id}, {"flatten", true}}), {},
              [this, answered](tq::Result<JsonValue> r) {
                if (!r) {
                  log()->error("could not attach to the page: {}", r.error().display());
                  return;
                }
                std::string sid = text_of(member(*r, "sessionId"));
                {
                  std::lock_guard lock(mutex_);
                  session_ = sid;
                }
                Array patterns{Object{{"urlPattern", std::string(kAppOrigin) + "/*"}},
                               Object{{"urlPattern", "*"}, {"resourceType", "Document"}}};
                pipe_->send("Fetch.enable", text(Object{{"patterns", patterns}}), sid,
                            answered("Fetch.enable"));
                pipe_->send("Runtime.addBinding", text(Object{{"name", std::string(kBindingName)}}),
                            sid, answered("Runtime.addBinding"));
                pipe_->send("Page.enable", "{}", sid, answered("Page.enable"));
                pipe_->send(
                    "Page.addScriptToEvaluateOnNewDocument",
                    text(Object{{"source", std::string(kBridgeScript)}, {"runImmediately", true}}),
                    sid, answered("Page.addScriptToEvaluateOnNewDocument"));
                pipe_->send("Runtime.enable", "{}", sid, answered("Runtime.enable"));
              });
}

void WebView::on_event(const std::string& method, const JsonValue& params,
                       const std::string& session) {
  if (method == "Target.targetCreated") {
    const auto& info = member(params, "targetInfo");
    std::string type = text_of(member(info, "type"));
    std::string id = text_of(member(info, "targetId"));
    std::string url = text_of(member(info, "url"));
    bool ours;
    {
      std::lock_guard lock(mutex_);
      ours = main_frame_.empty() || main_frame_ == id;
    }
    if (type == "page" && ours) {
      attach(id);
      return;
    }
    bool devtools = starts_with(url, "devtools://");
    if ((type == "page" || devtools) && !(devtools && settings_.keep_devtools)) {
      // New windows and DevTools windows go at once: a viewer steering this computer could use
      // either to call any command.
      pipe_->send("Target.closeTarget", text(Object{{"targetId", id}}));
      if (!devtools && opener_allowed(url) && handlers_.open_url) handlers_.open_url(url);
    }
    return;
  }
  std::string current;
  {
    std::lock_guard lock(mutex_);
    current = session_;
  }
  if (session.empty() || session != current) return;
  if (method == "Runtime.executionContextCreated") {
    const auto& ctx = member(params, "context");
    const auto& aux = member(ctx, "auxData");
    std::lock_guard lock(mutex_);
    if (text_of(member(ctx, "origin")) == kAppOrigin &&
        member(aux, "isDefault") == JsonValue(true) &&
        text_of(member(aux, "frameId")) == main_frame_) {
      main_context_ = int_of(member(ctx, "id"));
    }
  } else if (method == "Runtime.executionContextDestroyed") {
    std::lock_guard lock(mutex_);
    if (int_of(member(params, "executionContextId")) == main_context_) main_context_ = 0;
  } else if (method == "Runtime.executionContextsCleared") {
    std::lock_guard lock(mutex_);
    main_context_ = 0;
  } else if (method == "Runtime.bindingCalled") {
    on_binding(params);
  } else if (method == "Fetch.requestPaused") {
    on_request(params, session);
  } else if (method == "Page.javascriptDialogOpening") {
    bool leaving = text_of(member(params, "type")) == "beforeunload";
    pipe_->send("Page.handleJavaScriptDialog", text(Object{{"accept", !leaving}}), session);
    if (leaving && handlers_.close_requested) handlers_.close_requested();
  }
}

void WebView::on_request(const JsonValue& params, const std::string& session) {
  std::string id = text_of(member(params, "requestId"));
  std::string url = text_of(member(member(params, "request"), "url"));
  std::string origin = std::string(kAppOrigin) + "/";
  if (starts_with(url, origin)) {
    std::string path = url.substr(origin.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    const std::optional<PageScript>& script = script_.get();
    // The embedded script goes out as prepared; a development folder is read at each request,
    // so that a reload shows what was built since.
    std::optional<ServedAsset> asset;
    if (!script || path != script->path || !settings_.dev_folder.empty()) {
      asset = find_asset(path, settings_.dev_folder, settings_.placeholder);
      if (!asset) {
        pipe_->send("Fetch.fulfillRequest",
                    text(Object{{"requestId", id}, {"responseCode", 404}, {"body", ""}}), session);
        return;
      }
    }
    const std::string& mime = asset ? asset->mime : script->mime;
    Array headers{Object{{"name", "Content-Type"}, {"value", mime}},
                  Object{{"name", "Cache-Control"}, {"value", "no-store"}}};
    if (starts_with(mime, "text/html"))
      headers.push_back(Object{{"name", "Content-Security-Policy"},
                               {"value", content_security_policy(script ? script->hash : "")}});
    // The body goes to the pipe as it was encoded; only the small members before it pass
    // through the JSON writer.
    std::string head =
        text(Object{{"requestId", id}, {"responseCode", 200}, {"responseHeaders", headers}});
    head.pop_back();
    std::string encoded;
    if (asset) encoded = tq::base::base64_encode(std::string_view(asset->body));
    pipe_->send_pieces("Fetch.fulfillRequest",
                       {head, R"(,"body":")", asset ? encoded : script->body_base64, R"("})"},
                       session);
    return;
  }
  // Only the app origin loads in this window. Aborted, not blocked: a blocked navigation
  // commits the browser's error page in place of the app.
  log()->warn("refused a navigation to {}", tq::base::peer_text(url, 200));
  pipe_->send("Fetch.failRequest", text(Object{{"requestId", id}, {"errorReason", "Aborted"}}),
              session);
  if (opener_allowed(url) && handlers_.open_url) handlers_.open_url(url);
}

void WebView::on_binding(const JsonValue& params) {
  if (text_of(member(params, "name")) != kBindingName) return;
  int64_t context = int_of(member(params, "executionContextId"));
  {
    std::lock_guard lock(mutex_);
    if (context == 0 || context != main_context_) {
      log()->warn("refused a call from a frame or context other than the page");
      return;
    }
  }
  auto payload =
      json::parse_value<JsonValue>(text_of(member(params, "payload")), json::read_json_value);
  if (!payload) return;
  JsonValue call_id = member(*payload, "id");
  std::string cmd = text_of(member(*payload, "cmd"));
  std::string args = text(member(*payload, "args"));
  auto reply = [this, call_id, context](Answer answer) {
    Array arguments{Object{{"value", "answer"}}, Object{{"value", call_id}},
                    Object{{"value", answer.has_value()}}};
    std::string params_text;
    {
      // The answer is a JSON text already; it goes in as the argument's value.
      std::string value =
          answer ? *answer : json::json_value_to_text(JsonValue(answer.error().display()));
      params_text = "{\"functionDeclaration\":" + text(JsonValue(std::string(kDeliverFunction))) +
                    ",\"executionContextId\":" + std::to_string(context) +
                    ",\"arguments\":" + text(arguments).substr(0, text(arguments).size() - 1) +
                    ",{\"value\":" + value + "}]}";
    }
    std::string sid;
    {
      std::lock_guard lock(mutex_);
      if (context != main_context_) return;  // the page it was for has gone
      sid = session_;
    }
    pipe_->send("Runtime.callFunctionOn", params_text, sid);
  };
  if (starts_with(cmd, "plugin:") && !plugin_allowed(cmd)) {
    reply(tq::fail(cmd + " not allowed"));
    return;
  }
  if (handlers_.call) handlers_.call(cmd, args, std::move(reply));
}

void WebView::emit(std::string_view event, const std::string& payload_json) {
  std::string sid;
  int64_t context;
  {
    std::lock_guard lock(mutex_);
    sid = session_;
    context = main_context_;
  }
  if (sid.empty() || context == 0) return;
  std::string params =
      "{\"functionDeclaration\":" + text(JsonValue(std::string(kDeliverFunction))) +
      ",\"executionContextId\":" + std::to_string(context) +
      ",\"arguments\":[{\"value\":\"event\"},{\"value\":" + text(JsonValue(std::string(event))) +
      "},{\"value\":" + payload_json + "}]}";
  pipe_->send("Runtime.callFunctionOn", params, sid);
}

void WebView::set_window_state(const std::string& state) {
  std::optional<int64_t> id;
  {
    std::lock_guard lock(mutex_);
    id = window_id_;
  }
  if (!id) return;
  pipe_->send("Browser.setWindowBounds",
              text(Object{{"windowId", *id}, {"bounds", Object{{"windowState", state}}}}));
}

std::string WebView::window_state() {
  std::optional<int64_t> id;
  {
    std::lock_guard lock(mutex_);
    id = window_id_;
  }
  if (!id) return {};
  auto done = std::make_shared<std::promise<std::string>>();
  auto f = done->get_future();
  pipe_->send("Browser.getWindowBounds", text(Object{{"windowId", *id}}), {},
              [done](tq::Result<JsonValue> r) {
                done->set_value(r ? text_of(member(member(*r, "bounds"), "windowState")) : "");
              });
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {};
  return f.get();
}

pid_t WebView::pid() const { return pipe_ ? pipe_->pid() : -1; }

void WebView::close() {
  if (pipe_) pipe_->close();
}

WebView::~WebView() { close(); }

}  // namespace desktop::webview
