/*
 * Parses the H.264 SPS units of an access unit and replaces them where needed, so that a decoder
 * is told to hold no frame for reordering and sees the wanted colour signalling.
 * rewrite_access_unit_sps drives this: it locates the units, parses each new one, has rewrite_sps
 * build a replacement and splices the results in. The parser records bit positions in the
 * unescaped payload, and the rewriter copies the bits between them untouched, so both must agree
 * on what those positions mean. A caller-owned cache spares an unchanged SPS the work, and the
 * describe functions turn the outcome into log text.
 */
#include "tq-platform/encode/sps_vui.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tq::platform {
namespace {

constexpr const char* kEndsEarly = "the SPS ends early";

// Reads big-endian bit fields from a payload that has its emulation prevention bytes removed. It
// keeps a reference, so the vector must outlive the reader and stay unchanged. Positions count
// bits from the first payload byte.
class BitReader {
 public:
  explicit BitReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::size_t pos() const { return pos_; }
  std::size_t size_bits() const { return bytes_.size() * 8; }
  void seek(std::size_t p) { pos_ = p; }

  // Takes at most 32 bits, the width of the result. A read past the end fails without moving the
  // position, and n = 0 yields 0, which ue() relies on for the code "1".
  Result<std::uint32_t> u(unsigned n) {
    if (pos_ + n > size_bits()) return fail(kEndsEarly);
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos_)
      v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    return static_cast<std::uint32_t>(v);
  }
  Result<void> skip(std::size_t n) {
    if (pos_ + n > size_bits()) return fail(kEndsEarly);
    pos_ += n;
    return {};
  }
  // Counts the zeros before the first 1, then reads as many bits again: 00101 has two zeros and
  // the bits 01, giving 4 - 1 + 1 = 4.
  Result<std::uint32_t> ue() {
    unsigned zeros = 0;
    for (;;) {
      auto bit = u(1);
      if (!bit) return bit;
      if (*bit == 1) break;
      // With at most 31 zeros the largest value is 2^32 - 2, so the result fits 32 bits.
      if (++zeros == 32) return fail("an Exp-Golomb code too long");
    }
    auto b = u(zeros);
    if (!b) return b;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *b);
  }
  // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
  Result<std::int64_t> se() {
    auto k = ue();
    if (!k) return Unexpected(k.error());
    std::int64_t v = *k;
    return (v % 2 == 1) ? (v + 1) / 2 : -(v / 2);
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
};

