// The HTTP answer of the ICE request: finding the header block, its Content-Length, the
// status and the body, within the size limits.

#include "tq-core/ice_fetch/http_response.hpp"

#include <vector>

#include "tq-base/text.hpp"
#include "tq-core/ice_fetch/ice_fetch.hpp"

namespace tq::core {
namespace {

// The lines are views into the block, ended by LF with one CR before it removed. The result always
// has at least one element, an empty block giving one empty line, so parse_http_response may read
// lines[0] without a check.
std::vector<std::string_view> split_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The comparison includes the end, so a final LF yields a last empty line: "a\n" gives "a" and
  // "".
  while (start <= block.size()) {
    size_t lf = block.find('\n', start);
    std::string_view line =
        block.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// An unsigned decimal with one leading '+' allowed; nullopt when empty, a lone sign, any
// other character, or too large for 64 bits.
std::optional<uint64_t> read_u64_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. At v =
    // 1844674407370955161 a further digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

struct HeaderLine {
  std::string_view name;
  std::string_view value;
};
// Splits at the first colon only, so "Host: a:80" keeps "a:80" as its value. A line without a
// colon is no header, and both callers skip it.
std::optional<HeaderLine> split_header(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HeaderLine{base::trim_white_space(line.substr(0, colon)),
                    base::trim_white_space(line.substr(colon + 1))};
}

}  // namespace

// The position is where the header block ends and the length is the width of the separator, so the
// body starts at their sum: "A: b\r\n\r\nxy" gives 4 and 4, with the body at 8. Nullopt means that
// the blank line has not been found.
std::optional<HeaderEnd> find_header_end(std::string_view response) {
  size_t at = response.find("\r\n\r\n");
  if (at != std::string_view::npos) return HeaderEnd{at, 4};
  at = response.find("\n\n");
  if (at != std::string_view::npos) return HeaderEnd{at, 2};
  return std::nullopt;
}

std::optional<uint64_t> scan_http_headers(std::string_view header_block) {
  if (!base::is_valid_utf8(header_block)) return std::nullopt;
  auto lines = split_lines(header_block);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto h = split_header(lines[i]);
    if (!h || !base::ascii_iequals(h->name, "content-length")) continue;
    if (auto v = read_u64_decimal(h->value)) return v;
  }
  return std::nullopt;
}

// The result is a view into the response, so the caller must keep that buffer alive while using
// the body.
tq::Result<std::string_view> parse_http_response(std::string_view response) {
  auto end = find_header_end(response);
  if (!end) {
    if (response.empty()) return tq::fail("the server closed the connection without answering");
    return tq::fail("incomplete HTTP response");
  }
  std::string_view block = response.substr(0, end->at);
  std::string_view body = response.substr(end->at + end->length);
  if (block.size() > kIceMaxHeaderBlock) return tq::fail("the ICE response headers are too large");
  if (!base::is_valid_utf8(block)) return tq::fail("malformed HTTP headers");
  auto lines = split_lines(block);

  std::vector<std::string_view> words;
  std::string_view status_line = lines[0];
  size_t p = 0;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
  };
  // Splits on runs of white space, so "HTTP/1.1  200 OK" still has the status as its second word.
  // The reason phrase is not looked at and may be missing.
  while (p < status_line.size()) {
    while (p < status_line.size() && is_space(status_line[p])) ++p;
    size_t start = p;
    while (p < status_line.size() && !is_space(status_line[p])) ++p;
    if (p > start) words.push_back(status_line.substr(start, p - start));
  }
  if (words.empty() || words[0].rfind("HTTP/1.", 0) != 0)
    return tq::fail("not an HTTP/1.x response");
  std::optional<uint64_t> status = words.size() > 1 ? read_u64_decimal(words[1]) : std::nullopt;
  if (!status || *status > 65535) return tq::fail("malformed HTTP status line");
  if (*status != 200) return tq::fail("the server answered HTTP " + std::to_string(*status));

  std::optional<uint64_t> length;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto h = split_header(lines[i]);
    if (!h) continue;
    if (base::ascii_iequals(h->name, "content-length")) {
      length = read_u64_decimal(h->value);
      if (!length) return tq::fail("malformed Content-Length");
    } else if (base::ascii_iequals(h->name, "transfer-encoding")) {
      if (base::ascii_lower(h->value).find("chunked") != std::string::npos)
        return tq::fail("chunked ICE responses are not supported");
    }
  }
  if (length) {
    // Both comparisons are made in 64 bits before the cast to size_t. With a length of 5, a body
    // of 3 bytes is truncated, and one of 7 bytes is cut to its first 5.
    if (*length > kIceMaxBody) return tq::fail("the ICE response is too large");
    if (body.size() < *length) return tq::fail("truncated ICE response");
    return body.substr(0, static_cast<size_t>(*length));
  }
  // Without a Content-Length, everything received after the headers is taken as the body, so a
  // cut-off answer cannot be detected here.
  if (body.size() > kIceMaxBody) return tq::fail("the ICE response is too large");
  return body;
}

}  // namespace tq::core
