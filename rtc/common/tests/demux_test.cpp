/*
 * Checks demultiplex() on both sides of the first-byte range limits, on the second byte that
 * separates RTCP from RTP, and on the mDNS flag that overrides them. A table of datagrams covers
 * the first two, and a separate test sends the same bytes with and without the flag.
 */
#include "rtc/common/demux.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rtc {
namespace {

TEST(Demultiplex, SortsByTheFirstByteAtEveryRangeBoundary) {
  using K = DatagramKind;
  struct Case {
    std::vector<uint8_t> bytes;
    K kind;
  };
  // clang-format off
  const Case cases[] = {
      {{}, K::kUnknown},
      {{0}, K::kStun},
      {{3, 0}, K::kStun},
      {{4}, K::kUnknown},
      {{15}, K::kUnknown},
      {{16}, K::kZrtp},
      {{19}, K::kZrtp},
      {{20}, K::kDtls},
      {{63}, K::kDtls},
      {{64}, K::kTurnChannel},
      {{79}, K::kTurnChannel},
      {{80}, K::kUnknown},
      {{127}, K::kUnknown},
      {{128, 96}, K::kRtp},
      {{191, 111}, K::kRtp},
      {{128, 191}, K::kRtp},
      {{128, 192}, K::kRtcp},
      {{129, 200}, K::kRtcp},
      {{191, 223}, K::kRtcp},
      {{128, 224}, K::kRtp},
      {{128}, K::kRtp},
      {{192, 200}, K::kUnknown},
      {{255}, K::kUnknown},
  };
  // clang-format on
  for (const auto& c : cases) {
    // An empty datagram has no first byte to print, so a failure shows -1 for it.
    EXPECT_EQ(demultiplex(c.bytes), c.kind)
        << "first byte " << (c.bytes.empty() ? -1 : int{c.bytes[0]});
  }
}

TEST(Demultiplex, TheMdnsSocketWinsOverTheFirstByte) {
  // A DNS message starts with its id, usually 0 for mDNS, which alone would read as STUN.
  EXPECT_EQ(demultiplex(std::vector<uint8_t>{0, 0, 0x84, 0}, true), DatagramKind::kMdns);
  EXPECT_EQ(demultiplex(std::vector<uint8_t>{0, 0, 0x84, 0}), DatagramKind::kStun);
  // 22 lies in the DTLS range 20..63, so the flag has to win here as well.
  EXPECT_EQ(demultiplex(std::vector<uint8_t>{22}, true), DatagramKind::kMdns);
}

}  // namespace
}  // namespace rtc
