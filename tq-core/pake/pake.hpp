#pragma once
// The key exchange that proves a viewer's code: SPAKE2 group computations over Ristretto255
// with a transcript that binds both DTLS fingerprints, and key confirmation by HMAC-SHA-256.
// The host, the native tunnel client and the web viewer compute the same values in the same
// order; tq-core/tests/pake_vectors.json holds a golden run for every end to check against.
//
// Two levels: the pure computations (pake_*), and the two sides' state records
// (PakeHostExchange, PakeViewerExchange) that take and give the four messages' fields as
// Base64 texts. Nothing here logs or keeps a secret beyond the call that needs it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tq-base/result.hpp"
#include "tq-core/pake/ristretto.hpp"

namespace tq::core::pake {

using Bytes32 = std::array<uint8_t, 32>;
using ristretto::ExtendedPoint;
using ristretto::Scalar;

// The credential kinds, in index order; only the text travels.
enum class AuthKind : uint8_t { kPin = 0, kUnattended = 1, kHelp = 2, kAccount = 3 };

std::string_view auth_kind_text(AuthKind kind);
// Exactly one of the four wire texts, else nullopt.
std::optional<AuthKind> auth_kind_from_text(std::string_view text);
// The viewer's choice from its current kind text: a text outside the table runs as "pin".
AuthKind viewer_auth_kind(std::string_view current_kind);

// Protocol constants: the same bytes at every end; only hashed, never sent.
inline constexpr std::string_view kProtocolLabel = "quorvane-pake-v1";
inline constexpr std::string_view kPasswordLabel = "quorvane-pake-v1/pw";
inline constexpr std::string_view kGeneratorLabelM = "quorvane-pake-v1/M";
inline constexpr std::string_view kGeneratorLabelN = "quorvane-pake-v1/N";
inline constexpr std::string_view kHostConfirmLabel = "host-confirm";
inline constexpr std::string_view kViewerConfirmLabel = "viewer-confirm";
inline constexpr std::string_view kViewerIdentity = "viewer";
inline constexpr std::string_view kHostIdentityPrefix = "host:";

// Texts of the failures, as the viewer shows them.
inline constexpr std::string_view kWrongCode = "Wrong PIN or password";
inline constexpr std::string_view kUnexpectedReply = "Unexpected reply";
inline constexpr std::string_view kBadReply = "Bad reply";
inline constexpr std::string_view kBadPointLength = "bad point length";
inline constexpr std::string_view kBadPoint = "bad point";
inline constexpr std::string_view kHostNotProved = "The other side did not prove it knows the code";
inline constexpr std::string_view kHostEndedSession = "Host ended the session";

// ---- Computations ----

// w: SHA-512(password label || kind text || 0x00 || S) reduced modulo L, where S is the
// secret trimmed of white space and, for "pin", lower-cased.
Scalar pake_password_scalar(AuthKind kind, std::string_view secret);
// The element derived from SHA-512(label) (RFC 9496 element derivation).
ExtendedPoint derive_generator(std::string_view label);
// 64 random bytes reduced modulo L.
Scalar random_scalar();

// The viewer between AuthStart and AuthReply.
struct PakeViewerState {
  Scalar x;
  Scalar w;
  Bytes32 x_point;      // encoding of X = x G + w M
  std::string host_id;  // the host's device ID digits
};

// The host between AuthReply and AuthConfirm.
struct PakeHostState {
  Bytes32 transcript_hash;
  AuthKind kind;
};

struct PakeHostReply {
  PakeHostState state;
  Bytes32 y_point;  // encoding of Y = y G + w N
  Bytes32 mac;      // HMAC(TH, host confirmation label)
};

// X = x G + w M with a fresh x. host_device_id may hold separators; only digits are kept.
PakeViewerState pake_viewer_start(AuthKind kind, std::string_view secret,
                                  std::string_view host_device_id);
PakeViewerState pake_viewer_start_with(AuthKind kind, std::string_view secret,
                                       std::string_view host_device_id, const Scalar& x);

// The host's step for the decoded x bytes (host_device_id may hold separators; only digits are
// kept, as at the viewer); nullopt without detail when the stored secret is
// missing or blank, or x is not a valid element.
std::optional<PakeHostReply> pake_host_respond(AuthKind kind,
                                               std::optional<std::string_view> stored_secret,
                                               std::span<const uint8_t> x_bytes,
                                               std::string_view host_device_id,
                                               std::string_view host_fingerprint,
                                               std::string_view viewer_fingerprint);
std::optional<PakeHostReply> pake_host_respond_with(
    AuthKind kind, std::optional<std::string_view> stored_secret, std::span<const uint8_t> x_bytes,
    std::string_view host_device_id, std::string_view host_fingerprint,
    std::string_view viewer_fingerprint, const Scalar& y);

// The viewer MAC, or "bad point length", "bad point" or "Wrong PIN or password".
Result<Bytes32> pake_viewer_finish(const PakeViewerState& state, std::span<const uint8_t> y_bytes,
                                   std::span<const uint8_t> mac, std::string_view host_fingerprint,
                                   std::string_view viewer_fingerprint);

// True when mac is the viewer MAC of the state's transcript hash.
bool pake_host_check(const PakeHostState& state, std::span<const uint8_t> mac);

// TH = SHA-256 of the eight length-prefixed fields (4-byte big-endian lengths).
Bytes32 pake_transcript(std::string_view host_id, std::span<const uint8_t, 32> x_point,
                        std::span<const uint8_t, 32> y_point, std::span<const uint8_t, 32> k_point,
                        std::span<const uint8_t, 32> w, std::string_view host_fingerprint,
                        std::string_view viewer_fingerprint);

// "bad point length" unless exactly 32 bytes; "bad point" unless a valid encoding.
Result<ExtendedPoint> pake_decode_point(std::span<const uint8_t> bytes);

Bytes32 hmac_sha256(std::span<const uint8_t, 32> key, std::span<const uint8_t> message);
inline Bytes32 hmac_sha256(std::span<const uint8_t, 32> key, std::string_view message) {
  return hmac_sha256(key,
                     std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

// False at once for a length other than 32; otherwise all 32 byte pairs are compared and
// combined before the one answer.
bool macs_equal(const Bytes32& expected, std::span<const uint8_t> given);

// The device ID with every character that is not a decimal digit removed.
std::string device_id_digits(std::string_view device_id);

// ---- The two sides, in terms of the messages' fields ----

// The secrets the host holds, read once per AuthStart. The first-aid secret is given only
// while its arming has not expired; absent or blank secrets make their kind fail.
struct HostSecrets {
  std::string pin;
  std::optional<std::string> unattended_password;
  std::optional<std::string> help_secret;
  std::optional<std::string> account_secret;
};

// The host's half for one session. One AuthStart is answered per session: a second one is
// a failed attempt, because every AuthReply carries a MAC that could be tested offline
// against guessed codes. Every failure ends the exchange: the caller answers AuthResult
// {ok: false, reason: kWrongCode}, records the failed attempt and ends the control task.
class PakeHostExchange {
 public:
  // admitted_kind: the kind the viewer's connection request was admitted with.
  explicit PakeHostExchange(std::string admitted_kind);
  // With the host's secret scalars drawn from `draw_y` (tests that replay a fixed run).
  PakeHostExchange(std::string admitted_kind, std::function<Scalar()> draw_y);

  struct Reply {
    std::string y;    // Base64 of Y
    std::string mac;  // Base64 of the host MAC
  };
  // AuthStart {kind, x}; nullopt when the exchange failed (no detail, nothing to log).
  std::optional<Reply> on_auth_start(std::string_view kind, std::string_view x,
                                     const HostSecrets& secrets, std::string_view host_device_id,
                                     std::string_view host_fingerprint,
                                     std::string_view viewer_fingerprint);
  // AuthConfirm {mac}: the proved kind, or nullopt when the exchange failed (no pending
  // exchange, mac not Base64, wrong MAC; the caller logs these at warn level).
  std::optional<AuthKind> on_auth_confirm(std::string_view mac);

  bool waiting_for_confirm() const { return pending_.has_value(); }

 private:
  std::string admitted_kind_;
  std::function<Scalar()> draw_y_;
  std::optional<PakeHostState> pending_;
  bool start_seen_ = false;
};

// The viewer's half for one attempt (the tunnel client and the native viewer).
class PakeViewerExchange {
 public:
  struct Start {
    std::string kind;  // the kind's wire text
    std::string x;     // Base64 of X
  };
  // Begins the exchange; the secret for "account" is the account secret (empty when absent).
  Start start(std::string_view current_kind, std::string_view secret,
              std::string_view target_device_id);
  // AuthReply {y, mac}: the AuthConfirm mac in Base64, or the text to stop with.
  Result<std::string> on_auth_reply(std::string_view y, std::string_view mac,
                                    std::string_view host_fingerprint,
                                    std::string_view viewer_fingerprint);
  // AuthResult {ok, reason}: success only after the host proved itself and said ok.
  Result<void> on_auth_result(bool ok, std::optional<std::string_view> reason) const;

  bool host_verified() const { return verified_; }
  bool started() const { return started_; }

 private:
  std::optional<PakeViewerState> pending_;
  bool started_ = false;
  bool verified_ = false;
};

}  // namespace tq::core::pake