// Declares var in the enclosing scope, or returns the read's error from the function. As it
// expands to several statements, it needs braces under an if, and a name can be used once per
// scope.
#define SPS_READ(var, expr)                                    \
  auto var##_r = (expr);                                       \
  if (!var##_r) return Unexpected(std::move(var##_r).error()); \
  auto var = *var##_r

// The limit itself is already out of range: a limit of 32 accepts 0 to 31.
Result<std::uint32_t> ue_below(BitReader& r, std::uint32_t limit, const char* name) {
  auto v = r.ue();
  if (!v) return v;
  if (*v >= limit) return fail(fmt::format("{} {} out of range", name, *v));
  return v;
}

struct Hrd {
  std::uint64_t cpb_size_bits;
};

// Walks a whole HRD block so that the reader ends on the field after it, but keeps just the buffer
// size of the first entry.
Result<Hrd> parse_hrd(BitReader& r) {
  SPS_READ(cpb_cnt_minus1, ue_below(r, 32, "cpb_cnt_minus1"));
  TQ_TRY(r.skip(4));
  SPS_READ(cpb_size_scale, r.u(4));
  std::uint64_t first = 0;
  for (std::uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    SPS_READ(bit_rate, r.ue());
    (void)bit_rate;
    SPS_READ(cpb_size, r.ue());
    TQ_TRY(r.skip(1));
    // The stored value is one less than the size in units of 2^(4 + scale) bits: 999 with scale 0
    // means 1000 * 16 = 16000 bits. The 64-bit type holds even the largest value and scale.
    if (i == 0) first = (std::uint64_t{cpb_size} + 1) << (4 + cpb_size_scale);
  }
  // Four five-bit length fields that nothing here uses.
  TQ_TRY(r.skip(20));
  return Hrd{first};
}

// Reads the fields in their fixed order; even unused ones must be consumed, or the later ones
// would be read from the wrong bit. Besides the values it records where the replaceable parts
// begin and end.
Result<void> parse_vui(BitReader& r, ParsedSps& p) {
  VuiSummary vui;
  SPS_READ(aspect, r.u(1));
  if (aspect) {
    SPS_READ(idc, r.u(8));
    // 255 means an explicit aspect ratio, two 16-bit numbers that follow.
    if (idc == 255) TQ_TRY(r.skip(32));
  }
  SPS_READ(overscan, r.u(1));
  if (overscan) TQ_TRY(r.skip(1));
  VideoSignalAt at;
  // The recorded range begins before the presence flag, so replacing it can add or remove the
  // whole video signal section.
  at.start = r.pos();
  SPS_READ(vst, r.u(1));
  if (vst) {
    SPS_READ(format, r.u(3));
    SPS_READ(full, r.u(1));
    SPS_READ(desc, r.u(1));
    at.video_format = format;
    VideoSignalType v;
    v.video_full_range_flag = static_cast<std::uint8_t>(full);
    if (desc) {
      SPS_READ(pr, r.u(8));
      SPS_READ(tc, r.u(8));
      SPS_READ(mc, r.u(8));
      v.colour_description =
          std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(pr), static_cast<std::uint8_t>(tc),
                                      static_cast<std::uint8_t>(mc)};
    }
    vui.video_signal = v;
  }
  at.end = r.pos();
  p.video_signal_at = at;
  SPS_READ(chroma_loc, r.u(1));
  if (chroma_loc) {
    TQ_TRY(r.ue());
    TQ_TRY(r.ue());
  }
  SPS_READ(timing, r.u(1));
  if (timing) {
    SPS_READ(units, r.u(32));
    SPS_READ(scale, r.u(32));
    TQ_TRY(r.skip(1));
    vui.timing = std::pair{units, scale};
  }
  std::optional<std::uint64_t> nal_cpb, vcl_cpb;
  SPS_READ(nal_hrd, r.u(1));
  if (nal_hrd) {
    SPS_READ(h, parse_hrd(r));
    nal_cpb = h.cpb_size_bits;
  }
  SPS_READ(vcl_hrd, r.u(1));
  if (vcl_hrd) {
    SPS_READ(h, parse_hrd(r));
    vcl_cpb = h.cpb_size_bits;
  }
  if (nal_hrd || vcl_hrd) {
    TQ_TRY(r.skip(1));
    vui.hrd_present = true;
    // The NAL buffer size wins when both HRD blocks are present.
    vui.cpb_size_bits = nal_cpb ? nal_cpb : vcl_cpb;
  }
  TQ_TRY(r.skip(1));  // pic_struct_present_flag
  // Taken before the flag, so a rewrite can copy up to here and then write a flag of 1 with its
  // own restriction.
  p.bitstream_restriction_at = r.pos();
  SPS_READ(restricted, r.u(1));
  if (restricted) {
    BitstreamRestriction b;
    SPS_READ(mv, r.u(1));
    b.motion_vectors_over_pic_boundaries_flag = mv;
    SPS_READ(a, r.ue());
    SPS_READ(bb, r.ue());
    SPS_READ(c, r.ue());
    SPS_READ(d, r.ue());
    b.max_bytes_per_pic_denom = a;
    b.max_bits_per_mb_denom = bb;
    b.log2_max_mv_length_horizontal = c;
    b.log2_max_mv_length_vertical = d;
    // The last two restriction fields start here; a rewrite replaces them and keeps the ones
    // before.
    p.reorder_at = r.pos();
    SPS_READ(reorder, r.ue());
    SPS_READ(dec, r.ue());
    b.max_num_reorder_frames = reorder;
    b.max_dec_frame_buffering = dec;
    vui.restriction = b;
  }
  p.vui = vui;
  return {};
}

