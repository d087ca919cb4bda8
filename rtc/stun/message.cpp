/*
 * Converts STUN messages between memory and wire bytes and checks the HMAC and CRC they carry. To
 * send, a caller builds a Message, adds attributes in the order wanted on the wire and calls
 * encode, which computes MESSAGE-INTEGRITY and FINGERPRINT itself. To receive, decode walks the
 * attributes once, keeps a copy of the input and records where those two attributes start. The
 * check methods work on that copy, not on the attribute list. Decoding verifies neither value, so
 * a caller that relies on them must run the checks.
 */
#include "rtc/stun/message.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "tq-base/bytes.hpp"
#include "tq-base/random.hpp"

namespace rtc::stun {
using tq::Unexpected;
namespace {

using tq::base::ByteReader;
using tq::base::ByteWriter;

// XORed into the CRC both when encode writes it and when check_fingerprint compares it, so the two
// sides must share this value.
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kIntegritySize = 20;

// Interleaves the class with the method: class bit 0 lands on bit 4 and class bit 1 on bit 8, and
// the method bits are shifted around them. Allocate (0x003) with kError (3) gives 0x003 | 0x010 |
// 0x100 = 0x113. decode holds the inverse masks, so the two must change together.
uint16_t encode_type(Method m, Class c) {
  auto method = static_cast<uint16_t>(m);
  auto cls = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                               ((method & 0x0F80) << 2) | ((cls & 1) << 4) | ((cls & 2) << 7));
}

Unexpected<Error> attr_error(std::string_view text) {
  return fail(ErrorKind::kProtocol, std::string(text));
}

std::array<uint8_t, 20> hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// The inner crc32 call with Z_NULL returns zlib's required starting value; the outer call runs
// over the data.
uint32_t crc32_of(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

// The length field holds the unpadded size, while zeros fill the value up to a multiple of 4. A
// 3-byte value is written with length 3 and one zero; a 4-byte value gets none, which is what the
// outer % 4 is for.
void write_attribute(ByteWriter& w, uint16_t type, std::span<const uint8_t> value) {
  w.u16(type);
  w.u16(static_cast<uint16_t>(value.size()));
  w.bytes(value);
  w.zeros((4 - value.size() % 4) % 4);
}

}  // namespace

TransactionId new_transaction_id() {
  TransactionId id;
  tq::base::random_bytes(id);
  return id;
}

std::string type_name(Method method, Class cls) {
  std::string name;
  switch (method) {
    case Method::kBinding:
      name = "Binding";
      break;
    case Method::kAllocate:
      name = "Allocate";
      break;
    case Method::kRefresh:
      name = "Refresh";
      break;
    case Method::kSend:
      name = "Send";
      break;
    case Method::kData:
      name = "Data";
      break;
    case Method::kCreatePermission:
      name = "CreatePermission";
      break;
    case Method::kChannelBind:
      name = "ChannelBind";
      break;
    case Method::kConnect:
      name = "Connect";
      break;
    case Method::kConnectionBind:
      name = "ConnectionBind";
      break;
    case Method::kConnectionAttempt:
      name = "ConnectionAttempt";
      break;
    // A decoded method can be any 12-bit number, so values outside the enum are printed in hex,
    // for example 0x00f.
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%03x", static_cast<unsigned>(method));
      name = buf;
    }
  }
  switch (cls) {
    case Class::kRequest:
      return name + " request";
    case Class::kIndication:
      return name + " indication";
    case Class::kSuccess:
      return name + " success response";
    case Class::kError:
      return name + " error response";
  }
  return name;
}

// A cheap test before decode: the size check comes first because the later reads reach into the
// header. It doesn't compare the length field with data.size(), so decode can still refuse what
// passes here.
bool looks_like_stun(std::span<const uint8_t> data) {
  if (data.size() < kHeaderSize || (data[0] & 0xC0) != 0) return false;
  if (tq::base::load_be32(data.data() + 4) != kMagicCookie) return false;
  return tq::base::load_be16(data.data() + 2) % 4 == 0;
}

