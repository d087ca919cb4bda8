#include "rtc/h264/annexb.hpp"

namespace rtc::h264 {

std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> out;
  const size_t n = s.size();
  size_t i = 0;
  size_t start = SIZE_MAX;  // first byte of the current NAL unit
  auto close = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && s[end - 1] == 0) --end;  // trailing_zero_8bits, or a 4-byte code
    if (end > start) out.push_back(s.subspan(start, end - start));
  };
  while (i + 2 < n) {
    if (s[i + 2] > 1) {
      i += 3;
    } else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  close(n);
  return out;
}

}  // namespace rtc::h264
