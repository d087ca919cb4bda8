/*
 * Gets a list of ICE servers with a hand-written HTTP/1.0 GET. fetch_ice_list turns the signaling
 * URL into an endpoint and a request, races fetch_ice_servers against one deadline, then passes
 * the received text through parse_http_response and parse_ice_response. The network part just
 * collects bytes; whether they form a valid answer is judged afterwards. Failures come back as
 * tq::Result errors, and a step that fails ends the chain.
 */
#include "tq-core/ice_fetch/ice_fetch.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "tq-base/text.hpp"
#include "tq-core/ice_fetch/http_response.hpp"
#include "tq-core/signaling/ice_server_json.hpp"
#include "tq-core/signaling/net_connect.hpp"
#include "tq-core/signaling/web_url.hpp"

namespace tq::core {

namespace asio = boost::asio;
namespace json = tq::proto::json;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

auto& fetch_log() {
  static auto log = tq::base::logger("tq_core::ice_fetch");
  return log;
}

// Whether what has arrived is a whole answer: a header block with a Content-Length, and
// that many body bytes after it.
bool answer_complete(std::string_view received) {
  auto end = find_header_end(received);
  if (!end) return false;
  // Without a readable length the end can't be told from the bytes, so read_answer goes on until
  // the peer closes.
  auto length = scan_http_headers(received.substr(0, end->at));
  if (!length) return false;
  // `head` counts the blank line too: a 100-byte block with a 4-byte blank line and a length of 20
  // needs 124 bytes.
  uint64_t head = end->at + end->length;
  if (*length > UINT64_MAX - head) return false;  // an overflowing sum is never reached
  return received.size() >= head + *length;
}

// Reads until the answer is complete, the peer closes, or the budget is exceeded.
template <class Stream>
asio::awaitable<tq::Result<std::string>> read_answer(Stream& stream) {
  std::string received;
  char chunk[kIceReadChunk];
  while (true) {
    // Never more than one byte past the budget: enough to know it was exceeded.
    size_t ask = std::min(kIceReadChunk, kIceMaxReceived + 1 - received.size());
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk, ask), base::use_tuple);
    received.append(chunk, n);
    // The budget is 81920 bytes, so with 81900 received `ask` is 21, and one byte too many is
    // caught here.
    if (received.size() > kIceMaxReceived) co_return tq::fail("the ICE response is too large");
    if (ec == asio::error::eof) co_return received;
    if (ec) {
      // An error after some bytes is left to the parser: an answer without Content-Length may be
      // whole, and one cut short of its length fails there as truncated.
      if (received.empty()) co_return tq::fail("reading the response failed: " + ec.message());
      fetch_log()->debug("ICE response read ended with {}", ec.message());
      co_return received;
    }
    if (n == 0) co_return received;
    if (answer_complete(received)) co_return received;
  }
}

template <class Stream>
asio::awaitable<tq::Result<std::string>> send_and_read(Stream& stream, const std::string& request) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), base::use_tuple);
  // A write that reports neither an error nor a byte is treated as a broken pipe.
  if (!ec && n == 0) ec = asio::error::broken_pipe;
  if (ec) co_return tq::fail("sending the request failed: " + ec.message());
  co_return co_await read_answer(stream);
}

}  // namespace

std::optional<IceEndpoint> ice_endpoint_from_signaling_url(std::string_view text) {
  auto url = parse_web_url(base::trim_white_space(text));
  if (!url || url->host.empty()) return std::nullopt;
  return IceEndpoint{url->bare_host(), url->authority(), url->effective_port(), url->tls()};
}

std::string ice_endpoint_base_url(const IceEndpoint& endpoint) {
  return std::string(endpoint.tls ? "https" : "http") + "://" +
         base::ascii_lower(endpoint.authority);
}

std::string build_ice_request(const IceEndpoint& endpoint) {
  // HTTP/1.0 and "Connection: close" ask for a plain body that ends with the connection; a chunked
  // answer is refused by the parser.
  return "GET /api/ice HTTP/1.0\r\nHost: " + endpoint.authority +
         "\r\nAccept: application/json\r\nUser-Agent: quorvane-tq-core/0.1.0\r\n"
         "Connection: close\r\n\r\n";
}

