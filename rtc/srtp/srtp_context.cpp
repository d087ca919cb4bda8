/*
 * Drives libsrtp so that a context protects or unprotects RTP and RTCP in one direction. Exported
 * keying material is cut into client and server keys, and the DTLS role decides which pair
 * protects and which unprotects. Packet calls end in one helper that lets libsrtp change a buffer
 * in place; the span versions copy into a new buffer first. Protected RTP is also remembered per
 * SSRC, so that a number libsrtp refuses as a repeat is answered from that history. Inbound
 * failures are counted by libsrtp status.
 */
#include "rtc/srtp/srtp_context.hpp"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>
#include <string>

namespace rtc::srtp {
namespace {

// libsrtp's global state (its crypto kernel) is made once per process and never torn down.
srtp_err_status_t ensure_init() {
  // Concurrent first callers wait for a single srtp_init. Its result is kept, so a failed set-up
  // is reported again on later calls, not retried.
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  return status;
}

// Replay and authentication failures concern the packet, so they become kProtocol; other statuses
// become kCrypto. The number stays in the text because the statuses without their own wording all
// read "error".
tq::Unexpected<Error> srtp_error(const char* op, srtp_err_status_t status) {
  ErrorKind kind = (status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old ||
                    status == srtp_err_status_auth_fail)
                       ? ErrorKind::kProtocol
                       : ErrorKind::kCrypto;
  const char* what = status == srtp_err_status_replay_fail  ? "replayed packet"
                     : status == srtp_err_status_replay_old ? "packet too old for the replay window"
                     : status == srtp_err_status_auth_fail  ? "authentication failed"
                                                            : "error";
  return fail(kind, std::string(op) + " failed: " + what + " (" +
                        std::to_string(static_cast<int>(status)) + ")");
}

// Every profile but GCM takes the AES-CM branch, so a new profile needs its own case here and in
// salt_length.
void set_policy(ProtectionProfile p, srtp_policy_t& policy) {
  if (p == ProtectionProfile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
}

using Op = srtp_err_status_t (*)(srtp_t, void*, int*);

// Runs one libsrtp call on buf in place; `grows` says that the call appends a trailer. On failure
// the size goes back to what it was, but the bytes are not restored.
Result<void> apply(void* session, Op op, const char* name, std::vector<uint8_t>& buf, bool grows,
                   srtp_err_status_t* status_out = nullptr) {
  size_t len = buf.size();
  // libsrtp counts in int, so the length plus trailer must fit one. This return leaves status_out
  // unwritten: the unprotect callers still hold srtp_err_status_ok and count the packet under
  // other_failures.
  if (len > static_cast<size_t>(INT32_MAX) - SRTP_MAX_TRAILER_LEN)
    return fail(ErrorKind::kInvalidParameter, std::string(name) + " failed: packet too large");
  // libsrtp writes the tag past the plain bytes, so the room must exist before the call. n goes in
  // as the plain length and comes out as the new one: 112 bytes with a 10-byte tag give 122, and
  // the last resize drops the spare room.
  if (grows) buf.resize(len + SRTP_MAX_TRAILER_LEN);
  int n = static_cast<int>(len);
  auto status = op(static_cast<srtp_t>(session), buf.data(), &n);
  if (status_out != nullptr) *status_out = status;
  if (status != srtp_err_status_ok) {
    buf.resize(len);
    return srtp_error(name, status);
  }
  buf.resize(static_cast<size_t>(n));
  return {};
}

Result<std::vector<uint8_t>> copy_apply(void* session, Op op, const char* name,
                                        std::span<const uint8_t> in, bool grows,
                                        srtp_err_status_t* status_out = nullptr) {
  std::vector<uint8_t> buf;
  // Reserving the trailer now keeps the resize in apply from reallocating and copying the packet
  // again.
  buf.reserve(in.size() + SRTP_MAX_TRAILER_LEN);
  buf.assign(in.begin(), in.end());
  auto r = apply(session, op, name, buf, grows, status_out);
  if (!r) return tq::Unexpected(std::move(r).error());
  return buf;
}

}  // namespace

Result<ProtectionProfile> profile_from_id(uint16_t id) {
  switch (id) {
    case 0x0001:
      return ProtectionProfile::kAes128CmHmacSha1_80;
    case 0x0007:
      return ProtectionProfile::kAeadAes128Gcm;
    default:
      return fail(ErrorKind::kCrypto, "unsupported SRTP protection profile " + std::to_string(id));
  }
}

size_t key_length(ProtectionProfile) { return 16; }
size_t salt_length(ProtectionProfile p) { return p == ProtectionProfile::kAeadAes128Gcm ? 12 : 14; }
// 2 x (16 + 14) = 60 bytes for AES-CM, 2 x (16 + 12) = 56 for GCM.
size_t keying_material_length(ProtectionProfile p) { return 2 * (key_length(p) + salt_length(p)); }

bool profile_supported(ProtectionProfile p) {
  if (ensure_init() != srtp_err_status_ok) return false;
  if (p == ProtectionProfile::kAes128CmHmacSha1_80) return true;
  // Probing by building a context tells whether the GCM cipher is in the kernel.
  std::vector<uint8_t> key(key_length(p), 1), salt(salt_length(p), 2);
  // The filler key and salt only need the right lengths. Any failure to create the context reads
  // as unsupported.
  return Context::create(p, {key, salt}, Direction::kOutbound).has_value();
}

Result<KeyingMaterial> split_keying_material(ProtectionProfile p, std::span<const uint8_t> b) {
  size_t k = key_length(p), s = salt_length(p);
  if (b.size() != 2 * (k + s))
    return fail(ErrorKind::kCrypto, "SRTP keying material has " + std::to_string(b.size()) +
                                        " bytes, expected " + std::to_string(2 * (k + s)));
  auto part = [&](size_t at, size_t n) {
    return std::vector<uint8_t>(b.begin() + static_cast<long>(at),
                                b.begin() + static_cast<long>(at + n));
  };
  // With k = 16 and s = 14 the parts start at 0 and 32 for the client, 16 and 46 for the server.
  return KeyingMaterial{{part(0, k), part(2 * k, s)}, {part(k, k), part(2 * k + s, s)}};
}

Result<std::unique_ptr<Context>> Context::create(ProtectionProfile profile, const MasterKey& key,
                                                 Direction direction) {
  if (auto st = ensure_init(); st != srtp_err_status_ok) return srtp_error("srtp_init", st);
  // The policy carries a bare pointer without a length, so a short key would make libsrtp read
  // past the buffer.
  if (key.key.size() != key_length(profile) || key.salt.size() != salt_length(profile))
    return fail(ErrorKind::kCrypto, "SRTP master key or salt has the wrong length");
  // libsrtp expects the salt directly after the key in one block.
  std::vector<uint8_t> master(key.key);
  master.insert(master.end(), key.salt.begin(), key.salt.end());
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  set_policy(profile, policy);
  // A wildcard SSRC lets one session serve whatever streams appear, without registering each
  // first.
  policy.ssrc.type = direction == Direction::kOutbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = master.data();
  policy.window_size = kReplayWindow;
  // libsrtp refuses to protect an index twice; protect_rtp answers a repeat from the history.
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  srtp_t session = nullptr;
  auto st = srtp_create(&session, &policy);
  std::memset(master.data(), 0, master.size());
  if (st != srtp_err_status_ok) return srtp_error("srtp_create", st);
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Context>(new Context(profile, direction, session));
}

Context::~Context() { srtp_dealloc(static_cast<srtp_t>(session_)); }

// Finds the history of an SSRC or adds an empty one. The reference holds only until another SSRC
// is added, since sent_ may then move its elements.
Context::Sent& Context::sent_of(uint32_t ssrc) {
  for (auto& s : sent_)
    if (s.ssrc == ssrc) return s;
  Sent s;
  s.ssrc = ssrc;
  // 1024 slots of 1536 bytes take 1.5 MiB for each SSRC. The bytes start uninitialized; a slot is
  // read only once its seq matches, and -1 matches no 16-bit number.
  s.ring.reset(new uint8_t[kReplayWindow * Sent::kSlotBytes]);
  s.seq.assign(kReplayWindow, -1);
  s.length.assign(kReplayWindow, 0);
  s.spill.resize(kReplayWindow);
  sent_.push_back(std::move(s));
  return sent_.back();
}

Result<void> Context::protect_rtp_into(std::vector<uint8_t>& p) {
  srtp_err_status_t status = srtp_err_status_ok;
  auto r = apply(session_, srtp_protect, "srtp_protect", p, true, &status);
  // libsrtp read the sequence number and SSRC, so a packet it took has a full header.
  if (r) {
    const uint32_t ssrc =
        uint32_t{p[8]} << 24 | uint32_t{p[9]} << 16 | uint32_t{p[10]} << 8 | p[11];
    const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    auto& sent = sent_of(ssrc);
    // Number 1034 replaces number 10 in slot 10. As 65536 is a multiple of 1024, the wrap from
    // 65535 to 0 simply goes from slot 1023 to slot 0.
    const size_t i = seq % kReplayWindow;
    sent.seq[i] = seq;
    if (p.size() <= Sent::kSlotBytes) {
      std::memcpy(&sent.ring[i * Sent::kSlotBytes], p.data(), p.size());
      sent.length[i] = static_cast<uint16_t>(p.size());
    } else {
      sent.spill[i].assign(p.begin(), p.end());
      // A protected packet is never empty, so length 0 can stand for "look in spill".
      sent.length[i] = 0;
    }
    return r;
  }
  // Only an exact repeat is looked up; a number older than the window keeps its error. Failure
  // proves nothing about the header, hence the size check before bytes 8 to 11 are read.
  if (status == srtp_err_status_replay_fail && p.size() >= 12) {
    // The same index again: the same bytes again, whatever changed in the packet since.
    const uint32_t ssrc =
        uint32_t{p[8]} << 24 | uint32_t{p[9]} << 16 | uint32_t{p[10]} << 8 | p[11];
    const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    const auto& sent = sent_of(ssrc);
    const size_t i = seq % kReplayWindow;
    // The slot may belong to another number with the same remainder, so the stored number has to
    // match.
    if (sent.seq[i] == seq) {
      if (sent.length[i] == 0) {
        p = sent.spill[i];
      } else {
        const uint8_t* at = &sent.ring[i * Sent::kSlotBytes];
        p.assign(at, at + sent.length[i]);
      }
      return {};
    }
  }
  return r;
}

void Context::count_failure(int status) {
  if (status == srtp_err_status_auth_fail) {
    ++counters_.authentication_failures;
  } else if (status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old) {
    ++counters_.replay_failures;
  } else {
    ++counters_.other_failures;
  }
}

// Goes through protect_rtp_into, not copy_apply, so that this version shares the history with the
// in-place one.
Result<std::vector<uint8_t>> Context::protect_rtp(std::span<const uint8_t> p) {
  std::vector<uint8_t> buf;
  buf.reserve(p.size() + SRTP_MAX_TRAILER_LEN);
  buf.assign(p.begin(), p.end());
  auto r = protect_rtp_into(buf);
  if (!r) return tq::Unexpected(std::move(r).error());
  return buf;
}
Result<std::vector<uint8_t>> Context::unprotect_rtp(std::span<const uint8_t> p) {
  srtp_err_status_t status = srtp_err_status_ok;
  auto r = copy_apply(session_, srtp_unprotect, "srtp_unprotect", p, false, &status);
  if (!r) count_failure(status);
  return r;
}
Result<std::vector<uint8_t>> Context::protect_rtcp(std::span<const uint8_t> p) {
  // No history is needed here: libsrtp gives each outgoing SRTCP packet a fresh index of its own,
  // even when the plain bytes repeat.
  return copy_apply(session_, srtp_protect_rtcp, "srtp_protect_rtcp", p, true);
}
Result<std::vector<uint8_t>> Context::unprotect_rtcp(std::span<const uint8_t> p) {
  srtp_err_status_t status = srtp_err_status_ok;
  auto r = copy_apply(session_, srtp_unprotect_rtcp, "srtp_unprotect_rtcp", p, false, &status);
  if (!r) count_failure(status);
  return r;
}
Result<void> Context::protect_rtp_in_place(std::vector<uint8_t>& p) { return protect_rtp_into(p); }
Result<void> Context::protect_rtcp_in_place(std::vector<uint8_t>& p) {
  return apply(session_, srtp_protect_rtcp, "srtp_protect_rtcp", p, true);
}

Result<Session> Session::create(ProtectionProfile profile, std::span<const uint8_t> material,
                                bool is_dtls_client) {
  auto keys = split_keying_material(profile, material);
  if (!keys) return tq::Unexpected(std::move(keys).error());
  return create(profile, is_dtls_client ? keys->client : keys->server,
                is_dtls_client ? keys->server : keys->client);
}

// Swapped keys are not noticed here; they show up later as authentication failures on received
// packets.
Result<Session> Session::create(ProtectionProfile profile, const MasterKey& mine,
                                const MasterKey& theirs) {
  auto local = Context::create(profile, mine, Direction::kOutbound);
  if (!local) return tq::Unexpected(std::move(local).error());
  auto remote = Context::create(profile, theirs, Direction::kInbound);
  if (!remote) return tq::Unexpected(std::move(remote).error());
  return Session{std::move(*local), std::move(*remote)};
}

}  // namespace rtc::srtp
