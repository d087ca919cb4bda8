#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714) through libsrtp2, keyed from the DTLS-SRTP exporter
// (RFC 5764 section 4.2). One Context protects or unprotects one direction; libsrtp keeps
// the replay window of the inbound one.
//
// An outbound context never protects one packet index (SSRC, rollover counter, sequence
// number) twice: under AES-GCM a second protection with other header bytes, such as a
// retransmission restamped on its way out, would repeat the nonce and give away the
// authentication key. A number sent again within the replay window goes out as the bytes
// protected the first time.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "rtc/common/error.hpp"

namespace rtc::srtp {

// DTLS-SRTP protection profile ids (RFC 5764 4.1.2, RFC 7714 14.2).
enum class ProtectionProfile : uint16_t {
  kAes128CmHmacSha1_80 = 0x0001,
  kAeadAes128Gcm = 0x0007,
};

Result<ProtectionProfile> profile_from_id(uint16_t id);
size_t key_length(ProtectionProfile p);   // master key bytes
size_t salt_length(ProtectionProfile p);  // master salt bytes
// What the DTLS layer must export ("EXTRACTOR-dtls_srtp"): 2 x (key + salt).
size_t keying_material_length(ProtectionProfile p);
// Whether this libsrtp was built with AES-GCM (it needs its OpenSSL back end).
bool profile_supported(ProtectionProfile p);

struct MasterKey {
  std::vector<uint8_t> key;
  std::vector<uint8_t> salt;
};

// RFC 5764 4.2 layout: client key, server key, client salt, server salt.
struct KeyingMaterial {
  MasterKey client;
  MasterKey server;
};
Result<KeyingMaterial> split_keying_material(ProtectionProfile p, std::span<const uint8_t> bytes);

enum class Direction { kOutbound, kInbound };

// Owned by one connection and used by one caller at a time (the connection lock); libsrtp's
// process-wide set-up is made once, on first use.
class Context {
 public:
  // Replay window, in packets (libsrtp allows 64 to 32767). Outbound, it is also how far
  // back a number can be sent again (from the history of protected packets).
  static constexpr unsigned long kReplayWindow = 1024;

  // What an inbound context refused.
  struct Counters {
    uint64_t authentication_failures = 0;
    uint64_t replay_failures = 0;  // replayed, or older than the window
    uint64_t other_failures = 0;   // e.g. too short to hold a header
  };

  static Result<std::unique_ptr<Context>> create(ProtectionProfile profile, const MasterKey& key,
                                                 Direction direction);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Result<std::vector<uint8_t>> protect_rtp(std::span<const uint8_t> packet);
  Result<std::vector<uint8_t>> unprotect_rtp(std::span<const uint8_t> packet);
  Result<std::vector<uint8_t>> protect_rtcp(std::span<const uint8_t> packet);
  Result<std::vector<uint8_t>> unprotect_rtcp(std::span<const uint8_t> packet);

  // In place: `packet` holds the plain packet and grows by the tag (protect) or shrinks
  // (unprotect). Saves a copy on the sending path.
  Result<void> protect_rtp_in_place(std::vector<uint8_t>& packet);
  Result<void> protect_rtcp_in_place(std::vector<uint8_t>& packet);

  ProtectionProfile profile() const { return profile_; }
  Direction direction() const { return direction_; }
  const Counters& counters() const { return counters_; }

 private:
  // The protected bytes of the last kReplayWindow packets of one outbound SSRC, by
  // sequence number: one ring of fixed slots written in order as numbers advance (cheap to
  // fill on every packet), and a spill vector for the rare packet above the slot size.
  struct Sent {
    static constexpr size_t kSlotBytes = 1536;
    uint32_t ssrc = 0;
    std::unique_ptr<uint8_t[]> ring;  // kReplayWindow slots of kSlotBytes
    std::vector<int32_t> seq;         // by slot: sequence number, or -1
    std::vector<uint16_t> length;     // by slot: bytes in the ring, 0 if spilled
    std::vector<std::vector<uint8_t>> spill;
  };

  Context(ProtectionProfile p, Direction d, void* session)
      : profile_(p), direction_(d), session_(session) {}
  Result<void> protect_rtp_into(std::vector<uint8_t>& packet);
  Sent& sent_of(uint32_t ssrc);
  void count_failure(int libsrtp_status);

  ProtectionProfile profile_;
  Direction direction_;
  void* session_;  // srtp_t
  Counters counters_;
  std::vector<Sent> sent_;
};

// Both directions of one DTLS-SRTP association: local keys are the client's when this side
// was the DTLS client.
struct Session {
  std::unique_ptr<Context> local;   // protects what we send
  std::unique_ptr<Context> remote;  // unprotects what we receive

  static Result<Session> create(ProtectionProfile profile, std::span<const uint8_t> material,
                                bool is_dtls_client);
  // From keys the DTLS layer has already split by direction (its profile numbers are the
  // IANA ones, as profile_from_id takes them).
  static Result<Session> create(ProtectionProfile profile, const MasterKey& local,
                                const MasterKey& remote);
};

}  // namespace rtc::srtp
