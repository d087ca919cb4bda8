#pragma once
// The sans-IO TURN client (RFC 8656 over the STUN codec of rtc/stun): one per pair of local
// address and TURN server. It owns no socket, timer or thread: callers hand it received bytes
// and the current instant, then drain its transmit and event queues after every call.
//
// Every request is a transaction retransmitted over UDP (RFC 8489 section 6.2.1) or timed out
// once over a reliable stream. Success answers to signed requests count only when their
// MESSAGE-INTEGRITY verifies under the key the request was signed with (RFC 8489 section
// 9.2.5); anything else is discarded as if it never arrived.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rtc/common/net.hpp"
#include "rtc/stun/message.hpp"
#include "tq-base/result.hpp"

namespace turn {

using Instant = rtc::Instant;
using Duration = rtc::Duration;
using rtc::SocketAddress;
using TransactionId = rtc::stun::TransactionId;

enum class ErrorKind : uint8_t {
  ErrNilTurnSocket,
  ErrConnClosed,
  ErrAttributeNotFound,
  ErrAttributeSizeInvalid,
  ErrTryAgain,
  ErrUnexpectedResponse,
  ErrNoPermission,
  ErrUnexpectedStunrequestMessage,
  ErrNonStunmessage,
  ErrChannelBindNotFound,
  ErrAddressParseFailed,
  ErrStreamNotExisted,
  Io,
  Utf8,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  const std::string& display() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = tq::Result<T, Error>;

// An error of `kind` with its standard text.
Error make_error(ErrorKind kind);
inline tq::Unexpected<Error> fail(ErrorKind kind) {
  return tq::Unexpected<Error>(make_error(kind));
}
inline tq::Unexpected<Error> fail_other(std::string text) {
  return tq::Unexpected<Error>(Error{ErrorKind::Other, std::move(text)});
}

struct TurnClientConfig {
  std::string stun_server;  // a numeric socket address text, or empty
  std::string turn_server;  // the same
  std::string username;
  std::string password;
  std::string realm;
  std::optional<Duration> refresh_interval;
  SocketAddress local_addr;
  uint64_t rto_ms = 0;  // 0: 200 ms
  rtc::Protocol protocol = rtc::Protocol::kUdp;
};

struct TurnTransmit {
  Instant queued_at{};
  std::vector<uint8_t> payload;
  SocketAddress local_addr;
  SocketAddress destination;
  rtc::Protocol protocol = rtc::Protocol::kUdp;
};

struct TransactionKind {
  enum class Type : uint8_t {
    AnonymousAllocate,
    AuthenticatedAllocate,
    CreatePermission,
    Refresh,
    ChannelBind
  };
  TransactionKind() = default;
  explicit TransactionKind(Type t, std::string nonce_ = {}, SocketAddress relayed_ = {},
                           std::optional<SocketAddress> peer_ = {})
      : type(t), nonce(std::move(nonce_)), relayed(relayed_), peer(peer_) {}

