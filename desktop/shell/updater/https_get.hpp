#pragma once
// One HTTPS GET for the updater: TLS 1.2 or newer with the peer's certificate and host name
// checked, a bound on the body, a deadline on the given clock, and no redirects. Any other
// scheme is refused before anything is sent.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"

namespace desktop::updater {

struct HttpsGet {
  std::string url;
  std::filesystem::path ca_file;  // trust anchors besides the system's (tests); empty: none
  uint64_t max_body = 0;
  tq::base::Duration deadline{};
  // Called with the announced length once the header is read, then with each body piece's
  // length. Optional.
  std::function<void(std::optional<uint64_t>)> on_started;
  std::function<void(uint64_t)> on_chunk;
};

// The body of a 200 answer; otherwise the reason ("HTTP 404", "... is larger than ...", a
// TLS or connection failure, "... did not answer within ...").
boost::asio::awaitable<tq::Result<std::string>> https_get(
    HttpsGet request, std::reference_wrapper<tq::base::Clock> clock);

}  // namespace desktop::updater