Message::Message(Method method, Class cls, TransactionId id)
    : method_(method), class_(cls), id_(id) {}

uint16_t Message::message_type() const { return encode_type(method_, class_); }

Result<Message> Message::decode(std::span<const uint8_t> data) {
  ByteReader r(data);
  auto type = r.u16();
  auto length = r.u16();
  auto cookie = r.u32();
  if (!type || !length || !cookie) return fail(ErrorKind::kProtocol, "STUN message too short");
  if ((*type & 0xC000) != 0) return fail(ErrorKind::kProtocol, "not a STUN message");
  if (*cookie != kMagicCookie) return fail(ErrorKind::kProtocol, "bad STUN magic cookie");
  // The input must be exactly one message, with no trailing bytes. This also proves that at least
  // 20 bytes are present, so the 12-byte id read below can be dereferenced without a check.
  if (*length % 4 != 0 || kHeaderSize + *length != data.size())
    return fail(ErrorKind::kProtocol, "bad STUN message length");
  Message m;
  auto t = *type;
  // Undoes encode_type: for 0x0113 the method bits give 0x003 and the class bits give 1 | 2 = 3,
  // an Allocate error response.
  m.method_ = static_cast<Method>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
  m.class_ = static_cast<Class>(((t >> 4) & 1) | ((t >> 7) & 2));
  auto id = r.bytes(12);
  std::copy(id->begin(), id->end(), m.id_.begin());
  while (!r.empty()) {
    // Taken before the attribute header is read, so the stored offsets point at the type field.
    // The checks add 4 to reach the value.
    size_t offset = r.position();
    auto at = r.u16();
    auto alen = r.u16();
    if (!at || !alen) return fail(ErrorKind::kProtocol, "truncated STUN attribute");
    auto value = r.bytes(*alen);
    // Padding is skipped but its content isn't examined, so non-zero padding is accepted. It must
    // be present even after the last attribute.
    if (!value || !r.skip((4 - *alen % 4) % 4))
      return fail(ErrorKind::kProtocol, "truncated STUN attribute");
    // Tested before the current attribute is recorded, so FINGERPRINT itself passes and whatever
    // comes next fails, a second FINGERPRINT included.
    if (m.fingerprint_offset_) return fail(ErrorKind::kProtocol, "attribute after FINGERPRINT");
    // Only the first MESSAGE-INTEGRITY sets the offset. A later one falls through to the filter
    // below and is dropped. The size check here is what lets check_integrity read 20 bytes without
    // a bounds test.
    if (*at == attr::kMessageIntegrity && !m.integrity_offset_) {
      if (*alen != kIntegritySize) return attr_error(kErrAttributeSizeInvalid);
      m.integrity_offset_ = offset;
    } else if (*at == attr::kFingerprint) {
      if (*alen != 4) return attr_error(kErrAttributeSizeInvalid);
      m.fingerprint_offset_ = offset;
    }
    // RFC 8489 14.5: what follows MESSAGE-INTEGRITY is not covered by it and is ignored,
    // except MESSAGE-INTEGRITY-SHA256 and FINGERPRINT.
    if (m.integrity_offset_ && *m.integrity_offset_ != offset && *at != attr::kFingerprint &&
        *at != attr::kMessageIntegritySha256)
      continue;
    m.attributes_.push_back(Attribute{*at, {value->begin(), value->end()}});
  }
  // The checks need the bytes as received, because re-encoding would lose the original padding and
  // the dropped attributes.
  m.raw_.assign(data.begin(), data.end());
  return m;
}

// Returns the first match when a type occurs more than once. The pointer refers into attributes_,
// so a later add can invalidate it.
const Attribute* Message::find(uint16_t type) const {
  for (const auto& a : attributes_)
    if (a.type == type) return &a;
  return nullptr;
}

