#pragma once
// DTLS 1.2 over OpenSSL, sans-IO: datagrams and time go in, datagrams, received application
// data and state changes come out, with the verbs of every core in rtc. OpenSSL talks to a BIO of
// ours that keeps datagram boundaries in both directions.
//
// Retransmission runs on the caller's clock. OpenSSL's DTLS timer reads the real clock, so
// we keep our own deadline and drive OpenSSL from it: the BIO hears OpenSSL start and stop
// its timer (BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT) and records each flight it sends meanwhile, and
// DTLS_set_timer_cb gives OpenSSL the same periods we use. When our deadline passes we call
// DTLSv1_handle_timeout; on the real clock OpenSSL's timer has run out as well and it
// retransmits with fresh record numbers. When it has not (a caller on another clock, such as
// a test's manual one), we send the recorded flight again as it was: to the peer a repeated
// flight is the same as a late one (RFC 6347 4.2.4). A flight repeated byte for byte is
// dropped by the peer's replay check where it already has the records, so the side that sent
// the last flight (the server's CCS and Finished) sends it again when a handshake record
// arrives after its handshake completed.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"
#include "rtc/dtls/certificate.hpp"

namespace rtc::dtls {

enum class DtlsRole : uint8_t { kClient, kServer };
enum class DtlsState : uint8_t { kNew, kConnecting, kConnected, kClosed, kFailed };

// The DTLS-SRTP protection profiles (RFC 5764, RFC 7714) with their IANA numbers.
enum class SrtpProfile : uint16_t { kAes128CmSha1_80 = 0x0001, kAeadAes128Gcm = 0x0007 };

// Keys for SRTP exported from the handshake (RFC 5764 4.2), already split by direction:
// `local_*` protect what this side sends.
struct SrtpKeyingMaterial {
  SrtpProfile profile = SrtpProfile::kAes128CmSha1_80;
  std::vector<uint8_t> local_key, local_salt, remote_key, remote_salt;
};

struct DtlsConfig {
  Certificate certificate;
  DtlsRole role = DtlsRole::kClient;
  // From the remote description's a=fingerprint lines; the handshake fails unless the peer's
  // certificate matches one of them.
  std::vector<Fingerprint> remote_fingerprints;
  // In order of preference; empty offers no DTLS-SRTP.
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::kAeadAes128Gcm,
                                            SrtpProfile::kAes128CmSha1_80};
  size_t mtu = 1200;  // largest datagram sent
  Duration initial_retransmit = std::chrono::seconds(1);
  Duration max_retransmit = std::chrono::seconds(16);
  int max_retransmits = 8;  // then the handshake fails
};

struct DtlsStateChange {
  DtlsState state;
};
// Application data of one received record (one SCTP packet).
struct DtlsRecord {
  std::vector<uint8_t> data;
};
using DtlsEvent = std::variant<DtlsStateChange, DtlsRecord>;

class DtlsTransport {
 public:
  static Result<DtlsTransport> create(DtlsConfig config);
  DtlsTransport(DtlsTransport&&) noexcept;
  DtlsTransport& operator=(DtlsTransport&&) noexcept;
  ~DtlsTransport();

  DtlsRole role() const;
  const Certificate& local_certificate() const;
  // Replaces the expected fingerprints (before the peer's certificate arrives).
  void set_remote_fingerprints(std::vector<Fingerprint> fingerprints);

  // Begins the handshake; the client sends its first flight.
  void start(Instant now);
  // One datagram from the peer (RFC 7983 demultiplexing is the caller's).
  void handle_receive(Instant now, std::span<const uint8_t> datagram);
  // Application data (one SCTP packet) as one record; only while connected.
  Result<void> send(std::span<const uint8_t> data);
  // Sends close_notify; the state becomes closed.
  void close();

  std::optional<std::vector<uint8_t>> poll_transmit();
  // State changes and received records in the order they happened.
  std::optional<DtlsEvent> poll_event();
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);

  DtlsState state() const;
  // Why the transport failed, for logs; empty otherwise.
  const std::string& failure() const;
  // DER of the peer's certificate once the handshake has verified it.
  std::vector<std::vector<uint8_t>> remote_certificates() const;
  std::optional<SrtpKeyingMaterial> srtp_keying_material() const;

  struct Impl;

 private:
  explicit DtlsTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A datagram long enough for a DTLS record header whose first byte is in the DTLS range
// (RFC 7983, see rtc/common/demux.hpp).
bool looks_like_dtls(std::span<const uint8_t> datagram);

}  // namespace rtc::dtls
