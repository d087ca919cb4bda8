#pragma once
// STUN messages (RFC 8489): header, attributes in wire order, MESSAGE-INTEGRITY (HMAC-SHA1),
// FINGERPRINT (CRC-32). One codec serves ICE checks, the server-reflexive gatherer and the TURN
// client, so attributes stay open: any type can be added and read, and unknown ones are kept.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"

namespace rtc::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

// Methods of STUN (RFC 8489) and TURN (RFC 8656).
enum class Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
  kConnect = 0x00A,
  kConnectionBind = 0x00B,
  kConnectionAttempt = 0x00C,
};

// Attribute types of STUN, ICE (RFC 8445) and TURN (RFC 8656).
namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kEvenPort = 0x0018;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr uint16_t kUserhash = 0x001E;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kReservationToken = 0x0022;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr uint16_t kAlternateDomain = 0x8003;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kAlternateServer = 0x8023;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
// Types below 0x8000 must be understood by the receiver (RFC 8489 section 14).
constexpr bool comprehension_required(uint16_t type) { return type < 0x8000; }
}  // namespace attr

using TransactionId = std::array<uint8_t, 12>;

// A fresh id from the cryptographic random source.
TransactionId new_transaction_id();

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
  bool operator==(const Attribute&) const = default;
};

struct ErrorCode {
  uint16_t code = 0;  // 300..699
  std::string reason;
  // "438: Stale Nonce", as error texts quote it.
  std::string to_string() const { return std::to_string(code) + ": " + reason; }
  bool operator==(const ErrorCode&) const = default;
};

// "Binding request", "Allocate error response", ...
std::string type_name(Method method, Class cls);

// Looks like STUN: first two bits zero, magic cookie, length a multiple of 4 (RFC 7983 demux
// plus the cookie check).
bool looks_like_stun(std::span<const uint8_t> data);

class Message {
 public:
  Message() = default;
  Message(Method method, Class cls, TransactionId id);
  static Message request(Method method) { return {method, Class::kRequest, new_transaction_id()}; }

  // Strict decode: header, cookie, lengths, attribute padding. Integrity and fingerprint are
  // checked separately because they need the key and the raw bytes kept here.
  static Result<Message> decode(std::span<const uint8_t> data);

  Method method() const { return method_; }
  Class cls() const { return class_; }
  uint16_t message_type() const;
  const TransactionId& transaction_id() const { return id_; }
  void set_transaction_id(const TransactionId& id) { id_ = id; }
  std::string type_name() const { return stun::type_name(method_, class_); }

  const std::vector<Attribute>& attributes() const { return attributes_; }
  const Attribute* find(uint16_t type) const;
  bool has(uint16_t type) const { return find(type) != nullptr; }

  // Adding. MESSAGE-INTEGRITY and FINGERPRINT are added last by encode(); adding other
  // attributes after them is a programming error.
  void add(uint16_t type, std::span<const uint8_t> value);
  void add_string(uint16_t type, std::string_view text);
  void add_u32(uint16_t type, uint32_t value);
  void add_u64(uint16_t type, uint64_t value);
  void add_flag(uint16_t type) { add(type, {}); }
  void add_xor_address(uint16_t type, const SocketAddress& address);
  void add_address(uint16_t type, const SocketAddress& address);  // plain MAPPED-ADDRESS form
  void add_error_code(uint16_t code, std::string_view reason);
  void add_unknown_attributes(std::span<const uint16_t> types);

  // Reading: failures name the attribute problem ("attribute not found", "attribute size is
  // invalid") so callers can branch on them.
  Result<std::string> get_string(uint16_t type) const;
  Result<uint32_t> get_u32(uint16_t type) const;
  Result<uint64_t> get_u64(uint16_t type) const;
  Result<SocketAddress> get_xor_address(uint16_t type) const;
  Result<SocketAddress> get_address(uint16_t type) const;
  Result<ErrorCode> get_error_code() const;
  Result<std::vector<uint16_t>> get_unknown_attributes() const;

  // Comprehension-required attribute types this codec does not know (for a 420 answer).
  std::vector<uint16_t> unknown_required() const;

  // Wire form. With a key, MESSAGE-INTEGRITY is appended; with `fingerprint`, FINGERPRINT last.
  std::vector<uint8_t> encode(std::span<const uint8_t> integrity_key = {},
                              bool fingerprint = true) const;

  // For decoded messages: checks MESSAGE-INTEGRITY with the key over the bytes received.
  bool check_integrity(std::span<const uint8_t> key) const;
  // For decoded messages: FINGERPRINT present, last, and correct.
  bool check_fingerprint() const;
  bool has_integrity() const { return integrity_offset_.has_value(); }
  bool has_fingerprint() const { return fingerprint_offset_.has_value(); }

 private:
  Method method_ = Method::kBinding;
  Class class_ = Class::kRequest;
  TransactionId id_{};
  std::vector<Attribute> attributes_;
  // Kept from decode for the integrity and fingerprint checks.
  std::vector<uint8_t> raw_;
  std::optional<size_t> integrity_offset_;
  std::optional<size_t> fingerprint_offset_;
};

// Short-term credential key: the password itself (RFC 8489 section 9.1.1; SASLprep of ICE
// passwords is the identity since they are ice-chars).
std::vector<uint8_t> short_term_key(std::string_view password);
// Long-term credential key: MD5(username ":" realm ":" password) (RFC 8489 section 9.2.2).
std::vector<uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                   std::string_view password);

// Error texts of the attribute readers.
inline constexpr std::string_view kErrAttributeNotFound = "attribute not found";
inline constexpr std::string_view kErrAttributeSizeInvalid = "attribute size is invalid";

}  // namespace rtc::stun
