// The ICE request's answer scanner and parsers on arbitrary bytes: never read past the end,
// and a body they hand on is a part of the input within its limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tq-core/ice_fetch/http_response.hpp"
#include "tq-core/ice_fetch/ice_fetch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto end = tq::core::find_header_end(bytes)) {
    (void)tq::core::scan_http_headers(bytes.substr(0, end->at));
  }
  auto body = tq::core::parse_http_response(bytes);
  if (!body) return 0;
  if (body->size() > tq::core::kIceMaxBody || body->data() < bytes.data() ||
      body->data() + body->size() > bytes.data() + bytes.size())
    std::abort();
  (void)tq::core::parse_ice_response(*body);
  return 0;
}
