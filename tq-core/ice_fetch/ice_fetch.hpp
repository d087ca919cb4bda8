#pragma once
// Fetching ICE servers from the signaling server's host: "GET /api/ice" over TCP or TLS,
// within 4 seconds and a fixed budget of bytes, every failure told as one short text.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-core/signaling/ice_server.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core {

struct IceEndpoint {
  std::string host;       // to resolve, and the TLS server name; IPv6 without brackets
  std::string authority;  // the Host header: the URL's host, and ":port" when not the default
  uint16_t port = 0;
  bool tls = false;
  bool operator==(const IceEndpoint&) const = default;
};

inline constexpr auto kIceFetchDeadline = std::chrono::seconds(4);
inline constexpr size_t kIceMaxReceived = 16384 + 65536;
inline constexpr size_t kIceReadChunk = 8192;
inline constexpr size_t kIceMaxHeaderBlock = 16384;
inline constexpr size_t kIceMaxBody = 65536;

std::optional<IceEndpoint> ice_endpoint_from_signaling_url(std::string_view url);
// "http://" or "https://" and the authority in lower case.
std::string ice_endpoint_base_url(const IceEndpoint& endpoint);
// The six request lines.
std::string build_ice_request(const IceEndpoint& endpoint);

// Resolves, connects (IPv4 first, 2.5 s an address), secures, sends `request` and reads
// until the answer is complete. No deadline of its own; the attempt limits run on `clock`.
boost::asio::awaitable<tq::Result<std::string>> fetch_ice_servers(
    IceEndpoint endpoint, std::string request, webrtc::ClockRef clock = tq::base::Clock::steady());

// The Content-Length of a header block (status line skipped), if one reads.
std::optional<uint64_t> scan_http_headers(std::string_view header_block);
// The body of a complete HTTP/1.x 200 answer, as a view into `response`.
tq::Result<std::string_view> parse_http_response(std::string_view response);
// The servers of an "/api/ice" body: 1 to 16, cleaned.
tq::Result<std::vector<IceServer>> parse_ice_response(std::string_view body);

// The whole road, under the 4-second deadline on `clock`.
boost::asio::awaitable<tq::Result<std::vector<IceServer>>> fetch_ice_list(
    std::string signaling_url, webrtc::ClockRef clock = tq::base::Clock::steady());

}  // namespace tq::core