// The profiles whose SPS carries chroma format, bit depths and scaling lists after its id. A wrong
// answer would shift the reading of each later field.
bool is_high_profile(std::uint8_t idc) {
  switch (idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// Start of the next three-byte start code at or after `from`, or size.
std::size_t next_start_code(std::span<const std::uint8_t> d, std::size_t from) {
  std::size_t i = from;
  while (i + 3 <= d.size()) {
    // A third byte of 2 or more cannot be part of a start code, so none begins at i, i + 1 or i +
    // 2 and three bytes can be skipped.
    if (d[i + 2] >= 2)
      i += 3;
    else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
      return i;
    else
      i += 1;
  }
  return d.size();
}

// Undoes the unescaping of parse_sps: after two zeros, a byte of 3 or less gets a 03 put before
// it, so 00 00 01 becomes 00 00 03 01 and cannot pass for a start code.
std::vector<std::uint8_t> escape(const std::vector<std::uint8_t>& rbsp, std::uint8_t header) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 16 + 2);
  out.push_back(header);
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// constraint_flags is the whole second payload byte with constraint_set0 in its top bit, so 0x40
// is set1, 0x08 is set4 and 0x04 is set5.
std::string profile_name(const ParsedSps& s) {
  switch (s.profile_idc) {
    case 66:
      return (s.constraint_flags & 0x40) ? "Constrained Baseline" : "Baseline";
    case 77:
      return "Main";
    case 88:
      return "Extended";
    case 100:
      if (s.constraint_flags & 0x08)
        return (s.constraint_flags & 0x04) ? "Constrained High" : "Progressive High";
      return "High";
    case 110:
      return "High 10";
    case 122:
      return "High 4:2:2";
    case 244:
      return "High 4:4:4 Predictive";
    case 44:
      return "CAVLC 4:4:4 Intra";
    default:
      return "profile";
  }
}

// Level 1b has no number of its own in the older profiles: there it is 11 with constraint_set3
// (0x10) set, elsewhere 9. Other levels are ten times their name, 41 giving "4.1".
std::string level_text(const ParsedSps& s) {
  bool b =
      s.level_idc == 9 ||
      (s.level_idc == 11 && (s.profile_idc == 66 || s.profile_idc == 77 || s.profile_idc == 88) &&
       (s.constraint_flags & 0x10));
  if (b) return "1b";
  return fmt::format("{}.{}", s.level_idc / 10, s.level_idc % 10);
}

// The names carry their leading space, so an unknown code adds nothing behind its number.
const char* primaries_name(int v) {
  switch (v) {
    case 1:
      return " (BT.709)";
    case 2:
      return " (unspecified)";
    case 5:
      return " (BT.601 625)";
    case 6:
      return " (BT.601 525)";
    case 9:
      return " (BT.2020)";
    case 12:
      return " (P3)";
    default:
      return "";
  }
}
const char* transfer_name(int v) {
  switch (v) {
    case 1:
      return " (BT.709)";
    case 2:
      return " (unspecified)";
    case 6:
      return " (BT.601)";
    case 8:
      return " (linear)";
    case 13:
      return " (sRGB)";
    case 16:
      return " (PQ)";
    case 18:
      return " (HLG)";
    default:
      return "";
  }
}
const char* matrix_name(int v) {
  switch (v) {
    case 0:
      return " (RGB)";
    case 1:
      return " (BT.709)";
    case 2:
      return " (unspecified)";
    case 5:
      return " (BT.601)";
    case 6:
      return " (BT.601)";
    case 9:
      return " (BT.2020)";
    default:
      return "";
  }
}

}  // namespace

