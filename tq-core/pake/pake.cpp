/*
 * Computes both sides of a password-authenticated key exchange and the transcript hash that keys
 * their confirmation MACs. The viewer blinds x G with w M; the host takes that blind off with its
 * own w, multiplies by y, and answers with its own blinded point and a MAC. The viewer mirrors
 * that step and gives out its own MAC only after the host's one matches. Both sides reach x y G
 * only when their w agree, so a wrong code shows up as a MAC mismatch. Nothing is stored here
 * between steps: the state records carry what the next step needs.
 */
#include "tq-core/pake/pake.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <vector>

#include "tq-base/random.hpp"
#include "tq-base/text.hpp"
#include "tq-core/pake/unicode_text.hpp"

namespace tq::core::pake {
namespace {

using ristretto::basepoint_mul;
using ristretto::point_add;
using ristretto::point_sub;
using ristretto::ristretto_compress;
using ristretto::scalar_mul;

// Position is the AuthKind value, and both lookups cast between the two. The texts are also hashed
// into w, so changing one breaks agreement with the other end.
constexpr std::string_view kKindTexts[] = {"pin", "unattended", "help", "account"};

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The length prefix fixes where each field ends: without it "ab","c" and "a","bc" would hash
// alike.
void append_field(std::vector<uint8_t>& out, std::span<const uint8_t> field) {
  const auto n = static_cast<uint32_t>(field.size());
  // Highest byte first: the 6-byte field "viewer" gets the prefix 00 00 00 06.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

// M blinds the viewer's point and N the host's; each side removes the other's blind, so both must
// derive them from the same labels. They are derived again at every call.
ExtendedPoint generator_m() { return derive_generator(kGeneratorLabelM); }
ExtendedPoint generator_n() { return derive_generator(kGeneratorLabelN); }

}  // namespace

// No range check: kind must be one of the four enumerators, or the index leaves the table.
std::string_view auth_kind_text(AuthKind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

std::optional<AuthKind> auth_kind_from_text(std::string_view text) {
  // The bound must grow with kKindTexts, or a new kind would never be recognised.
  for (size_t i = 0; i < 4; ++i)
    if (kKindTexts[i] == text) return static_cast<AuthKind>(i);
  return std::nullopt;
}

AuthKind viewer_auth_kind(std::string_view current_kind) {
  return auth_kind_from_text(current_kind).value_or(AuthKind::kPin);
}

Scalar pake_password_scalar(AuthKind kind, std::string_view secret) {
  const std::string_view trimmed = base::trim_white_space(secret);
  // Both ends must normalise alike or their w differ: " Ab1 " is hashed as "ab1" for a PIN but as
  // "Ab1" for the other kinds.
  std::string s = kind == AuthKind::kPin ? unicode_lower(trimmed) : std::string(trimmed);
  std::vector<uint8_t> input;
  // 16 covers the longest kind text ("unattended", 10 bytes) and the zero byte. With enough room
  // up front the vector never reallocates, so no copy of the secret is left in freed memory beyond
  // the reach of the wipe below.
  input.reserve(kPasswordLabel.size() + 16 + s.size());
  const std::string_view kind_text = auth_kind_text(kind);
  input.insert(input.end(), kPasswordLabel.begin(), kPasswordLabel.end());
  input.insert(input.end(), kind_text.begin(), kind_text.end());
  // No kind text contains a zero byte, so this marks clearly where the kind ends and the secret
  // begins.
  input.push_back(0);
  input.insert(input.end(), s.begin(), s.end());
  std::array<uint8_t, 64> h;
  SHA512(input.data(), input.size(), h.data());
  const Scalar w = ristretto::scalar_from_wide_bytes(h);
  // A plain memset before the buffers die could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(s.data(), s.size());
  OPENSSL_cleanse(h.data(), h.size());
  return w;
}

ExtendedPoint derive_generator(std::string_view label) {
  std::array<uint8_t, 64> h;
  SHA512(reinterpret_cast<const uint8_t*>(label.data()), label.size(), h.data());
  return ristretto::ristretto_from_uniform_bytes(h);
}

Scalar random_scalar() {
  std::array<uint8_t, 64> wide;
  // Reducing 512 bits modulo the roughly 252-bit L leaves a negligible bias, which 32 bytes would
  // not.
  base::random_bytes(wide);
  const Scalar s = ristretto::scalar_from_wide_bytes(wide);
  OPENSSL_cleanse(wide.data(), wide.size());
  return s;
}

// "123 456-789" becomes "123456789"; an ID without digits gives an empty string.
std::string device_id_digits(std::string_view device_id) {
  std::string out;
  for (char c : device_id)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

PakeViewerState pake_viewer_start(AuthKind kind, std::string_view secret,
                                  std::string_view host_device_id) {
  return pake_viewer_start_with(kind, secret, host_device_id, random_scalar());
}

PakeViewerState pake_viewer_start_with(AuthKind kind, std::string_view secret,
                                       std::string_view host_device_id, const Scalar& x) {
  PakeViewerState st;
  st.x = x;
  st.w = pake_password_scalar(kind, secret);
  // Kept in encoded form because the transcript hashes these exact bytes, the same ones the host
  // receives.
  st.x_point = ristretto_compress(point_add(basepoint_mul(x), scalar_mul(generator_m(), st.w)));
  st.host_id = device_id_digits(host_device_id);
  return st;
}

std::optional<PakeHostReply> pake_host_respond(AuthKind kind,
                                               std::optional<std::string_view> stored_secret,
                                               std::span<const uint8_t> x_bytes,
                                               std::string_view host_device_id,
                                               std::string_view host_fingerprint,
                                               std::string_view viewer_fingerprint) {
  return pake_host_respond_with(kind, stored_secret, x_bytes, host_device_id, host_fingerprint,
                                viewer_fingerprint, random_scalar());
}

std::optional<PakeHostReply> pake_host_respond_with(
    AuthKind kind, std::optional<std::string_view> stored_secret, std::span<const uint8_t> x_bytes,
    std::string_view host_device_id, std::string_view host_fingerprint,
    std::string_view viewer_fingerprint, const Scalar& y) {
  // A blank secret must stop here, since its w would be a value anyone can compute.
  if (!stored_secret || base::trim_white_space(*stored_secret).empty()) return std::nullopt;
  // Success also proves that x_bytes holds 32 bytes, which first<32>() below relies on.
  const Result<ExtendedPoint> x_point = pake_decode_point(x_bytes);
  if (!x_point) return std::nullopt;
  const Scalar w = pake_password_scalar(kind, *stored_secret);
  PakeHostReply reply;
  reply.y_point = ristretto_compress(point_add(basepoint_mul(y), scalar_mul(generator_n(), w)));
  // With equal w, (x G + w M - w M) y = x y G. With a different w a multiple of M remains, and k
  // differs from the viewer's.
  const Bytes32 k =
      ristretto_compress(scalar_mul(point_sub(*x_point, scalar_mul(generator_m(), w)), y));
  // The viewer hashes the digits of the ID it typed; the host's own ID may be held as shown.
  reply.state.transcript_hash =
      pake_transcript(device_id_digits(host_device_id), x_bytes.first<32>(), reply.y_point, k, w,
                      host_fingerprint, viewer_fingerprint);
  reply.state.kind = kind;
  // Each direction has its own label, so the host's MAC sent back does not pass as the viewer's.
  reply.mac = hmac_sha256(reply.state.transcript_hash, kHostConfirmLabel);
  return reply;
}

Result<Bytes32> pake_viewer_finish(const PakeViewerState& state, std::span<const uint8_t> y_bytes,
                                   std::span<const uint8_t> mac, std::string_view host_fingerprint,
                                   std::string_view viewer_fingerprint) {
  Result<ExtendedPoint> y_point = pake_decode_point(y_bytes);
  if (!y_point) return Unexpected(std::move(y_point).error());
  // Mirror of the host's step: (y G + w N - w N) x = x y G.
  const Bytes32 k = ristretto_compress(
      scalar_mul(point_sub(*y_point, scalar_mul(generator_n(), state.w)), state.x));
  const Bytes32 th = pake_transcript(state.host_id, state.x_point, y_bytes.first<32>(), k, state.w,
                                     host_fingerprint, viewer_fingerprint);
  // This check must come before the viewer's MAC is returned: a host that has not proved the code
  // would otherwise receive a value to test guesses against.
  if (!macs_equal(hmac_sha256(th, kHostConfirmLabel), mac)) return fail(std::string(kWrongCode));
  return hmac_sha256(th, kViewerConfirmLabel);
}

bool pake_host_check(const PakeHostState& state, std::span<const uint8_t> mac) {
  return macs_equal(hmac_sha256(state.transcript_hash, kViewerConfirmLabel), mac);
}

Bytes32 pake_transcript(std::string_view host_id, std::span<const uint8_t, 32> x_point,
                        std::span<const uint8_t, 32> y_point, std::span<const uint8_t, 32> k_point,
                        std::span<const uint8_t, 32> w, std::string_view host_fingerprint,
                        std::string_view viewer_fingerprint) {
  std::vector<uint8_t> t;
  // Eight 4-byte prefixes, "viewer" (6), "host:" (5) and four 32-byte fields make 171 bytes; a
  // 9-digit ID and two 64-character fingerprints bring it to 308. The exact size avoids a
  // reallocation that would leave k and w in freed memory.
  t.reserve(8 * 4 + 6 + 5 + host_id.size() + 4 * 32 + host_fingerprint.size() +
            viewer_fingerprint.size());
  // The order of the fields is part of the protocol: swapping any two changes the hash and makes
  // every confirmation fail.
  append_field(t, as_bytes(kViewerIdentity));
  std::string host_identity(kHostIdentityPrefix);
  host_identity += host_id;
  append_field(t, as_bytes(host_identity));
  append_field(t, x_point);
  append_field(t, y_point);
  append_field(t, k_point);
  append_field(t, w);
  append_field(t, as_bytes(host_fingerprint));
  append_field(t, as_bytes(viewer_fingerprint));
  Bytes32 th;
  SHA256(t.data(), t.size(), th.data());
  OPENSSL_cleanse(t.data(), t.size());
  return th;
}

Result<ExtendedPoint> pake_decode_point(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32) return fail(std::string(kBadPointLength));
  std::optional<ExtendedPoint> p = ristretto::ristretto_decompress(bytes.first<32>());
  if (!p) return fail(std::string(kBadPoint));
  return *p;
}

}  // namespace tq::core::pake
