/*
 * Answers questions about H.264 bytes by searching for start codes and reading the low five bits
 * of the byte behind each, the NAL unit type. nal_unit_ranges splits an access unit and
 * nal_unit_type classifies a piece; ensure_parameter_sets and has_parameter_sets build on that
 * pair, while contains_idr and filler_bytes run scans of their own. No state is kept here: the
 * parameter set cache belongs to the caller, who passes the same one in for the next keyframe.
 */
#include "tq-platform/encode/encoder_rules.hpp"

#include <cctype>

#include "tq-base/text.hpp"

namespace tq::platform {

bool is_intel_vendor(std::optional<std::string_view> vendor) {
  if (!vendor) return false;
  std::string_view v = *vendor;
  // isspace is undefined for negative values, so a char above 0x7F has to pass through unsigned
  // char first.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return tq::base::ascii_iequals(v, "ven_8086");
}

bool contains_idr(std::span<const std::uint8_t> d) {
  std::size_t i = 0;
  // The bound keeps the look-ahead to d[i + 3] inside the data; empty input falls straight through
  // to false.
  while (i + 4 < d.size()) {
    std::size_t header = 0;
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
      header = i + 3;
    else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1)
      header = i + 4;
    if (header == 0) {
      ++i;
      continue;
    }
    if (header < d.size() && (d[header] & 0x1F) == 5) return true;
    i = header;
  }
  return false;
}

std::vector<std::pair<std::size_t, std::size_t>> nal_unit_ranges(std::span<const std::uint8_t> d) {
  std::vector<std::size_t> starts;
  if (d.size() >= 3) {
    std::size_t p = 0;
    for (;;) {
      if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
        // A zero before the three-byte code makes it a four-byte one, so the range starts at that
        // zero: 00 00 00 01 at offset 10 matches at 11 and is stored as 10.
        starts.push_back(p > 0 && d[p - 1] == 0 ? p - 1 : p);
        if (p + 6 <= d.size())
          p += 3;
        else
          break;
      } else {
        if (p + 4 <= d.size())
          p += 1;
        else
          break;
      }
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < starts.size(); ++i)
    out.emplace_back(starts[i], i + 1 < starts.size() ? starts[i + 1] : d.size());
  return out;
}

std::optional<std::uint8_t> nal_unit_type(std::span<const std::uint8_t> d, std::size_t start,
                                          std::size_t end) {
  std::size_t off = (end - start >= 4 && d[start] == 0 && d[start + 1] == 0 && d[start + 2] == 0 &&
                     d[start + 3] == 1)
                        ? 4
                        : 3;
  if (start + off >= end) return std::nullopt;
  return static_cast<std::uint8_t>(d[start + off] & 0x1F);
}

std::vector<std::uint8_t> ensure_parameter_sets(std::vector<std::uint8_t>& cache,
                                                std::vector<std::uint8_t> au) {
  auto ranges = nal_unit_ranges(au);
  std::vector<std::uint8_t> sets;
  for (auto [s, e] : ranges) {
    auto t = nal_unit_type(au, s, e);
    if (t == 7 || t == 8)
      sets.insert(sets.end(), au.begin() + static_cast<std::ptrdiff_t>(s),
                  au.begin() + static_cast<std::ptrdiff_t>(e));
  }
  if (!sets.empty()) {
    cache = std::move(sets);
    return au;
  }
  if (cache.empty()) return au;
  std::size_t at = 0;
  // An access unit delimiter must stay first, so the sets go in right behind it. The cached bytes
  // include their start codes and need no further framing.
  if (!ranges.empty() && nal_unit_type(au, ranges[0].first, ranges[0].second) == 9)
    at = ranges[0].second;
  au.insert(au.begin() + static_cast<std::ptrdiff_t>(at), cache.begin(), cache.end());
  return au;
}

bool has_parameter_sets(std::span<const std::uint8_t> au) {
  bool sps = false, pps = false;
  for (auto [s, e] : nal_unit_ranges(au)) {
    auto t = nal_unit_type(au, s, e);
    if (!t) continue;
    if (*t >= 1 && *t <= 5) break;
    sps |= *t == 7;
    pps |= *t == 8;
  }
  return sps && pps;
}

std::uint64_t filler_bytes(std::span<const std::uint8_t> d) {
  // Start codes: 0 0 1, with a zero right before making it a four-byte code.
  std::vector<std::pair<std::size_t, std::size_t>> units;  // (unit start, header index)
  for (std::size_t i = 0; i + 2 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      units.emplace_back(i > 0 && d[i - 1] == 0 ? i - 1 : i, i + 3);
      i += 2;
    }
  }
  std::uint64_t filler = 0;
  for (std::size_t k = 0; k < units.size(); ++k) {
    // For 00 00 01 0C FF FF 80 00 00 00 01 65 the second unit starts at offset 7, its extra zero
    // included, so the filler counts 7 bytes.
    std::size_t end = k + 1 < units.size() ? units[k + 1].first : d.size();
    std::size_t header = units[k].second;
    if (header < d.size() && (d[header] & 0x1F) == 12) filler += end - units[k].first;
  }
  return filler;
}

}  // namespace tq::platform
