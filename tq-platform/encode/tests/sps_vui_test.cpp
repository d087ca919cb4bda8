/*
 * Builds SPS units bit by bit, then checks how they are found, parsed, described and rewritten to
 * carry the session's video signal and a bitstream restriction without frame reordering.
 * make_sps() turns an SpsFields into one escaped NAL unit, and access_unit() wraps it with a PPS
 * and an IDR slice for the tests that work on whole access units. Most rewrite tests parse the
 * result again, so they check the meaning of the new bits as well as their presence.
 */
#include "tq-platform/encode/sps_vui.hpp"

#include <gtest/gtest.h>

namespace tq::platform {
namespace {

// The defaults describe a 1920x1080 picture: (119 + 1) * 16 = 1920 wide and (67 + 1) * 16 = 1088
// high, less a bottom crop of 4 units of 2 rows each. Tests change only the fields they are about.
struct SpsFields {
  std::uint8_t profile = 66, constraints = 0xC0, level = 31;
  std::uint32_t poc_type = 2;
  std::int64_t offset_for_non_ref_pic = 0;  // POC type 1 only
  std::uint32_t refs = 1;
  std::uint32_t width_mbs_minus1 = 119, height_units_minus1 = 67;
  std::uint32_t crop_bottom = 4;
  // VUI: none, or one with a video signal section and an optional restriction.
  bool vui = false;
  bool signal = false;
  std::uint32_t reorder = 0, dec_buffering = 1;
  bool restriction = true;
};

// Signed Exp-Golomb: positive values take the odd codes and the others the even ones, so 1, -1, 2,
// -2 become 1, 2, 3, 4. The argument is 64 bits wide so that doubling a large offset does not
// overflow before the cast.
void put_se(BitWriter& w, std::int64_t v) {
  write_ue(w, static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

// An SPS NAL unit written field by field (no emulation prevention needed for these values
// unless asked through escape()).
std::vector<std::uint8_t> make_sps(const SpsFields& f) {
  BitWriter w;
  w.put_bits(f.profile, 8);
  w.put_bits(f.constraints, 8);
  w.put_bits(f.level, 8);
  write_ue(w, 0);  // seq_parameter_set_id
  write_ue(w, 0);  // log2_max_frame_num_minus4
  write_ue(w, f.poc_type);
  // Each POC type brings its own fields, and they must match what the parser reads next or every
  // later field shifts. Type 2 has none.
  if (f.poc_type == 0) write_ue(w, 2);
  if (f.poc_type == 1) {
    w.put_bit(false);
    put_se(w, f.offset_for_non_ref_pic);
    put_se(w, 0);
    write_ue(w, 0);
  }
  write_ue(w, f.refs);
  w.put_bit(false);
  write_ue(w, f.width_mbs_minus1);
  write_ue(w, f.height_units_minus1);
  w.put_bit(true);  // frame_mbs_only_flag
  w.put_bit(true);  // direct_8x8_inference_flag
  w.put_bit(f.crop_bottom != 0);
  if (f.crop_bottom != 0) {
    write_ue(w, 0);
    write_ue(w, 0);
    write_ue(w, 0);
    write_ue(w, f.crop_bottom);
  }
  w.put_bit(f.vui);
  if (f.vui) {
    w.put_bit(true);  // aspect ratio
    w.put_bits(1, 8);
    w.put_bit(false);  // overscan
    w.put_bit(f.signal);
    if (f.signal) {
      // Video format 5, the full range flag, then the flag for a colour description, followed by
      // primaries 1, transfer 13 and matrix 1. The same values appear in the texts the tests
      // expect for kSessionVideoSignal, so an SPS with this section needs no new video signal.
      w.put_bits(5, 3);
      w.put_bit(true);
      w.put_bit(true);
      w.put_bits(1, 8);
      w.put_bits(13, 8);
      w.put_bits(1, 8);
    }
    w.put_bit(false);  // chroma loc
    w.put_bit(true);   // timing
    // One unit per tick at a time scale of 60, which the parser gives back as the pair {1, 60}.
    w.put_bits(1, 32);
    w.put_bits(60, 32);
    w.put_bit(false);
    w.put_bit(false);  // nal hrd
    w.put_bit(false);  // vcl hrd
    w.put_bit(false);  // pic_struct
    w.put_bit(f.restriction);
    if (f.restriction)
      write_bitstream_restriction(w, {1, 2, 1, 16, 16, f.reorder, f.dec_buffering});
  }
  // The stop bit and the zero bits up to the byte boundary end the payload. Because of the stop
  // bit the last byte is never zero, which matters where the end of an SPS is found by its last
  // non-zero byte.
  w.put_bit(true);
  while (w.bit_count() % 8) w.put_bit(false);
  std::vector<std::uint8_t> nal{0x67};
  int zeros = 0;
  for (auto b : w.bytes()) {
    // Two zeros followed by a byte of 3 or less could be taken for a start code or an escape, so a
    // 3 goes in between. The count restarts there and the current byte is then counted: 0 0 0 0
    // becomes 0 0 3 0 0.
    if (zeros >= 2 && b <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return nal;
}

std::vector<std::uint8_t> access_unit(const std::vector<std::uint8_t>& sps) {
  std::vector<std::uint8_t> au;
  // 4 bytes of start code in front of the SPS and 14 bytes of PPS and slice behind it.
  au.reserve(sps.size() + 18);
  for (int b : {0, 0, 0, 1}) au.push_back(static_cast<std::uint8_t>(b));
  for (std::uint8_t b : sps) au.push_back(b);
  for (int b : {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88, 0x84})
    au.push_back(static_cast<std::uint8_t>(b));
  return au;
}

TEST(Sps, FindsTheSpsRangeUpToItsLastNonZeroByte) {
  auto sps = make_sps({});
  auto au = access_unit(sps);
  auto ranges = find_sps_nal_units(au);
  ASSERT_EQ(ranges.size(), 1u);
  // The range starts at the NAL header, behind the 4-byte start code, and leaves out the zeros of
  // the start code that follows.
  EXPECT_EQ(ranges[0], (std::pair<std::size_t, std::size_t>{4, 4 + sps.size()}));
  // An SPS after the first slice is not found.
  std::vector<std::uint8_t> late{0, 0, 1, 0x65, 0x88, 0, 0, 1};
  late.insert(late.end(), sps.begin(), sps.end());
  EXPECT_TRUE(find_sps_nal_units(late).empty());
}

TEST(Sps, ParsesTheCroppedSize) {
  auto p = parse_sps(make_sps({}));
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->width, 1920u);
  EXPECT_EQ(p->height, 1080u);
  EXPECT_EQ(p->max_num_ref_frames, 1u);
  EXPECT_FALSE(p->vui);
  EXPECT_EQ(
      describe_sps(*p),
      "Constrained Baseline (66) level 3.1, 1920x1080, POC type 2, 1 reference frame, no VUI");
}

TEST(Sps, ParseErrorsAreTexts) {
  struct Case {
    std::vector<std::uint8_t> nal;
    std::string error;
  };
  // Both units are well formed bit for bit, so the parser has to reject the value itself: POC
  // types end at 2 and reference frames at 16.
  SpsFields poc3;
  poc3.poc_type = 3;
  SpsFields refs17;
  refs17.refs = 17;
  const Case cases[] = {
      {{}, "an empty NAL unit"},
      {{0x68, 1, 2, 3}, "not an SPS (NAL header 0x68)"},
      {{0x67, 66, 0}, "the SPS ends early"},
      {make_sps(poc3), "pic_order_cnt_type 3"},
      {make_sps(refs17), "max_num_ref_frames 17 out of range"},
  };
  for (const auto& c : cases) {
    auto p = parse_sps(c.nal);
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().display(), c.error);
  }
}

TEST(Sps, BaselineWithoutVuiGetsTheSessionsVui) {
  auto sps = make_sps({});
  auto p = parse_sps(sps);
  ASSERT_TRUE(p);
  // An empty result means that nothing needs changing, so a rewrite is expected here and none for
  // the second call below, which gets the rewritten SPS.
  auto out = rewrite_sps(*p, sps[0], kSessionVideoSignal);
  ASSERT_TRUE(out);
  auto back = parse_sps(*out);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_TRUE(back->vui && back->vui->restriction && back->vui->video_signal);
  const auto& r = *back->vui->restriction;
  EXPECT_EQ(
      std::vector<std::uint32_t>({r.motion_vectors_over_pic_boundaries_flag,
                                  r.max_bytes_per_pic_denom, r.max_bits_per_mb_denom,
                                  r.log2_max_mv_length_horizontal, r.log2_max_mv_length_vertical,
                                  r.max_num_reorder_frames, r.max_dec_frame_buffering}),
      std::vector<std::uint32_t>({1, 2, 1, 16, 16, 0, 1}));
  EXPECT_EQ(back->video_signal_at->video_format, 5u);
  EXPECT_EQ(describe_video_signal(*back->vui->video_signal),
            "full range, colour primaries 1 (BT.709), transfer 13 (sRGB), matrix 1 (BT.709)");
  EXPECT_EQ(back->width, 1920u);
  EXPECT_EQ(back->height, 1080u);
  // The replacement already says everything.
  EXPECT_FALSE(rewrite_sps(*back, (*out)[0], kSessionVideoSignal));
}

TEST(Sps, ReorderingIsTurnedOffKeepingEveryEarlierBit) {
  SpsFields f;
  f.vui = true;
  f.signal = true;
  f.reorder = 2;
  f.dec_buffering = 4;
  f.refs = 3;
  auto sps = make_sps(f);
  auto p = parse_sps(sps);
  ASSERT_TRUE(p) << p.error().display();
  auto out = rewrite_sps(*p, sps[0], kSessionVideoSignal);
  ASSERT_TRUE(out);
  auto back = parse_sps(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vui->restriction->max_num_reorder_frames, 0u);
  // The buffer size comes down from 4 to the 3 reference frames, since no extra frame has to wait
  // for reordering.
  EXPECT_EQ(back->vui->restriction->max_dec_frame_buffering, 3u);
  EXPECT_EQ(back->vui->timing, (std::pair<std::uint32_t, std::uint32_t>{1, 60}));
  ASSERT_EQ(*p->reorder_at, *back->reorder_at);
  // Bits count from the most significant one: bit 10 is in byte 1, shifted down by 5. Only the
  // part before the reorder field can be compared, as the codes from there on change length.
  for (std::size_t bit = 0; bit < *p->reorder_at; ++bit)
    ASSERT_EQ((p->rbsp[bit / 8] >> (7 - bit % 8)) & 1, (back->rbsp[bit / 8] >> (7 - bit % 8)) & 1)
        << bit;
}

TEST(Sps, AlreadyRightIsSentAsItIs) {
  SpsFields f;
  f.vui = true;
  f.signal = true;
  auto sps = make_sps(f);
  auto au = access_unit(sps);
  auto before = au;
  SpsRewriteCache cache;
  auto outcome = rewrite_access_unit_sps(au, cache, kSessionVideoSignal);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(au, before);
  EXPECT_EQ(describe_sps_rewrite(*outcome),
            "the encoder's SPS says Constrained Baseline (66) level 3.1, 1920x1080, POC type 2, "
            "1 reference frame, VUI with bitstream_restriction: max_num_reorder_frames 0, "
            "max_dec_frame_buffering 1, video signal: full range, colour primaries 1 (BT.709), "
            "transfer 13 (sRGB), matrix 1 (BT.709); sent as it is (no frame held for reordering)");
}

TEST(Sps, TheCacheParsesEachNewSpsOnce) {
  auto sps = make_sps({});
  SpsRewriteCache cache;
  int outcomes = 0;
  std::vector<std::uint8_t> first;
  for (int i = 0; i < 100; ++i) {
    auto au = access_unit(sps);
    if (rewrite_access_unit_sps(au, cache, kSessionVideoSignal)) ++outcomes;
    if (i == 0) first = au;
    ASSERT_EQ(au, first);
  }
  // An outcome is returned only when the SPS is new to the cache. The other 99 calls return none,
  // yet each access unit still gets the same rewritten bytes.
  EXPECT_EQ(outcomes, 1);
  EXPECT_GT(first.size(), access_unit(sps).size());
  // The PPS and the slice behind the SPS are untouched.
  const auto plain = access_unit(sps);
  // The last 14 bytes are the PPS (4 + 4) and the slice (3 + 3), start codes included.
  EXPECT_EQ(std::vector<std::uint8_t>(first.end() - 14, first.end()),
            std::vector<std::uint8_t>(plain.end() - 14, plain.end()));
  SpsFields other;
  other.refs = 2;
  auto au = access_unit(make_sps(other));
  auto outcome = rewrite_access_unit_sps(au, cache, kSessionVideoSignal);
  ASSERT_TRUE(outcome);
  EXPECT_NE(describe_sps_rewrite(*outcome).find("max_dec_frame_buffering 2 (no frame held"),
            std::string::npos);
  // An SPS that cannot be parsed still yields an outcome, so the failure can be reported.
  std::vector<std::uint8_t> bad{0, 0, 1, 0x67, 66};
  auto bad_outcome = rewrite_access_unit_sps(bad, cache, kSessionVideoSignal);
  ASSERT_TRUE(bad_outcome);
  EXPECT_EQ(describe_sps_rewrite(*bad_outcome),
            "the encoder's SPS did not parse (the SPS ends early); sent as it is");
}

TEST(Sps, RewrittenUnitsAreEscaped) {
  SpsFields f;
  f.poc_type = 1;
  // The value is coded as 2^31, whose code word opens with 31 zero bits. Wherever they fall, they
  // cover at least three whole bytes, so an escape is needed.
  f.offset_for_non_ref_pic = -(std::int64_t{1} << 30);  // 31 zero bits in a row
  auto sps = make_sps(f);
  auto p = parse_sps(sps);
  ASSERT_TRUE(p) << p.error().display();
  auto out = rewrite_sps(*p, sps[0], kSessionVideoSignal);
  ASSERT_TRUE(out);
  // A 3 behind two zeros is allowed because it is the escape byte. The second loop makes sure that
  // one was really written, or this check could pass on data that needed none.
  for (std::size_t i = 3; i < out->size(); ++i)
    ASSERT_FALSE((*out)[i - 2] == 0 && (*out)[i - 1] == 0 && (*out)[i] <= 2) << i;
  bool saw_escape = false;
  for (std::size_t i = 3; i < out->size(); ++i)
    saw_escape |= (*out)[i - 2] == 0 && (*out)[i - 1] == 0 && (*out)[i] == 3;
  EXPECT_TRUE(saw_escape);
  auto back = parse_sps(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->max_num_ref_frames, 1u);
}

TEST(Sps, WriteUe) {
  BitWriter w;
  for (std::uint32_t v : {0u, 1u, 2u, 3u}) write_ue(w, v);
  // 1 010 011 00100 -> 1010 0110 0100 (12 bits)
  EXPECT_EQ(w.bit_count(), 12u);
  // The 12 bits fill one and a half bytes, and the unused low bits of the last byte read as zero.
  EXPECT_EQ(w.bytes(), (std::vector<std::uint8_t>{0xA6, 0x40}));
}

}  // namespace
}  // namespace tq::platform