void BitWriter::put_bit(bool bit) {
  // A new byte starts as zero at each multiple of eight, so 0 bits need no write and the unused
  // tail of the last byte stays zero.
  if (bits_ % 8 == 0) bytes_.push_back(0);
  if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
  ++bits_;
}

void BitWriter::put_bits(std::uint64_t value, unsigned count) {
  for (unsigned i = count; i > 0; --i) put_bit(((value >> (i - 1)) & 1u) != 0);
}

// Copies bits first up to but not including end, at whatever alignment the writer has. Nothing is
// checked: end must not pass the bits in src.
void copy_bits(BitWriter& w, std::span<const std::uint8_t> src, std::size_t first,
               std::size_t end) {
  for (std::size_t p = first; p < end; ++p) w.put_bit(((src[p / 8] >> (7 - p % 8)) & 1u) != 0);
}

// The inverse of BitReader::ue: 4 becomes c = 5, binary 101, with n = 2, written as 00101. Adding
// 1 in 64 bits avoids overflow and keeps c above zero, which the leading-zero count requires.
void write_ue(BitWriter& w, std::uint32_t value) {
  std::uint64_t c = std::uint64_t{value} + 1;
  unsigned n = 63 - static_cast<unsigned>(__builtin_clzll(c));
  w.put_bits(0, n);
  w.put_bits(c, n + 1);
}

// Writes the fields without the presence flag, which the caller must put first.
void write_bitstream_restriction(BitWriter& w, const BitstreamRestriction& r) {
  w.put_bit(r.motion_vectors_over_pic_boundaries_flag != 0);
  write_ue(w, r.max_bytes_per_pic_denom);
  write_ue(w, r.max_bits_per_mb_denom);
  write_ue(w, r.log2_max_mv_length_horizontal);
  write_ue(w, r.log2_max_mv_length_vertical);
  write_ue(w, r.max_num_reorder_frames);
  write_ue(w, r.max_dec_frame_buffering);
}

// Unlike nal_unit_ranges, the ranges start at the NAL header, so a replacement leaves the original
// start code in place.
std::vector<std::pair<std::size_t, std::size_t>> find_sps_nal_units(
    std::span<const std::uint8_t> au) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t sc = next_start_code(au, 0);
  while (sc < au.size()) {
    std::size_t header = sc + 3;
    if (header >= au.size()) break;
    std::size_t next = next_start_code(au, header + 1);
    std::uint8_t type = au[header] & 0x1F;
    // The search ends at the first slice, which saves scanning the picture data behind it.
    if (type >= 1 && type <= 5) break;
    if (type == 7) {
      // Zeros at the end belong to the next four-byte start code or are padding; an SPS itself
      // ends in a byte holding its stop bit.
      std::size_t end = next;
      while (end > header + 1 && au[end - 1] == 0) --end;
      out.emplace_back(header, end);
    }
    sc = next;
  }
  return out;
}

