/*
 * Turns address questions and address records into DNS messages and reads the records back out of
 * received ones. Both builders write a twelve-byte header as six 16-bit fields and then append
 * names through write_name, which does not compress them. The parser has to follow compression all
 * the same, so it walks the raw message by offset and lets read_name report where a name ends. No
 * state is kept between calls.
 */
#include "rtc/ice/mdns.hpp"

#include <cctype>

#include "tq-base/bytes.hpp"
#include "tq-base/text.hpp"

namespace rtc::ice {
namespace {

using tq::base::ByteReader;
using tq::base::ByteWriter;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;

// Puts a length byte before each dot-separated label and a zero byte at the end, so "a.local"
// becomes 1 a 5 local 0. A trailing dot changes nothing. Labels are cut at 63 bytes because the
// top two bits of a length byte mark a compression pointer.
void write_name(ByteWriter& w, std::string_view name) {
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    w.u8(static_cast<uint8_t>(std::min<size_t>(label.size(), 63)));
    w.bytes({reinterpret_cast<const uint8_t*>(label.data()), std::min<size_t>(label.size(), 63)});
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  w.u8(0);
}

// Reads a possibly compressed name starting at `pos`; returns the position after it.
std::optional<size_t> read_name(std::span<const uint8_t> msg, size_t pos, std::string& out) {
  size_t after = 0;
  int jumps = 0;
  out.clear();
  while (true) {
    if (pos >= msg.size()) return std::nullopt;
    uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      // The jump limit ends a chain of pointers that loops, which would otherwise keep this
      // function running forever.
      if (pos + 1 >= msg.size() || ++jumps > 16) return std::nullopt;
      // In the record the name ends after its first pointer, wherever later jumps lead. Bytes C0
      // 0C at offset 40 set this to 42, and reading goes on at 12.
      if (after == 0) after = pos + 2;
      pos = static_cast<size_t>((len & 0x3F) << 8 | msg[pos + 1]);
      continue;
    }
    if ((len & 0xC0) != 0) return std::nullopt;
    if (len == 0) {
      if (after == 0) after = pos + 1;
      return after;
    }
    if (pos + 1 + len > msg.size() || out.size() + len > 255) return std::nullopt;
    if (!out.empty()) out += '.';
    for (size_t i = 0; i < len; ++i)
      out += tq::base::ascii_lower(static_cast<char>(msg[pos + 1 + i]));
    pos += 1 + len;
  }
}

}  // namespace

std::vector<uint8_t> build_mdns_query(std::string_view name) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u16(0);  // id 0 for multicast queries
  w.u16(0);  // flags: standard query
  w.u16(2);  // questions
  w.u16(0);
  w.u16(0);
  w.u16(0);
  for (uint16_t type : {kTypeA, kTypeAaaa}) {
    write_name(w, name);
    w.u16(type);
    w.u16(kClassIn);
  }
  return out;
}

std::vector<uint8_t> build_mdns_answer(std::span<const MdnsRecord> records) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u16(0);
  w.u16(0x8400);  // response, authoritative
  w.u16(0);
  w.u16(static_cast<uint16_t>(records.size()));
  w.u16(0);
  w.u16(0);
  for (const auto& r : records) {
    write_name(w, r.name);
    w.u16(r.address.is_v4() ? kTypeA : kTypeAaaa);
    w.u16(0x8000 | kClassIn);  // cache-flush
    w.u32(r.ttl);
    auto ip = r.address.ip_bytes();
    w.u16(static_cast<uint16_t>(ip.size()));
    w.bytes(ip);
  }
  return out;
}

std::optional<std::vector<MdnsRecord>> parse_mdns_response(std::span<const uint8_t> data) {
  ByteReader r(data);
  auto id = r.u16();
  auto flags = r.u16();
  auto qd = r.u16();
  auto an = r.u16();
  auto ns = r.u16();
  auto ar = r.u16();
  if (!id || !flags || !qd || !an || !ns || !ar) return std::nullopt;
  if ((*flags & 0x8000) == 0) return std::nullopt;  // a query
  size_t pos = 12;
  std::string name;
  for (unsigned i = 0; i < *qd; ++i) {
    auto next = read_name(data, pos, name);
    if (!next || *next + 4 > data.size()) return std::nullopt;
    pos = *next + 4;
  }
  std::vector<MdnsRecord> out;
  // Address records are taken from all three sections. Adding as unsigned keeps the sum from
  // wrapping at 16 bits.
  unsigned total = unsigned{*an} + *ns + *ar;
  for (unsigned i = 0; i < total; ++i) {
    auto next = read_name(data, pos, name);
    if (!next || *next + 10 > data.size()) return std::nullopt;
    pos = *next;
    uint16_t type = tq::base::load_be16(&data[pos]);
    // The top bit is the cache-flush flag, so 0x8001 has to compare equal to kClassIn.
    uint16_t cls = tq::base::load_be16(&data[pos + 2]) & 0x7FFF;
    uint32_t ttl = tq::base::load_be32(&data[pos + 4]);
    uint16_t rdlen = tq::base::load_be16(&data[pos + 8]);
    pos += 10;
    if (pos + rdlen > data.size()) return std::nullopt;
    if (cls == kClassIn && type == kTypeA && rdlen == 4) {
      std::array<uint8_t, 4> ip{};
      std::copy_n(&data[pos], 4, ip.begin());
      out.push_back({name, SocketAddress::v4(ip, 0), ttl});
    } else if (cls == kClassIn && type == kTypeAaaa && rdlen == 16) {
      std::array<uint8_t, 16> ip{};
      std::copy_n(&data[pos], 16, ip.begin());
      out.push_back({name, SocketAddress::v6(ip, 0), ttl});
    }
    // Records of other types or sizes are stepped over by their stated length and do not fail the
    // message.
    pos += rdlen;
  }
  return out;
}

}  // namespace rtc::ice