  Type type = Type::AnonymousAllocate;
  std::string nonce;                  // AuthenticatedAllocate
  SocketAddress relayed;              // CreatePermission, Refresh, ChannelBind
  std::optional<SocketAddress> peer;  // CreatePermission (none for a refresh), ChannelBind
};

struct TurnTransaction {
  TransactionKind kind;
  std::vector<uint8_t> raw;
  SocketAddress destination;
  SocketAddress local_addr;
  Instant deadline{};
  uint64_t interval_ms = 0;
  TransactionId wire_id{};
  TransactionId report_id{};
  uint16_t retransmissions = 0;
  rtc::Protocol protocol = rtc::Protocol::kUdp;
  bool reliable = false;
  uint8_t stale_nonce_resends = 0;
  // The key the request was signed with; a success answer must verify under it.
  std::vector<uint8_t> integrity_key;
};

namespace event {
struct TransactionTimeout {
  TransactionId id;
};
struct BindingResponse {
  TransactionId id;
  SocketAddress mapped;
};
struct BindingError {
  TransactionId id;
  Error error;
};
struct AllocateResponse {
  TransactionId id;
  SocketAddress relayed;
};
struct AllocateError {
  TransactionId id;
  Error error;
};
struct CreatePermissionResponse {
  TransactionId id;
  SocketAddress peer;
};
struct CreatePermissionError {
  TransactionId id;
  Error error;
};
struct DataIndicationOrChannelData {
  std::optional<uint16_t> channel;
  SocketAddress peer;
  std::vector<uint8_t> data;
};
}  // namespace event

using TurnEvent =
    std::variant<event::TransactionTimeout, event::BindingResponse, event::BindingError,
                 event::AllocateResponse, event::AllocateError, event::CreatePermissionResponse,
                 event::CreatePermissionError, event::DataIndicationOrChannelData>;

// "AllocateResponse { id: 0a1b..., relayed: 1.2.3.4:5 }", for trace lines.
std::string to_string(const TurnEvent& e);
std::string hex_id(const TransactionId& id);

enum class PermissionState : uint8_t { Pending = 0, Granted = 1 };

struct RelayAllocation {
  SocketAddress relayed_address;
  std::vector<uint8_t> integrity_key;
  std::string nonce;
  Duration lifetime{};
  std::optional<Duration> refresh_interval;
  Instant refresh_at{};
  Instant permissions_refresh_at{};
  std::map<SocketAddress, PermissionState> permissions;
};

enum class BindingState : uint8_t { Idle, Requested, Ready, Refreshing };

struct ChannelBinding {
  uint16_t number = 0;
  SocketAddress peer;
  BindingState state = BindingState::Idle;
  Instant bound_at{};
};

inline constexpr uint16_t kFirstChannel = 0x4000;
inline constexpr uint16_t kLastChannel = 0x7FFF;

struct TurnClient {
  std::optional<SocketAddress> stun_server_addr;
  std::optional<SocketAddress> turn_server_addr;
  SocketAddress local_addr;
  std::string username;
  std::string password;
  std::string realm;
  uint64_t rto_ms = 200;
  rtc::Protocol protocol = rtc::Protocol::kUdp;
  std::optional<Duration> refresh_interval;
  bool reliable = false;
  std::map<TransactionId, TurnTransaction> transactions;
  std::deque<TurnTransmit> transmits;
  std::deque<TurnEvent> events;
  std::map<SocketAddress, RelayAllocation> allocations;
  uint16_t next_channel = kFirstChannel;
  std::map<uint16_t, std::string> channels_by_number;
  std::map<std::string, ChannelBinding> bindings_by_peer;
};

// Creation: the server texts are numeric socket addresses (callers resolve names first).
Result<TurnClient> turn_client_new(const TurnClientConfig& config);

// Input.
Result<void> turn_handle_inbound(TurnClient& c, std::span<const uint8_t> packet,
                                 const SocketAddress& from, Instant now);
void turn_handle_timeout(TurnClient& c, Instant now);

// Output.
std::optional<Instant> turn_poll_timeout(const TurnClient& c);
std::optional<TurnTransmit> turn_pop_transmit(TurnClient& c);
std::optional<TurnEvent> turn_pop_event(TurnClient& c);

// Transactions.
TransactionId turn_start_transaction(TurnClient& c, Instant now, const rtc::stun::Message& request,
                                     std::vector<uint8_t> raw, const SocketAddress& destination,
                                     TransactionKind kind, std::vector<uint8_t> integrity_key);

// Allocate and Refresh.
Result<TransactionId> turn_start_allocate(TurnClient& c, Instant now);
Result<TransactionId> turn_refresh_allocation(TurnClient& c, const SocketAddress& relayed,
                                              Instant now, Duration lifetime);
Result<void> turn_set_credentials(TurnClient& c, const std::string& username,
                                  const std::string& password);

// Permissions, channel bindings and sending.
Result<std::optional<TransactionId>> relay_ensure_permission(TurnClient& c,
                                                             const SocketAddress& relayed,
                                                             Instant now,
                                                             const SocketAddress& peer);
Result<TransactionId> relay_create_permissions(TurnClient& c, const SocketAddress& relayed,
                                               Instant now, const std::vector<SocketAddress>& peers,
                                               std::optional<SocketAddress> kind_peer);
Result<void> relay_write_to(TurnClient& c, const SocketAddress& relayed, Instant now,
                            std::span<const uint8_t> data, const SocketAddress& peer);
Result<void> relay_send_channel_bind(TurnClient& c, const SocketAddress& relayed, Instant now,
                                     const SocketAddress& peer, uint16_t number,
                                     const std::string& nonce,
                                     const std::vector<uint8_t>& integrity_key);
Result<void> relay_send_channel_data(TurnClient& c, Instant now, std::span<const uint8_t> data,
                                     uint16_t number);

// The refresh interval of an allocation with `lifetime`: half of it, capped by `cap`, at
// least 1 s.
Duration refresh_interval_for(Duration lifetime, std::optional<Duration> cap);

// Packet classes shared with the relay manager's demultiplexing.
bool is_stun(std::span<const uint8_t> packet);
bool is_channel_data(std::span<const uint8_t> packet);

}  // namespace turn