void Message::add(uint16_t type, std::span<const uint8_t> value) {
  attributes_.push_back(Attribute{type, {value.begin(), value.end()}});
}

void Message::add_string(uint16_t type, std::string_view text) {
  add(type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void Message::add_u32(uint16_t type, uint32_t value) {
  std::vector<uint8_t> v;
  ByteWriter(v).u32(value);
  add(type, v);
}

void Message::add_u64(uint16_t type, uint64_t value) {
  std::vector<uint8_t> v;
  ByteWriter(v).u64(value);
  add(type, v);
}

void Message::add_address(uint16_t type, const SocketAddress& address) {
  std::vector<uint8_t> v;
  ByteWriter w(v);
  w.u8(0);
  w.u8(address.is_v4() ? 1 : 2);
  w.u16(address.port());
  w.bytes(address.ip_bytes());
  add(type, v);
}

// The mask is the magic cookie followed by the transaction id. IPv4 uses just the cookie part,
// IPv6 all 16 bytes, so the id must be final before an IPv6 address is added. Port 32853 (0x8055)
// is stored as 0x8055 ^ 0x2112 = 0xA147.
void Message::add_xor_address(uint16_t type, const SocketAddress& address) {
  std::vector<uint8_t> v;
  ByteWriter w(v);
  w.u8(0);
  w.u8(address.is_v4() ? 1 : 2);
  w.u16(static_cast<uint16_t>(address.port() ^ (kMagicCookie >> 16)));
  auto ip = address.ip_bytes();
  uint8_t mask[16];
  tq::base::store_be32(mask, kMagicCookie);
  std::copy(id_.begin(), id_.end(), mask + 4);
  for (size_t i = 0; i < ip.size(); ++i) ip[i] ^= mask[i];
  w.bytes(ip);
  add(type, v);
}

// The code is split into hundreds and remainder: 438 is stored as the bytes 4 and 38, after two
// zero bytes.
void Message::add_error_code(uint16_t code, std::string_view reason) {
  std::vector<uint8_t> v;
  ByteWriter w(v);
  w.u16(0);
  w.u8(static_cast<uint8_t>(code / 100));
  w.u8(static_cast<uint8_t>(code % 100));
  w.bytes({reinterpret_cast<const uint8_t*>(reason.data()), reason.size()});
  add(attr::kErrorCode, v);
}

// An odd number of types leaves a value that isn't a multiple of 4. encode pads it outside the
// length field, so the padding isn't read back as a type.
void Message::add_unknown_attributes(std::span<const uint16_t> types) {
  std::vector<uint8_t> v;
  ByteWriter w(v);
  for (auto t : types) w.u16(t);
  add(attr::kUnknownAttributes, v);
}

Result<std::string> Message::get_string(uint16_t type) const {
  const auto* a = find(type);
  if (!a) return attr_error(kErrAttributeNotFound);
  return std::string(a->value.begin(), a->value.end());
}

Result<uint32_t> Message::get_u32(uint16_t type) const {
  const auto* a = find(type);
  if (!a) return attr_error(kErrAttributeNotFound);
  if (a->value.size() != 4) return attr_error(kErrAttributeSizeInvalid);
  return tq::base::load_be32(a->value.data());
}

Result<uint64_t> Message::get_u64(uint16_t type) const {
  const auto* a = find(type);
  if (!a) return attr_error(kErrAttributeNotFound);
  if (a->value.size() != 8) return attr_error(kErrAttributeSizeInvalid);
  // The size check above guarantees that this read has its 8 bytes.
  return *ByteReader(a->value).u64();
}

namespace {
// Shared by the plain and XOR readers; a null mask with port_mask 0 leaves the bytes unchanged.
// Family and total size must agree: 4 + 4 bytes for family 1, 4 + 16 for family 2. An unknown
// family is reported as a size error too.
Result<SocketAddress> read_address(const std::vector<uint8_t>& v, const uint8_t* mask,
                                   uint16_t port_mask) {
  if (v.size() < 4) return attr_error(kErrAttributeSizeInvalid);
  auto family = v[1];
  auto port = static_cast<uint16_t>(tq::base::load_be16(v.data() + 2) ^ port_mask);
  if (family == 1 && v.size() == 8) {
    std::array<uint8_t, 4> ip{};
    for (size_t i = 0; i < 4; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ (mask ? mask[i] : 0));
    return SocketAddress::v4(ip, port);
  }
  if (family == 2 && v.size() == 20) {
    std::array<uint8_t, 16> ip{};
    for (size_t i = 0; i < 16; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ (mask ? mask[i] : 0));
    return SocketAddress::v6(ip, port);
  }
  return attr_error(kErrAttributeSizeInvalid);
}
}  // namespace

Result<SocketAddress> Message::get_xor_address(uint16_t type) const {
  const auto* a = find(type);
  if (!a) return attr_error(kErrAttributeNotFound);
  uint8_t mask[16];
  tq::base::store_be32(mask, kMagicCookie);
  std::copy(id_.begin(), id_.end(), mask + 4);
  return read_address(a->value, mask, static_cast<uint16_t>(kMagicCookie >> 16));
}

Result<SocketAddress> Message::get_address(uint16_t type) const {
  const auto* a = find(type);
  if (!a) return attr_error(kErrAttributeNotFound);
  return read_address(a->value, nullptr, 0);
}

Result<ErrorCode> Message::get_error_code() const {
  const auto* a = find(attr::kErrorCode);
  if (!a) return attr_error(kErrAttributeNotFound);
  if (a->value.size() < 4) return attr_error(kErrAttributeSizeInvalid);
  ErrorCode e;
  // Only the low three bits of the hundreds byte count; 4 and 38 give 438 again.
  e.code = static_cast<uint16_t>((a->value[2] & 0x07) * 100 + a->value[3]);
  e.reason.assign(a->value.begin() + 4, a->value.end());
  return e;
}

Result<std::vector<uint16_t>> Message::get_unknown_attributes() const {
  const auto* a = find(attr::kUnknownAttributes);
  if (!a) return attr_error(kErrAttributeNotFound);
  if (a->value.size() % 2 != 0) return attr_error(kErrAttributeSizeInvalid);
  std::vector<uint16_t> out;
  for (size_t i = 0; i < a->value.size(); i += 2) out.push_back(tq::base::load_be16(&a->value[i]));
  return out;
}

// Reports types below 0x8000 that are missing from kKnown, so a new attribute constant in that
// range must be listed here too. A repeated unknown type is reported once per occurrence, and
// attributes that decode dropped don't appear.
std::vector<uint16_t> Message::unknown_required() const {
  static constexpr uint16_t kKnown[] = {attr::kMappedAddress,
                                        attr::kUsername,
                                        attr::kMessageIntegrity,
                                        attr::kErrorCode,
                                        attr::kUnknownAttributes,
                                        attr::kChannelNumber,
                                        attr::kLifetime,
                                        attr::kXorPeerAddress,
                                        attr::kData,
                                        attr::kRealm,
                                        attr::kNonce,
                                        attr::kXorRelayedAddress,
                                        attr::kRequestedAddressFamily,
                                        attr::kEvenPort,
                                        attr::kRequestedTransport,
                                        attr::kDontFragment,
                                        attr::kMessageIntegritySha256,
                                        attr::kPasswordAlgorithm,
                                        attr::kUserhash,
                                        attr::kXorMappedAddress,
                                        attr::kReservationToken,
                                        attr::kPriority,
                                        attr::kUseCandidate};
  std::vector<uint16_t> out;
  for (const auto& a : attributes_) {
    if (!attr::comprehension_required(a.type)) continue;
    if (std::find(std::begin(kKnown), std::end(kKnown), a.type) == std::end(kKnown))
      out.push_back(a.type);
  }
  return out;
}

std::vector<uint8_t> Message::encode(std::span<const uint8_t> integrity_key,
                                     bool fingerprint) const {
  std::vector<uint8_t> out;
  out.reserve(64);
  ByteWriter w(out);
  w.u16(message_type());
  // Placeholder for the length, patched at offset 2 as the message grows.
  w.u16(0);
  w.u32(kMagicCookie);
  w.bytes(id_);
  for (const auto& a : attributes_) {
    // A decoded message re-encoded gets fresh integrity and fingerprint.
    if (a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint) continue;
    write_attribute(w, a.type, a.value);
  }
  // The length must already count MESSAGE-INTEGRITY when the HMAC is taken, though the hashed
  // bytes stop before it. With one 3-byte attribute out holds 28 bytes, so the length is set to 28
  // - 20 + 24 = 32. An empty key means no MESSAGE-INTEGRITY.
  if (!integrity_key.empty()) {
    w.patch_u16(2, static_cast<uint16_t>(out.size() - kHeaderSize + 4 + kIntegritySize));
    auto mac = hmac_sha1(integrity_key, out);
    write_attribute(w, attr::kMessageIntegrity, mac);
  }
  // Has to follow the integrity step, since the CRC covers that attribute as well. The 8 added to
  // the length is FINGERPRINT's own header and value.
  if (fingerprint) {
    w.patch_u16(2, static_cast<uint16_t>(out.size() - kHeaderSize + 8));
    uint32_t crc = crc32_of(out) ^ kFingerprintXor;
    uint8_t v[4];
    tq::base::store_be32(v, crc);
    write_attribute(w, attr::kFingerprint, v);
  }
  // Sets the real length when neither trailer was added; otherwise it writes the same value again.
  w.patch_u16(2, static_cast<uint16_t>(out.size() - kHeaderSize));
  return out;
}

// Rebuilds what the sender hashed: the bytes before MESSAGE-INTEGRITY, with the length set as if
// the message ended right after it. Without that patch a following FINGERPRINT would make the HMAC
// differ. Returns false for messages that weren't decoded or lack the attribute.
bool Message::check_integrity(std::span<const uint8_t> key) const {
  if (!integrity_offset_ || raw_.empty()) return false;
  size_t off = *integrity_offset_;
  std::vector<uint8_t> covered(raw_.begin(), raw_.begin() + static_cast<ptrdiff_t>(off));
  tq::base::store_be16(covered.data() + 2,
                       static_cast<uint16_t>(off - kHeaderSize + 4 + kIntegritySize));
  auto mac = hmac_sha1(key, covered);
  // Compares in constant time, so timing doesn't reveal how many leading bytes matched.
  return CRYPTO_memcmp(mac.data(), raw_.data() + off + 4, kIntegritySize) == 0;
}

// Unlike check_integrity it needs no length patch: FINGERPRINT is last, so the received length
// already includes it.
bool Message::check_fingerprint() const {
  if (!fingerprint_offset_ || raw_.empty()) return false;
  size_t off = *fingerprint_offset_;
  if (off + 8 != raw_.size()) return false;
  uint32_t crc = crc32_of({raw_.data(), off}) ^ kFingerprintXor;
  return crc == tq::base::load_be32(raw_.data() + off + 4);
}

std::vector<uint8_t> short_term_key(std::string_view password) {
  return {password.begin(), password.end()};
}

// The key is the raw 16-byte digest, not its hex text. The server's realm is part of it, so a new
// realm needs a new key.
std::vector<uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                   std::string_view password) {
  std::string joined;
  joined.append(username).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> out(16);
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), out.data(), &len, EVP_md5(), nullptr);
  out.resize(len);
  return out;
}

}  // namespace rtc::stun