// Any read error, out-of-range value or unexpected tail fails the whole parse, so a returned
// ParsedSps has been read to its end.
Result<ParsedSps> parse_sps(std::span<const std::uint8_t> nal) {
  if (nal.empty()) return fail("an empty NAL unit");
  // The mask keeps the forbidden bit and the type but drops the reference importance, so 0x27 and
  // 0x67 both pass.
  if ((nal[0] & 0x9F) != 7) return fail(fmt::format("not an SPS (NAL header 0x{:02x})", nal[0]));
  ParsedSps p;
  int zeros = 0;
  for (std::size_t i = 1; i < nal.size(); ++i) {
    // A 03 after two zeros is an escape byte and is dropped; the zero count restarts behind it.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    p.rbsp.push_back(nal[i]);
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  if (p.rbsp.size() < 3) return fail(kEndsEarly);
  p.profile_idc = p.rbsp[0];
  p.constraint_flags = p.rbsp[1];
  p.level_idc = p.rbsp[2];
  BitReader r(p.rbsp);
  // Profile, constraint flags and level are the first three bytes, already taken above.
  r.seek(24);
  TQ_TRY(ue_below(r, 32, "seq_parameter_set_id"));
  bool separate_planes = false;
  if (is_high_profile(p.profile_idc)) {
    SPS_READ(chroma, ue_below(r, 4, "chroma_format_idc"));
    p.chroma_format_idc = chroma;
    if (chroma == 3) {
      SPS_READ(sep, r.u(1));
      separate_planes = sep != 0;
    }
    TQ_TRY(ue_below(r, 7, "bit_depth_luma_minus8"));
    TQ_TRY(ue_below(r, 7, "bit_depth_chroma_minus8"));
    TQ_TRY(r.skip(1));
    SPS_READ(scaling, r.u(1));
    if (scaling) {
      int lists = p.chroma_format_idc == 3 ? 12 : 8;
      // The scaling lists are not kept, but their length depends on their contents, so they must
      // be walked to find the next field. The first six have 16 entries, the others 64.
      for (int i = 0; i < lists; ++i) {
        SPS_READ(present, r.u(1));
        if (!present) continue;
        int size = i < 6 ? 16 : 64;
        std::int64_t last = 8, next = 8;
        for (int j = 0; j < size; ++j) {
          if (next != 0) {
            SPS_READ(delta, r.se());
            if (delta < -128 || delta > 127)
              return fail(fmt::format("delta_scale {} out of range", delta));
            // Adding 256 keeps the sum from going negative: 8 with a delta of -8 gives 256 % 256 =
            // 0, which ends the list early.
            next = (last + delta + 256) % 256;
          }
          last = next == 0 ? last : next;
          if (next == 0) break;
        }
      }
    }
  }
  TQ_TRY(ue_below(r, 13, "log2_max_frame_num_minus4"));
  SPS_READ(poc, r.ue());
  if (poc > 2) return fail(fmt::format("pic_order_cnt_type {}", poc));
  p.pic_order_cnt_type = poc;
  // Type 2 has no fields of its own here.
  if (poc == 0) {
    TQ_TRY(ue_below(r, 13, "log2_max_pic_order_cnt_lsb_minus4"));
  } else if (poc == 1) {
    TQ_TRY(r.skip(1));
    TQ_TRY(r.se());
    TQ_TRY(r.se());
    SPS_READ(cycle, ue_below(r, 256, "num_ref_frames_in_pic_order_cnt_cycle"));
    for (std::uint32_t i = 0; i < cycle; ++i) TQ_TRY(r.se());
  }
  SPS_READ(refs, ue_below(r, 17, "max_num_ref_frames"));
  p.max_num_ref_frames = refs;
  TQ_TRY(r.skip(1));
  SPS_READ(pw, r.ue());
  SPS_READ(ph, r.ue());
  SPS_READ(frame_mbs_only, r.u(1));
  if (!frame_mbs_only) TQ_TRY(r.skip(1));
  TQ_TRY(r.skip(1));
  std::uint64_t width = (std::uint64_t{pw} + 1) * 16;
  // The height counts map units, which cover two macroblock rows when frame_mbs_only is 0. For
  // 1080 lines, ph = 67 gives 68 * 16 = 1088.
  std::uint64_t height = (std::uint64_t{ph} + 1) * 16 * (2 - frame_mbs_only);
  SPS_READ(cropping, r.u(1));
  if (cropping) {
    SPS_READ(l, r.ue());
    SPS_READ(rt, r.ue());
    SPS_READ(t, r.ue());
    SPS_READ(b, r.ue());
    // Crop offsets count in chroma sample steps, doubled vertically for field coding. In 4:2:0
    // frames a bottom offset of 4 removes 8 lines, turning 1088 into 1080.
    std::uint64_t ux, uy;
    if (separate_planes || p.chroma_format_idc == 0 || p.chroma_format_idc == 3) {
      ux = 1;
      uy = 2 - frame_mbs_only;
    } else if (p.chroma_format_idc == 1) {
      ux = 2;
      uy = 2 * (2 - frame_mbs_only);
    } else {
      ux = 2;
      uy = 2 - frame_mbs_only;
    }
    std::uint64_t cx = ux * (std::uint64_t{l} + rt), cy = uy * (std::uint64_t{t} + b);
    // Checked before subtracting, as the unsigned sizes would wrap around.
    if (cx >= width || cy >= height)
      return fail(fmt::format("cropping {}x{} off a {}x{} picture", cx, cy, width, height));
    width -= cx;
    height -= cy;
  }
  // This limit also makes the narrowing to 32 bits lossless.
  if (width > 16384 || height > 16384) return fail(fmt::format("a {}x{} picture", width, height));
  p.width = static_cast<std::uint32_t>(width);
  p.height = static_cast<std::uint32_t>(height);
  p.vui_flag_at = r.pos();
  SPS_READ(vui, r.u(1));
  if (vui) TQ_TRY(parse_vui(r, p));
  // Trailing bits: nothing, zeros, or a single 1 followed by zeros.
  std::size_t after = r.pos();
  // A rewrite drops what follows the VUI and writes its own trailing bits, so unknown data here is
  // an error. A rest of 1000 or 0000 passes; 0100 or 1010 does not.
  std::size_t rest = r.size_bits() - after;
  std::size_t ones = 0;
  bool first_one_first = true;
  for (std::size_t i = after; i < r.size_bits(); ++i) {
    bool bit = ((p.rbsp[i / 8] >> (7 - i % 8)) & 1u) != 0;
    if (bit) {
      if (ones == 0 && i != after) first_one_first = false;
      ++ones;
    }
  }
  if (ones > 1 || (ones == 1 && !first_one_first))
    return fail(fmt::format("{} bits after the VUI that are not its trailing bits", rest));
  return p;
}

// Returns none when the SPS already says what is wanted. Otherwise the new payload is assembled
// from copied bit ranges and fresh fields, then escaped behind the given header byte.
std::optional<std::vector<std::uint8_t>> rewrite_sps(const ParsedSps& p, std::uint8_t header,
                                                     const WantedVideoSignal& wanted) {
  const bool has_vui = p.vui.has_value();
  std::optional<BitWriter> section;
  bool section_changed = false;
  // 2 leaves the signal as the SPS has it; without a VUI that means a section of just a 0 flag. So
  // a section exists whenever there is no VUI, which the assembly below relies on.
  if (wanted.full_range == 2) {
    if (!has_vui) {
      section.emplace();
      section->put_bit(false);
    }
  } else {
    // 2 stands for unspecified in all three colour fields.
    std::array<std::uint8_t, 3> c{2, 2, 2};
    if (wanted.colour_description)
      c = {wanted.colour_primaries, wanted.transfer_characteristics, wanted.matrix_coefficients};
    const bool all_two = c[0] == 2 && c[1] == 2 && c[2] == 2;
    section.emplace();
    if (has_vui) {
      const std::uint32_t format = p.video_signal_at->video_format;
      // Limited range, format 5 (unspecified) and unspecified colours are what a decoder assumes
      // without the section, so that case shrinks to a single 0 bit.
      if (wanted.full_range == 1 || format != 5 || !all_two) {
        section->put_bit(true);
        section->put_bits(format, 3);
        section->put_bit(wanted.full_range == 1);
        section->put_bit(!all_two);
        if (!all_two)
          for (auto v : c) section->put_bits(v, 8);
      } else {
        section->put_bit(false);
      }
      BitWriter own;
      copy_bits(own, p.rbsp, p.video_signal_at->start, p.video_signal_at->end);
      // The bit counts are compared as well, because zero padding can make sections of different
      // length equal in bytes.
      section_changed = own.bytes() != section->bytes() || own.bit_count() != section->bit_count();
    } else {
      if (wanted.full_range == 1 || (wanted.colour_description && !all_two)) {
        section->put_bit(true);
        section->put_bits(5, 3);
        section->put_bit(wanted.full_range == 1);
        section->put_bit(true);
        for (auto v : c) section->put_bits(v, 8);
      } else {
        section->put_bit(false);
      }
    }
  }
  const auto& restriction = has_vui ? p.vui->restriction : std::nullopt;
  // An existing restriction is good enough with no reordering and a frame buffer no larger than
  // the reference count.
  const bool replace = !has_vui || !restriction || restriction->max_num_reorder_frames != 0 ||
                       restriction->max_dec_frame_buffering > p.max_num_ref_frames ||
                       section_changed;
  if (!replace) return std::nullopt;

  // No reordering, and a buffer just large enough for the reference frames, which it may not go
  // below.
  const BitstreamRestriction fresh{1, 2, 1, 16, 16, 0, p.max_num_ref_frames};
  BitWriter w;
  if (has_vui) {
    const auto& at = *p.video_signal_at;
    copy_bits(w, p.rbsp, 0, at.start);
    // The new section may differ in length from the old one; copying then resumes at at.end in the
    // source, since the writer needs no common alignment.
    if (section)
      copy_bits(w, section->bytes(), 0, section->bit_count());
    else
      copy_bits(w, p.rbsp, at.start, at.end);
    if (restriction) {
      // Timing, HRD and the first restriction fields are kept; only the last two numbers change.
      copy_bits(w, p.rbsp, at.end, *p.reorder_at);
      write_ue(w, 0);
      write_ue(w, p.max_num_ref_frames);
    } else {
      copy_bits(w, p.rbsp, at.end, *p.bitstream_restriction_at);
      w.put_bit(true);
      write_bitstream_restriction(w, fresh);
    }
  } else {
    // Stops before the old VUI flag, which was 0, so that a 1 and a minimal VUI can take its
    // place.
    copy_bits(w, p.rbsp, 0, p.vui_flag_at);
    w.put_bit(true);   // vui_parameters_present_flag
    w.put_bit(false);  // aspect_ratio_info_present_flag
    w.put_bit(false);  // overscan_info_present_flag
    copy_bits(w, section->bytes(), 0, section->bit_count());
    for (int i = 0; i < 5; ++i) w.put_bit(false);  // chroma_loc, timing, nal/vcl hrd, pic_struct
    w.put_bit(true);
    write_bitstream_restriction(w, fresh);
  }
  // The stop bit and zeros up to a byte boundary; with the stop bit in it, the last byte is not
  // zero and needs no escape after it.
  w.put_bit(true);
  while (w.bit_count() % 8 != 0) w.put_bit(false);
  return escape(w.bytes(), header);
}

// Returns the outcome of the last SPS that was not in the cache, or none when there was no SPS or
// each one matched, so a repeated SPS is reported once.
std::optional<SpsRewriteOutcome> rewrite_access_unit_sps(std::vector<std::uint8_t>& au,
                                                         SpsRewriteCache& cache,
                                                         const WantedVideoSignal& wanted) {
  auto ranges = find_sps_nal_units(au);
  if (ranges.empty()) return std::nullopt;
  std::optional<SpsRewriteOutcome> logged;
  std::vector<std::optional<std::vector<std::uint8_t>>> replacements;
  for (auto [start, end] : ranges) {
    std::span<const std::uint8_t> unit(au.data() + start, end - start);
    // The cache holds one SPS and compares its bytes alone, not the wanted signal. A caller that
    // changes `wanted` must start with an empty cache for it to take effect.
    if (cache.sps && std::equal(unit.begin(), unit.end(), cache.sps->begin(), cache.sps->end())) {
      replacements.push_back(cache.replacement);
      continue;
    }
    auto parsed = parse_sps(unit);
    std::optional<std::vector<std::uint8_t>> replacement;
    // An SPS that does not parse has no replacement and stays as it is; that result is cached too.
    if (!parsed) {
      logged = SpsRewriteOutcome(parsed.error().display());
    } else {
      replacement = rewrite_sps(*parsed, unit[0], wanted);
      SpsRewritten outcome;
      outcome.replaced = replacement.has_value();
      outcome.max_dec_frame_buffering = parsed->max_num_ref_frames;
      if (replacement) {
        // The replacement is parsed again so that the report shows the signal actually written,
        // not the one asked for.
        auto back = parse_sps(*replacement);
        if (back && back->vui) outcome.video_signal = back->vui->video_signal;
      }
      // The move comes last, as the parsed values are still needed above.
      outcome.sps = std::move(*parsed);
      logged = SpsRewriteOutcome(std::move(outcome));
    }
    cache.sps = std::vector<std::uint8_t>(unit.begin(), unit.end());
    cache.replacement = replacement;
    replacements.push_back(std::move(replacement));
  }
  bool any = std::any_of(replacements.begin(), replacements.end(),
                         [](const auto& r) { return r.has_value(); });
  if (any) {
    std::vector<std::uint8_t> out;
    out.reserve(au.size() + 64);
    // `at` is the first source byte not yet copied. Units without a replacement are skipped here
    // and travel with the bytes before the next replaced unit or the tail. The source stays intact
    // until the end, since the ranges index into it.
    std::size_t at = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!replacements[i]) continue;
      out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(at),
                 au.begin() + static_cast<std::ptrdiff_t>(ranges[i].first));
      out.insert(out.end(), replacements[i]->begin(), replacements[i]->end());
      at = ranges[i].second;
    }
    out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(at), au.end());
    au = std::move(out);
  }
  return logged;
}

