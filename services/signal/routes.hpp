#pragma once
// The HTTP answers of the embedded server, apart from the sockets: routes, the cross-origin
// headers of every answer, the preflight, and the checks a WebSocket upgrade passes.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

#include "services/signal/hub.hpp"

namespace tq::signal {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Adds the cross-origin headers every answer carries.
void add_cors_headers(boost::beast::http::fields& fields);

// The answer to `req`, or nullopt when it is a WebSocket upgrade that passed every check and
// is to be accepted. HEAD answers keep GET's headers and carry no body: the writer sends
// them with `skip_body`.
std::optional<Response> answer_request(const Request& req, const SignalHub& hub);

// The 101 answer to an upgrade that passed every check: Connection, Upgrade, the
// Sec-WebSocket-Accept of the request's key (RFC 6455 section 4.2.2) and the cross-origin
// headers; no Server header, subprotocol or extension.
Response upgrade_answer(const Request& req);

}  // namespace tq::signal
