/*
 * Cuts one Annex-B access unit into RTP payloads that fit the MTU, keeping the order of its NAL
 * units. The loop in payload gathers small units as spans into the sample, and flush turns the
 * gathered group into one payload, copied as it is or joined as a STAP-A. A unit over the MTU
 * flushes the group first and is then split into FU-A fragments.
 */
#include "rtc/h264/h264_payloader.hpp"

#include <algorithm>

#include "rtc/h264/annexb.hpp"

namespace rtc::h264 {
namespace {

constexpr size_t kStapAHeader = 1;
constexpr size_t kStapALength = 2;
constexpr size_t kFuAHeader = 2;

void emit_fu_a(size_t mtu, std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out) {
  // The unit's first byte is not sent as such: its F and NRI bits go into the indicator and its
  // type into each fragment header, from which a receiver rebuilds it.
  uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kNalFuA);
  uint8_t type = nal_type(nal[0]);
  auto body = nal.subspan(1);
  size_t max = mtu - kFuAHeader;
  // Equal-sized fragments: a last packet of a few bytes would cost a packet for nothing.
  size_t count = (body.size() + max - 1) / max;
  // A body of 2500 bytes at MTU 1188 has max 1186, count 3 and each 834, so the fragments carry
  // 834, 834 and 832 bytes.
  size_t each = (body.size() + count - 1) / count;
  for (size_t off = 0; off < body.size(); off += each) {
    size_t len = std::min(each, body.size() - off);
    std::vector<uint8_t> p;
    p.reserve(kFuAHeader + len);
    uint8_t header = type;
    if (off == 0) header |= 0x80;
    if (off + len == body.size()) header |= 0x40;
    p.push_back(indicator);
    p.push_back(header);
    p.insert(p.end(), body.begin() + static_cast<long>(off),
             body.begin() + static_cast<long>(off + len));
    out.push_back(std::move(p));
  }
}

void emit_group(std::span<const std::span<const uint8_t>> group,
                std::vector<std::vector<uint8_t>>& out) {
  if (group.size() == 1) {
    out.emplace_back(group[0].begin(), group[0].end());
    return;
  }
  // STAP-A (RFC 6184 5.7.1): F is the OR of the units' F bits, NRI their maximum.
  uint8_t f = 0, nri = 0;
  size_t size = kStapAHeader;
  for (auto nal : group) {
    f = static_cast<uint8_t>(f | (nal[0] & 0x80));
    nri = std::max<uint8_t>(nri, static_cast<uint8_t>(nal[0] & 0x60));
    size += kStapALength + nal.size();
  }
  std::vector<uint8_t> p;
  p.reserve(size);
  p.push_back(static_cast<uint8_t>(f | nri | kNalStapA));
  for (auto nal : group) {
    p.push_back(static_cast<uint8_t>(nal.size() >> 8));
    p.push_back(static_cast<uint8_t>(nal.size()));
    p.insert(p.end(), nal.begin(), nal.end());
  }
  out.push_back(std::move(p));
}

}  // namespace

Result<std::vector<std::vector<uint8_t>>> H264Payloader::payload(size_t mtu,
                                                                 std::span<const uint8_t> sample) {
  // From 4 bytes up, a fragment has room for data behind its two header bytes, and mtu -
  // kFuAHeader cannot wrap.
  if (mtu <= kFuAHeader + 1)
    return fail(ErrorKind::kInvalidParameter, "H.264 payload MTU too small");
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::span<const uint8_t>> group;
  // Size of the group as a STAP-A: one byte, then two plus the length for each unit. Two units of
  // 4 bytes give 1 + 6 + 6 = 13.
  size_t group_size = kStapAHeader;
  auto flush = [&] {
    if (!group.empty()) emit_group(group, out);
    group.clear();
    group_size = kStapAHeader;
  };
  for (auto nal : split_annexb(sample)) {
    uint8_t type = nal_type(nal[0]);
    if (type == kNalAud || type == kNalFiller) continue;
    if (nal.size() > mtu) {
      flush();
      emit_fu_a(mtu, nal, out);
      continue;
    }
    size_t cost = kStapALength + nal.size();
    // A lone unit goes as it is; a second one joins it in a STAP-A when both fit.
    bool fits = group.empty()       ? true
                : group.size() == 1 ? kStapAHeader + kStapALength + group[0].size() + cost <= mtu
                                    : group_size + cost <= mtu;
    if (!fits) flush();
    if (group.empty()) group_size = kStapAHeader;
    group.push_back(nal);
    group_size += cost;
  }
  flush();
  return out;
}

}  // namespace rtc::h264
