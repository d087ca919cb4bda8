#pragma once
// Rules on an encoder's output bytes (Annex-B access units) and the vendor rule. Plain
// functions, used on the capture thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::platform {

// Exactly "ven_8086" ignoring ASCII case, once surrounding white space is removed.
bool is_intel_vendor(std::optional<std::string_view> vendor);

// Whether an IDR slice (NAL type 5) is in the access unit.
bool contains_idr(std::span<const std::uint8_t> au);

// The NAL units as byte ranges, each including its start code.
std::vector<std::pair<std::size_t, std::size_t>> nal_unit_ranges(std::span<const std::uint8_t> au);

// The type of the unit in [start, end) (start code included), or none when too short.
std::optional<std::uint8_t> nal_unit_type(std::span<const std::uint8_t> au, std::size_t start,
                                          std::size_t end);

// Keyframes carry their parameter sets: a keyframe with an SPS or PPS refreshes `cache`; one
// without gets the cached ones inserted (behind a leading access unit delimiter).
std::vector<std::uint8_t> ensure_parameter_sets(std::vector<std::uint8_t>& cache,
                                                std::vector<std::uint8_t> au);

// Whether an SPS (7) and a PPS (8) come before the first slice (1 to 5).
bool has_parameter_sets(std::span<const std::uint8_t> au);

// Bytes of filler NAL units (type 12), each from its start code to the next or the end.
std::uint64_t filler_bytes(std::span<const std::uint8_t> au);

}  // namespace tq::platform
