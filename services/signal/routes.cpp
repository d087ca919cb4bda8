/*
 * Turns a parsed HTTP request into a complete response without touching a socket. answer_request
 * settles preflights first, then unknown paths, then wrong methods, and only then the routes
 * themselves. For `/ws` it runs the upgrade checks, and an empty result tells the caller to send
 * upgrade_answer instead and go on as a WebSocket. The only outside state read is the hub's two
 * counts, for the stats routes.
 */
#include "services/signal/routes.hpp"

#include <openssl/sha.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "tq-base/base64.hpp"
#include "tq-base/text.hpp"

namespace tq::signal {

namespace http = boost::beast::http;

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

Response make(const Request& req, http::status status, std::string body = {},
              const char* content_type = nullptr) {
  Response res{status, req.version()};
  add_cors_headers(res.base());
  if (content_type) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  // Must follow the body assignment, because it sets the length headers from the body as it is
  // now.
  res.prepare_payload();
  res.keep_alive(req.keep_alive());
  return res;
}

// The upgrade checks, in their order; the first that fails gives the refusal.
std::optional<Response> websocket_upgrade_handler(const Request& req) {
  auto refuse = [&](http::status status, const char* text) {
    return make(req, status, text, kTextPlain);
  };
  // Of the methods answer_request lets through to this point, only HEAD fails here; a POST to
  // `/ws` was already answered with an Allow header.
  if (req.method() != http::verb::get)
    return refuse(http::status::method_not_allowed, "Request method must be `GET`");
  auto connection = req.find(http::field::connection);
  // A substring match in lower case, so a list such as "keep-alive, Upgrade" passes.
  if (connection == req.end() || !tq::base::is_valid_utf8(connection->value()) ||
      tq::base::ascii_lower(connection->value()).find("upgrade") == std::string::npos)
    return refuse(http::status::bad_request, "Connection header did not include 'upgrade'");
  auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end() || tq::base::ascii_lower(upgrade->value()) != "websocket")
    return refuse(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end() || version->value() != "13")
    return refuse(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  if (req.find(http::field::sec_websocket_key) == req.end())
    return refuse(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  // Beast writes HTTP/1.1 as 11. Being last, this check gives 426 only to requests whose headers
  // were all in order; an HTTP/1.0 request lacking the key gets 400.
  if (req.version() != 11)
    return refuse(http::status::upgrade_required,
                  "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

// SHA-1 over the key and the fixed GUID, in Base64; the key is taken as it came, whatever its
// length.
std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
  return tq::base::base64_encode(std::span<const uint8_t>(digest, sizeof digest));
}

std::string stats_handler(const SignalHub& hub) {
  // Two separate lock holds: the counts need not be one snapshot.
  size_t hosts = hub.host_count();
  size_t viewers = hub.viewer_count();
  return "{\"hosts_count\":" + std::to_string(hosts) +
         ",\"status\":\"running\",\"viewers_count\":" + std::to_string(viewers) + "}";
}

}  // namespace

void add_cors_headers(http::fields& fields) {
  fields.set(http::field::access_control_allow_origin, "*");
  fields.set(http::field::vary,
             "origin, access-control-request-method, access-control-request-headers");
}

// Dereferences the key header without looking whether it exists, so call this only after
// answer_request has returned nullopt for the same request.
Response upgrade_answer(const Request& req) {
  Response res{http::status::switching_protocols, req.version()};
  add_cors_headers(res.base());
  res.set(http::field::connection, "upgrade");
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::sec_websocket_accept,
          websocket_accept(req.find(http::field::sec_websocket_key)->value()));
  return res;
}

std::optional<Response> answer_request(const Request& req, const SignalHub& hub) {
  // Answered before the path is looked at, so a preflight for an unknown path also gets 200.
  if (req.method() == http::verb::options) {
    Response res = make(req, http::status::ok);
    res.set(http::field::access_control_allow_methods, "*");
    res.set(http::field::access_control_allow_headers, "*");
    return res;
  }
  std::string_view target = req.target();
  // Drops the query: "/stats?x=1" gives "/stats". Without a '?', find returns npos and substr
  // keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;
  bool known = path == "/health" || path == "/stats" || path == "/api/stats" || path == "/ws";
  // Tested before the method, so a POST to an unknown path gets 404, while a POST to `/health`
  // gets 405.
  if (!known) return make(req, http::status::not_found);
  if (!get_or_head) {
    Response res = make(req, http::status::method_not_allowed);
    res.set(http::field::allow, "GET,HEAD");
    return res;
  }
  if (path == "/health") return make(req, http::status::ok, "OK", kTextPlain);
  if (path == "/ws") return websocket_upgrade_handler(req);
  // Only `/stats` and `/api/stats` are left by now, and both give the same answer.
  return make(req, http::status::ok, stats_handler(hub), "application/json");
}

}  // namespace tq::signal
