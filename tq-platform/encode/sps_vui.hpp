#pragma once
// H.264 sequence parameter sets: a bit-exact parser and a rewrite that states
// max_num_reorder_frames 0, max_dec_frame_buffering = max_num_ref_frames and the wanted video
// signal type, keeping every other bit the encoder wrote. Pure functions; the cache belongs to
// the one stream that calls the rewrite.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tq-base/result.hpp"

namespace tq::platform {

struct VideoSignalType {
  std::uint8_t video_full_range_flag = 0;
  // colour_primaries, transfer_characteristics, matrix_coefficients
  std::optional<std::array<std::uint8_t, 3>> colour_description;
  bool operator==(const VideoSignalType&) const = default;
};

struct BitstreamRestriction {
  std::uint32_t motion_vectors_over_pic_boundaries_flag = 0;
  std::uint32_t max_bytes_per_pic_denom = 0;
  std::uint32_t max_bits_per_mb_denom = 0;
  std::uint32_t log2_max_mv_length_horizontal = 0;
  std::uint32_t log2_max_mv_length_vertical = 0;
  std::uint32_t max_num_reorder_frames = 0;
  std::uint32_t max_dec_frame_buffering = 0;
};

struct VuiSummary {
  bool hrd_present = false;
  std::optional<std::uint64_t> cpb_size_bits;  // first scheduling entry, NAL HRD else VCL HRD
  std::optional<std::pair<std::uint32_t, std::uint32_t>> timing;  // num_units_in_tick, time_scale
  std::optional<BitstreamRestriction> restriction;
  std::optional<VideoSignalType> video_signal;
};

// Bit positions count in the RBSP (after the header byte, emulation prevention removed).
struct VideoSignalAt {
  std::size_t start = 0;  // video_signal_type_present_flag
  std::size_t end = 0;    // just after the section
  std::uint32_t video_format = 5;
};

struct ParsedSps {
  std::vector<std::uint8_t> rbsp;
  std::optional<VideoSignalAt> video_signal_at;
  std::optional<std::size_t> bitstream_restriction_at;
  std::optional<std::size_t> reorder_at;
  std::optional<VuiSummary> vui;
  std::uint32_t chroma_format_idc = 1;
  std::uint32_t pic_order_cnt_type = 0;
  std::uint32_t max_num_ref_frames = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t profile_idc = 0;
  std::uint8_t constraint_flags = 0;
  std::uint8_t level_idc = 0;
  std::size_t vui_flag_at = 0;
};

// What the rewrite is asked to state. full_range: 0, 1, or 2 for no wish.
struct WantedVideoSignal {
  std::uint8_t full_range = 2;
  bool colour_description = false;
  std::uint8_t colour_primaries = 2;
  std::uint8_t transfer_characteristics = 2;
  std::uint8_t matrix_coefficients = 2;
};
// What the session always asks for: full range, BT.709 primaries and matrix, sRGB transfer,
// as the NV12 conversion produces.
inline constexpr WantedVideoSignal kSessionVideoSignal{1, true, 1, 13, 1};

class BitWriter {
 public:
  void put_bit(bool bit);
  void put_bits(std::uint64_t value, unsigned count);  // highest first
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t bit_count() const { return bits_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t bits_ = 0;
};

struct SpsRewritten {
  ParsedSps sps;  // the encoder's
  bool replaced = false;
  std::uint32_t max_dec_frame_buffering = 0;    // written
  std::optional<VideoSignalType> video_signal;  // of the replacement, read back
};
// The parse error text, or what the SPS said and what was done.
using SpsRewriteOutcome = std::variant<std::string, SpsRewritten>;

struct SpsRewriteCache {
  std::optional<std::vector<std::uint8_t>> sps;          // header byte to last non-zero byte
  std::optional<std::vector<std::uint8_t>> replacement;  // none: sent as it is
};

std::vector<std::pair<std::size_t, std::size_t>> find_sps_nal_units(
    std::span<const std::uint8_t> access_unit);
Result<ParsedSps> parse_sps(std::span<const std::uint8_t> nal);
void copy_bits(BitWriter& w, std::span<const std::uint8_t> src, std::size_t first, std::size_t end);
void write_ue(BitWriter& w, std::uint32_t value);
void write_bitstream_restriction(BitWriter& w, const BitstreamRestriction& r);
// The replacement NAL unit, or none when the SPS already says everything.
std::optional<std::vector<std::uint8_t>> rewrite_sps(const ParsedSps& sps, std::uint8_t header,
                                                     const WantedVideoSignal& wanted);
// Rewrites the access unit's SPS in place; answers the outcome when a new SPS was met.
std::optional<SpsRewriteOutcome> rewrite_access_unit_sps(std::vector<std::uint8_t>& access_unit,
                                                         SpsRewriteCache& cache,
                                                         const WantedVideoSignal& wanted);

std::string describe_video_signal(const VideoSignalType& v);
std::string describe_sps(const ParsedSps& sps);
std::string describe_sps_rewrite(const SpsRewriteOutcome& outcome);

}  // namespace tq::platform
