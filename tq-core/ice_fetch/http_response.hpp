#pragma once
// Where the header block of an HTTP answer ends.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tq::core {

struct HeaderEnd {
  size_t at;      // the header block is response[0, at)
  size_t length;  // of the blank line's bytes that follow it: 4 ("\r\n\r\n") or 2 ("\n\n")
};

// The first "\r\n\r\n" anywhere, else the first "\n\n".
std::optional<HeaderEnd> find_header_end(std::string_view response);

}  // namespace tq::core
