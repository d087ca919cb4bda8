/*
 * Fetches one HTTPS resource into memory, with a size limit, a deadline and progress callbacks.
 * https_get() checks the URL and races get_once() against a timer on the given clock; get_once()
 * resolves, connects, does the TLS handshake, sends the request and reads the body. Failures on
 * this path come back as a Result with readable text.
 */
#include "desktop/shell/updater/https_get.hpp"

#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tq-base/async.hpp"
#include "tq-core/signaling/net_connect.hpp"
#include "tq-core/signaling/web_url.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace desktop::updater {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Takes its arguments by value, so they live in the coroutine's frame across every suspension.
asio::awaitable<tq::Result<std::string>> get_once(HttpsGet req, tq::core::WebUrl url,
                                                  webrtc::ClockRef clock) {
  const std::string host = url.bare_host();
  auto endpoints = co_await tq::core::resolve_host(host, url.effective_port());
  if (!endpoints) co_return tq::fail("cannot resolve " + host + ": " + endpoints.error().display());
  auto socket = co_await tq::core::connect_in_order(
      tq::core::order_ipv4_first(std::move(*endpoints)), host, clock);
  if (!socket) co_return tq::Unexpected(std::move(socket).error());

  asio::ssl::context tls(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1)
    co_return tq::fail("TLS setup failed: cannot restrict the protocol versions");
  tls.set_default_verify_paths(ec);
  // The extra file adds to the system's authorities and does not replace them; with an empty path
  // only the system's count.
  if (!ec && !req.ca_file.empty()) tls.load_verify_file(req.ca_file.string(), ec);
  if (ec) co_return tq::fail("TLS setup failed: " + ec.message());
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(std::move(*socket), tls);
  boost::system::error_code not_ip;
  // The server name extension carries host names and not IP addresses, so it is set only when the
  // host does not parse as an address.
  asio::ip::make_address(host, not_ip);
  if (not_ip && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1)
    co_return tq::fail("TLS setup failed: cannot set the server name");
  // Checking the chain alone would accept a valid certificate of any other host. Both this and the
  // verify mode must be set before the handshake.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tq::base::use_tuple);
  if (hec) co_return tq::fail("TLS handshake with " + host + " failed: " + hec.message());

  http::request<http::empty_body> get{http::verb::get, url.target(), 11};
  get.set(http::field::host, url.authority());
  get.set(http::field::user_agent, "quorvane-updater");
  get.set(http::field::cache_control, "no-cache");
  // The connection serves a single request and is not reused.
  get.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(stream, get, tq::base::use_tuple);
  (void)wn;
  if (wec) co_return tq::fail("sending the request to " + host + " failed: " + wec.message());

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Set before the header is read, so a Content-Length above the limit is refused before any body
  // is collected.
  parser.body_limit(req.max_body);
  auto [hrec, hn] = co_await http::async_read_header(stream, buffer, parser, tq::base::use_tuple);
  (void)hn;
  if (hrec == http::error::body_limit)
    co_return tq::fail("the answer is larger than " + std::to_string(req.max_body) + " bytes");
  if (hrec) co_return tq::fail("reading the answer of " + host + " failed: " + hrec.message());
  const unsigned status = parser.get().result_int();
  if (status != 200) co_return tq::fail("HTTP " + std::to_string(status));
  auto length = parser.content_length();
  if (length && *length > req.max_body)
    co_return tq::fail("the answer is larger than " + std::to_string(req.max_body) + " bytes");
  // Called only after the status and the announced size have passed, so an error page never
  // reports a start. Without a Content-Length the callback gets an empty optional.
  if (req.on_started) req.on_started(length ? std::optional<uint64_t>(*length) : std::nullopt);
  size_t seen = 0;
  while (!parser.is_done()) {
    auto [rec, n] = co_await http::async_read_some(stream, buffer, parser, tq::base::use_tuple);
    (void)n;
    if (rec == http::error::body_limit)
      co_return tq::fail("the answer is larger than " + std::to_string(req.max_body) + " bytes");
    if (rec) co_return tq::fail("reading the answer of " + host + " failed: " + rec.message());
    // The body only grows, so the difference is what this read added: from 4096 to 10000 bytes
    // reports 5904. A read that adds no body bytes reports nothing.
    size_t now = parser.get().body().size();
    if (now > seen && req.on_chunk) req.on_chunk(now - seen);
    seen = now;
  }
  boost::system::error_code ignored;
  // The parser has the complete message by now, so the socket is closed without waiting for a TLS
  // shutdown.
  stream.next_layer().close(ignored);
  co_return std::move(parser.get().body());
}

}  // namespace

asio::awaitable<tq::Result<std::string>> https_get(HttpsGet req,
                                                   std::reference_wrapper<tq::base::Clock> clock) {
  auto url = tq::core::parse_web_url(req.url);
  // Refused before any name is resolved. The URL goes into the message in its redacted form.
  if (!url || url->scheme != "https" || url->host.empty())
    co_return tq::fail("updates are fetched over HTTPS only, not " + tq::core::redact_url(req.url));
  webrtc::ClockTimer deadline(co_await asio::this_coro::executor, clock.get());
  // Armed before the work starts, so one limit covers resolving, connecting, the handshake and the
  // whole body.
  deadline.expires_after(req.deadline);
  // The text and the limit are copied first, because `req` is moved into get_once() below and the
  // timeout message still needs both.
  const std::string shown = tq::core::redact_url(req.url);
  auto limit = req.deadline;
  // Whichever side finishes first cancels the other. Index 0 is the fetch, whether it succeeded or
  // failed, and index 1 is the deadline.
  auto outcome =
      co_await (get_once(std::move(req), std::move(*url), clock) || deadline.async_wait());
  if (outcome.index() == 1) {
    co_return tq::fail(
        shown + " did not answer within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
  }
  co_return std::move(std::get<0>(outcome));
}

}  // namespace desktop::updater
