#pragma once
// Shared between the client's modules; not part of its interface.

#include <spdlog/spdlog.h>

#include <memory>

#include "turn-client/client.hpp"

namespace turn::detail {

spdlog::logger& client_log();
spdlog::logger& relay_log();
spdlog::logger& transaction_log();

void queue_transmit(TurnClient& c, Instant now, std::vector<uint8_t> payload,
                    const SocketAddress& destination);

// "{type} (error {code}: {reason})", or "{type}" without ERROR-CODE.
Error error_response(const rtc::stun::Message& m);
// Maps the codec's attribute-reader failures to their kinds.
Error attribute_error(const rtc::Error& e);
bool is_error_code(const rtc::stun::Message& m, uint16_t code);

// Method handlers, called with the answer and the id the caller knows. `m` keeps its own
// transaction id, so XOR addresses decode as sent.
Result<void> turn_allocate(TurnClient& c, const rtc::stun::Message& m, const TransactionId& id,
                           const TransactionKind& kind, Instant now);
Result<void> turn_handle_refresh_response(TurnClient& c, const rtc::stun::Message& m,
                                          const TransactionKind& kind, Instant now);
Result<void> turn_handle_permission_response(TurnClient& c, const rtc::stun::Message& m,
                                             const TransactionId& id, const TransactionKind& kind);
Result<void> turn_handle_channel_bind_response(TurnClient& c, const rtc::stun::Message& m,
                                               const TransactionKind& kind, Instant now);
void adopt_stale_nonce(RelayAllocation& a, const rtc::stun::Message& m);

// The allocation half of turn_handle_timeout (refreshes and permission refreshes).
void handle_allocation_timers(TurnClient& c, Instant now);

}  // namespace turn::detail