// Codes without a known name still appear as numbers.
std::string describe_video_signal(const VideoSignalType& v) {
  std::string out = v.video_full_range_flag ? "full range" : "limited range";
  if (!v.colour_description) return out + ", no colour description";
  auto [pr, tc, mc] = *v.colour_description;
  return out + fmt::format(", colour primaries {}{}, transfer {}{}, matrix {}{}", pr,
                           primaries_name(pr), tc, transfer_name(tc), mc, matrix_name(mc));
}

std::string describe_sps(const ParsedSps& s) {
  std::string out =
      fmt::format("{} ({}) level {}, {}x{}, POC type {}, {} reference frame{}, ", profile_name(s),
                  s.profile_idc, level_text(s), s.width, s.height, s.pic_order_cnt_type,
                  s.max_num_ref_frames, s.max_num_ref_frames == 1 ? "" : "s");
  if (!s.vui) return out + "no VUI";
  if (!s.vui->restriction)
    out += "VUI without bitstream_restriction";
  else
    out += fmt::format(
        "VUI with bitstream_restriction: max_num_reorder_frames {}, "
        "max_dec_frame_buffering {}",
        s.vui->restriction->max_num_reorder_frames, s.vui->restriction->max_dec_frame_buffering);
  if (!s.vui->video_signal) return out + ", no video signal type";
  return out + ", video signal: " + describe_video_signal(*s.vui->video_signal);
}

std::string describe_sps_rewrite(const SpsRewriteOutcome& outcome) {
  if (const auto* err = std::get_if<std::string>(&outcome))
    return fmt::format("the encoder's SPS did not parse ({}); sent as it is", *err);
  const auto& r = std::get<SpsRewritten>(outcome);
  // rewrite_sps leaves an SPS alone only if its restriction already has a reorder count of 0, so
  // the claim about reordering holds here too.
  if (!r.replaced)
    return fmt::format("the encoder's SPS says {}; sent as it is (no frame held for reordering)",
                       describe_sps(r.sps));
  // The first part describes the encoder's SPS, the rest the replacement.
  return fmt::format(
      "the encoder's SPS says {}; sent with max_num_reorder_frames 0 and max_dec_frame_buffering "
      "{} (no frame held for reordering), {}",
      describe_sps(r.sps), r.max_dec_frame_buffering,
      r.video_signal ? "video signal: " + describe_video_signal(*r.video_signal)
                     : std::string("no video signal type"));
}

}  // namespace tq::platform