asio::awaitable<tq::Result<std::string>> fetch_ice_servers(IceEndpoint endpoint,
                                                           std::string request,
                                                           webrtc::ClockRef clock) {
  auto endpoints = co_await resolve_host(endpoint.host, endpoint.port);
  if (!endpoints)
    co_return tq::fail("cannot resolve " + endpoint.host + ": " + endpoints.error().display());
  auto socket =
      co_await connect_in_order(order_ipv4_first(std::move(*endpoints)), endpoint.host, clock);
  if (!socket) co_return tq::Unexpected(std::move(socket).error());
  if (!endpoint.tls) {
    auto r = co_await send_and_read(*socket, request);
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return r;
  }

  // The context is set up in full before the stream is made, because OpenSSL copies these settings
  // into a connection when it is created.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1)
    co_return tq::fail("TLS setup failed: cannot restrict the protocol versions");
  tls.set_default_verify_paths(ec);
  if (ec) co_return tq::fail("TLS setup failed: " + ec.message());
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(std::move(*socket), tls);
  boost::system::error_code not_ip;
  // Parsing the host as an address just tells names from IP literals: server name indication
  // carries DNS names, so an address is left out of it.
  asio::ip::make_address(endpoint.host, not_ip);
  if (not_ip && SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()) != 1)
    co_return tq::fail("TLS setup failed: cannot set the server name");
  // verify_peer checks the certificate chain; this callback adds the check that the certificate
  // belongs to the host. Both must be in place before the handshake.
  stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, base::use_tuple);
  if (hec) co_return tq::fail("TLS handshake with " + endpoint.host + " failed: " + hec.message());
  auto r = co_await send_and_read(stream, request);
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  co_return r;
}

tq::Result<std::vector<IceServer>> parse_ice_response(std::string_view body) {
  constexpr const char* kPrefix = "the ICE response is not the expected JSON: ";
  json::DocumentLease doc;
  if (auto lexed = doc->parse(body); !lexed) return tq::fail(kPrefix + lexed.error().describe());
  auto reply = read_wire_ice_response(doc->root());
  if (!reply) {
    return tq::fail(kPrefix +
                    doc->error_at(std::move(reply.error().text), reply.error().at).describe());
  }
  // `success` is optional: a missing one passes, and an explicit false fails even when servers are
  // listed.
  if (reply->success == false) return tq::fail("the server reported a failure");
  if (!reply->ice_servers) return tq::fail("the ICE response has no iceServers");
  auto servers = ice_servers_from_wire(*reply->ice_servers);
  // Entries can drop out in the conversion, so a non-empty array may still end here.
  if (servers.empty()) return tq::fail("the ICE response lists no usable servers");
  return servers;
}

asio::awaitable<tq::Result<std::vector<IceServer>>> fetch_ice_list(std::string signaling_url,
                                                                   webrtc::ClockRef clock) {
  auto endpoint = ice_endpoint_from_signaling_url(signaling_url);
  if (!endpoint) co_return tq::fail("no ICE endpoint for this signaling URL");
  std::string request = build_ice_request(*endpoint);
  // One timer covers lookup, connect, TLS and reading, so slow steps share the 4 seconds.
  webrtc::ClockTimer deadline(co_await asio::this_coro::executor, clock);
  deadline.expires_after(kIceFetchDeadline);
  // The first to finish wins and the other is cancelled; index 0 is the fetch, index 1 the
  // deadline.
  auto outcome = co_await (fetch_ice_servers(*endpoint, request, clock) || deadline.async_wait());
  if (outcome.index() == 1) {
    co_return tq::fail(ice_endpoint_base_url(*endpoint) + "/api/ice did not answer within " +
                       std::to_string(std::chrono::milliseconds(kIceFetchDeadline).count()) +
                       " ms");
  }
  auto received = std::move(std::get<0>(outcome));
  if (!received) co_return tq::Unexpected(std::move(received).error());
  // The body is a view into `received`, which has to outlive the parse below.
  auto body = parse_http_response(*received);
  if (!body) co_return tq::Unexpected(std::move(body).error());
  co_return parse_ice_response(*body);
}

}  // namespace tq::core
