/*
 * The tile encoder is checked here against bytes written out by hand, one hex group per field.
 * Records of fixed size are compared whole, while updates are checked by record sizes, by the head
 * of every piece and by joining the pieces again. Both paths also compare the real sizes with
 * tile_message_encoded_size, which computes them separately and could drift from the encoder.
 */
#include "tq-proto/tiles.hpp"

#include <gtest/gtest.h>

#include "tq-base/hex.hpp"

namespace tq::proto {
namespace {

std::string hex_of(const TileRecord& r) { return base::to_hex(r); }

// A refused message marks the test as failed and yields an empty list, so the callers' ASSERT on
// the count stops them before they index into it.
std::vector<TileRecord> encode(const TileMessage& m, uint32_t seq, uint32_t cseq) {
  auto r = encode_tile_message(m, seq, cseq);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<TileRecord>{};
}

TEST(TileRecords, SyncAndRefreshRecordsEqualGoldenBytes) {
  struct Case {
    TileMessage message;
    uint32_t seq, cseq;
    const char* hex;
  };
  // Sync records put cseq before seq. Refresh and RefreshEnd are given cseq 99, which must not
  // show up in their bytes.
  const Case cases[] = {
      {tiles::Reset{7, 2560, 1440}, 12, 3,
       "03"
       "00000007"
       "0000"
       "0000"
       "0a00"
       "05a0"
       "00000003"
       "0000000c"},
      {tiles::Invalidate{TileRect{64, 128, 64, 32}, 9}, 0xffffffff, 0,
       "02"
       "00000009"
       "0040"
       "0080"
       "0040"
       "0020"
       "00000000"
       "ffffffff"},
      {tiles::Fence{5, 90000, 93000}, 4, 8,
       "04"
       "00000005"
       "0000"
       "0000"
       "0000"
       "0000"
       "00000008"
       "00000004"
       "00015f90"
       "00016b48"},
      {tiles::Refresh{TileRect{1, 2, 3, 4}, 6}, 77, 99,
       "05"
       "00000006"
       "0001"
       "0002"
       "0003"
       "0004"
       "0000004d"},
      {tiles::RefreshEnd{6}, 78, 99,
       "06"
       "00000006"
       "0000"
       "0000"
       "0000"
       "0000"
       "0000004e"},
  };
  for (const auto& c : cases) {
    auto records = encode(c.message, c.seq, c.cseq);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(hex_of(records[0]), c.hex);
    EXPECT_EQ(records[0].size(), tile_message_encoded_size(c.message));
  }
}

TEST(TileRecords, UpdateIsCutIntoPiecesOfAtMost16359Bytes) {
  struct Case {
    size_t bytes;
    std::vector<size_t> record_sizes;
  };
  // A full piece is 25 + 16359 = 16384 bytes. One byte more spills into a second record of 25 + 1
  // = 26, and an empty update still makes one bare head.
  const Case cases[] = {
      {0, {25}},
      {16359, {16384}},
      {16360, {16384, 26}},
      {3 * 16359 + 5, {16384, 16384, 16384, 30}},
  };
  for (const auto& c : cases) {
    tiles::Update u{std::vector<uint8_t>(c.bytes), TileRect{10, 20, 30, 40}, 2};
    // The pattern repeats every 256 bytes and 16359 is no multiple of that, so swapped pieces
    // would not join to the same data.
    for (size_t i = 0; i < c.bytes; ++i) u.data[i] = static_cast<uint8_t>(i * 7);
    auto records = encode(u, 41, 5);
    ASSERT_EQ(records.size(), c.record_sizes.size()) << c.bytes;
    std::vector<uint8_t> joined;
    size_t total = 0;
    for (size_t part = 0; part < records.size(); ++part) {
      const auto& r = records[part];
      EXPECT_EQ(r.size(), c.record_sizes[part]);
      total += r.size();
      // Header and fields are the same in every piece; only part and the data differ.
      const std::string head =
          "01"
          "00000002"
          "000a"
          "0014"
          "001e"
          "0028"
          "00000029";
      EXPECT_EQ(hex_of(TileRecord(r.begin(), r.begin() + 25)),
                head +
                    base::to_hex(std::vector<uint8_t>{0, static_cast<uint8_t>(part), 0,
                                                      static_cast<uint8_t>(records.size())}) +
                    "00000005");
      joined.insert(joined.end(), r.begin() + 25, r.end());
    }
    EXPECT_EQ(joined, u.data);
    EXPECT_EQ(total, tile_message_encoded_size(u));
  }
}

// Only a length is passed, so the limit of about 1 GiB is tested without allocating it.
TEST(TileRecords, PieceCountMustFitSixteenBits) {
  EXPECT_EQ(tile_update_parts(0).value(), 1);
  EXPECT_EQ(tile_update_parts(kMaxTileUpdateBytes).value(), 65535);
  EXPECT_FALSE(tile_update_parts(kMaxTileUpdateBytes + 1).has_value());
}

}  // namespace
}  // namespace tq::proto
