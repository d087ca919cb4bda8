/*
 * Runs a DTLS 1.2 handshake and record layer on OpenSSL without sockets or threads of its own.
 * handle_receive() queues a datagram and pump() lets OpenSSL consume it through a custom BIO. What
 * OpenSSL writes lands in outgoing, while decrypted records and state changes land in events; the
 * caller drains both by polling. The caller also supplies the time, so handshake retransmission
 * has a second timer here, which follows OpenSSL's own through callbacks. The state goes from new
 * through connecting to connected, and closed and failed are final.
 */
#include "rtc/dtls/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "tq-base/log.hpp"

namespace rtc::dtls {
namespace {

// One record carries at most 16384 bytes of plaintext, so a read into a buffer of this size never
// splits a record.
constexpr size_t kMaxRecord = 16384 + 2048;

// Reports the oldest entry of OpenSSL's error queue, then empties the queue so that leftovers are
// not blamed on a later call. With an empty queue the result is just the given text.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

const char* profile_name(SrtpProfile p) {
  return p == SrtpProfile::kAeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}

BIO_METHOD* datagram_bio_method();

}  // namespace

struct DtlsTransport::Impl {
  explicit Impl(DtlsConfig c) : config(std::move(c)) {}
  DtlsConfig config;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  Instant now{};
  DtlsState state = DtlsState::kNew;
  std::string failure;

  // Each entry is one whole datagram, and bio_read hands out one per call, since DTLS depends on
  // datagram boundaries.
  std::deque<std::vector<uint8_t>> incoming;  // read by OpenSSL through the BIO
  std::deque<std::vector<uint8_t>> outgoing;
  std::deque<DtlsEvent> events;  // state changes and received records, in order

  // The flight being retransmitted on our clock (see the header).
  bool timer_running = false;
  std::vector<std::vector<uint8_t>> flight;
  std::optional<Instant> deadline;
  Duration interval{};
  int retransmits = 0;

  // What this side sent in the step that completed its handshake (the server's CCS and
  // Finished), sent again when the peer repeats its own last flight.
  std::vector<std::vector<uint8_t>> final_flight;
  std::optional<Instant> last_final_replay;

  std::vector<std::vector<uint8_t>> remote_certs;
  std::optional<SrtpKeyingMaterial> srtp;
  std::vector<uint8_t> read_buffer = std::vector<uint8_t>(kMaxRecord);

  ~Impl() {
    // SSL_free also releases the BIO, which SSL_set_bio handed over. The null checks cover a
    // create() that failed part way.
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void set_state(DtlsState s) {
    if (state == s) return;
    state = s;
    events.push_back(DtlsStateChange{s});
  }

  void fail_with(std::string why) {
    if (state == DtlsState::kFailed || state == DtlsState::kClosed) return;
    // The first reason wins: verify_fingerprint may already have stored a precise one, which
    // OpenSSL's general text must not replace.
    if (failure.empty()) failure = std::move(why);
    tq::base::logger("rtc::dtls")->debug("DTLS failed: {}", failure);
    deadline.reset();
    set_state(DtlsState::kFailed);
  }

  // Called by the BIO when OpenSSL starts or stops its retransmission timer.
  void on_openssl_timer(bool running) {
    if (state != DtlsState::kConnecting) return;
    if (!running) {
      timer_running = false;
      flight.clear();
      deadline.reset();
      return;
    }
    if (timer_running) return;  // another message of the same flight
    timer_running = true;
    flight.clear();
    retransmits = 0;
    interval = config.initial_retransmit;
    deadline = now + interval;
  }

  // OpenSSL asks for the period of its timer: at the start of a flight (previous 0), and
  // whenever it retransmits (on its own real clock, in DTLSv1_handle_timeout or on a read).
  unsigned int on_openssl_timer_period(unsigned int previous_us) {
    if (previous_us != 0 && state == DtlsState::kConnecting) {
      // OpenSSL sends the flight again with fresh record numbers: that copy is the one to
      // repeat from now on, and our clock restarts with a doubled period.
      flight.clear();
      ++retransmits;
      interval = std::min(interval * 2, config.max_retransmit);
      deadline = now + interval;
    }
    // For a new flight OpenSSL asks for the period before it announces the running timer, so
    // interval may still hold the grown value of the previous flight.
    const Duration period = previous_us == 0 ? config.initial_retransmit : interval;
    return static_cast<unsigned int>(
        std::chrono::duration_cast<std::chrono::microseconds>(period).count());
  }

  void on_write(const uint8_t* data, size_t len) {
    std::vector<uint8_t> d(data, data + len);
    if (timer_running && state == DtlsState::kConnecting) flight.push_back(d);
    outgoing.push_back(std::move(d));
  }

  void on_connected() {
    timer_running = false;
    flight.clear();
    deadline.reset();
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      remote_certs.push_back(certificate_der(peer));
      X509_free(peer);
    }
    // Without a negotiated profile srtp stays empty and the transport still connects, which is
    // enough for data channels.
    if (SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl)) {
      const bool gcm = p->id == static_cast<unsigned long>(SrtpProfile::kAeadAes128Gcm);
      const size_t key_len = 16;
      const size_t salt_len = gcm ? 12 : 14;
      // The exported block holds client key, server key, client salt and server salt, in that
      // order. With GCM it has 2 * (16 + 12) = 56 bytes, otherwise 2 * (16 + 14) = 60.
      std::vector<uint8_t> m(2 * (key_len + salt_len));
      static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
      if (SSL_export_keying_material(ssl, m.data(), m.size(), kLabel, sizeof kLabel - 1, nullptr, 0,
                                     0) != 1) {
        fail_with(openssl_error("DTLS-SRTP key export failed"));
        return;
      }
      auto part = [&](size_t off, size_t len) {
        return std::vector<uint8_t>(m.begin() + static_cast<long>(off),
                                    m.begin() + static_cast<long>(off + len));
      };
      auto client_key = part(0, key_len);
      auto server_key = part(key_len, key_len);
      auto client_salt = part(2 * key_len, salt_len);
      auto server_salt = part(2 * key_len + salt_len, salt_len);
      SrtpKeyingMaterial k;
      k.profile = gcm ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmSha1_80;
      // Both ends export the same block, so the role decides which parts are local: the client's
      // local key is the server's remote key.
      const bool client = config.role == DtlsRole::kClient;
      k.local_key = client ? client_key : server_key;
      k.local_salt = client ? client_salt : server_salt;
      k.remote_key = client ? server_key : client_key;
      k.remote_salt = client ? server_salt : client_salt;
      srtp = std::move(k);
    }
    set_state(DtlsState::kConnected);
  }

  // Runs OpenSSL on whatever input is waiting.
  void pump() {
    if (state == DtlsState::kConnecting) {
      ERR_clear_error();
      const size_t before = outgoing.size();
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        // Copies only what this call queued. If two datagrams were still waiting in outgoing and
        // the call added a third, before is 2 and just the third is kept.
        final_flight.assign(outgoing.begin() + static_cast<long>(before), outgoing.end());
        on_connected();
      } else {
        int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          fail_with(failure.empty() ? openssl_error("DTLS handshake failed") : failure);
        }
        ERR_clear_error();
      }
    }
    // A completed handshake falls through to the read loop, because application data may already
    // be waiting. The connected event was queued by then, so the caller sees it ahead of the first
    // record.
    if (state != DtlsState::kConnected) {
      incoming.clear();
      return;
    }
    auto& buf = read_buffer;
    for (;;) {
      ERR_clear_error();
      int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (r > 0) {
        events.push_back(DtlsRecord{std::vector<uint8_t>(buf.begin(), buf.begin() + r)});
        continue;
      }
      int err = SSL_get_error(ssl, r);
      // The incoming queue has run dry, the normal end of this loop.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      if (err == SSL_ERROR_ZERO_RETURN) {
        // close_notify from the peer.
        set_state(DtlsState::kClosed);
      } else {
        // A record that fails authentication is dropped by OpenSSL without an error; what
        // lands here is a fatal alert or a broken state.
        fail_with(openssl_error("DTLS read failed"));
      }
      break;
    }
    ERR_clear_error();
  }
};

namespace {

DtlsTransport::Impl* impl_of(BIO* b) { return static_cast<DtlsTransport::Impl*>(BIO_get_data(b)); }

int bio_write(BIO* b, const char* data, int len) {
  if (len < 0) return -1;
  // One write by OpenSSL becomes one outgoing datagram. The queue takes it whole, so OpenSSL never
  // has to wait for room.
  impl_of(b)->on_write(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  return len;
}

int bio_read(BIO* b, char* out, int len) {
  auto* impl = impl_of(b);
  BIO_clear_retry_flags(b);
  if (impl->incoming.empty()) {
    // The retry flag makes SSL_get_error report WANT_READ. Without it an empty queue would count
    // as a failed connection.
    BIO_set_retry_read(b);
    return -1;
  }
  auto& d = impl->incoming.front();
  // A datagram larger than the buffer is cut, as a datagram socket would.
  const size_t n = std::min(d.size(), static_cast<size_t>(len));
  std::memcpy(out, d.data(), n);
  impl->incoming.pop_front();
  return static_cast<int>(n);
}

long bio_ctrl(BIO* b, int cmd, long /*num*/, void* ptr) {
  auto* impl = impl_of(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return static_cast<long>(impl->config.mtu);
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT: {
      const auto* tv = static_cast<const timeval*>(ptr);
      // OpenSSL passes the time at which its timer runs out, or zero to stop it. Only running or
      // stopped is used, because that time is on the real clock and not on the caller's.
      impl->on_openssl_timer(tv != nullptr && (tv->tv_sec != 0 || tv->tv_usec != 0));
      return 1;
    }
    case BIO_CTRL_PENDING:
      return impl->incoming.empty() ? 0 : static_cast<long>(impl->incoming.front().size());
    case BIO_CTRL_WPENDING:
      return 0;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses to read from or write to a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* datagram_bio_method() {
  // Built once and shared by all transports for the life of the process. What belongs to one
  // transport hangs on its BIO through BIO_set_data.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc datagram");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

unsigned int openssl_timer_cb(SSL* ssl, unsigned int previous_us) {
  return impl_of(SSL_get_rbio(ssl))->on_openssl_timer_period(previous_us);
}

// Replaces chain verification: a WebRTC peer's certificate is self-signed, and what binds it
// is the fingerprint from the remote description (RFC 8122 5).
int verify_fingerprint(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<DtlsTransport::Impl*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (cert == nullptr) {
    impl->failure = "the peer sent no certificate";
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  if (impl->config.remote_fingerprints.empty()) {
    impl->failure = "no remote fingerprint to check the peer certificate against";
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  // One match is enough. A fingerprint with an unsupported hash is passed over, so it does no harm
  // beside a matching sha-256 entry, but a list with nothing else in it is refused.
  for (const auto& expected : impl->config.remote_fingerprints) {
    auto actual = fingerprint_of(cert, expected.algorithm);
    if (actual && actual->value == expected.value) return 1;
  }
  impl->failure = "the peer certificate does not match the remote fingerprint";
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

Result<DtlsTransport> DtlsTransport::create(DtlsConfig config) {
  auto impl = std::make_unique<Impl>(std::move(config));
  Impl& s = *impl;
  ERR_clear_error();
  s.ctx = SSL_CTX_new(DTLS_method());
  if (s.ctx == nullptr) return fail(ErrorKind::kCrypto, openssl_error("SSL_CTX_new failed"));
  SSL_CTX_set_min_proto_version(s.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(s.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_options(s.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE);
  // bio_read discards what does not fit the caller's buffer, so OpenSSL has to ask for a whole
  // datagram and not just for a record header.
  SSL_CTX_set_read_ahead(s.ctx, 1);
  if (SSL_CTX_set_cipher_list(s.ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA") != 1 ||
      SSL_CTX_set1_groups_list(s.ctx, "X25519:P-256:P-384") != 1) {
    return fail(ErrorKind::kCrypto, openssl_error("DTLS cipher set-up failed"));
  }
  if (SSL_CTX_use_certificate(s.ctx, s.config.certificate.x509()) != 1 ||
      SSL_CTX_use_PrivateKey(s.ctx, s.config.certificate.key()) != 1) {
    return fail(ErrorKind::kCrypto, openssl_error("DTLS certificate set-up failed"));
  }
  // These flags make a server request a certificate too and refuse a client that sends none, so
  // each side checks the other.
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // OpenSSL keeps this raw pointer, as does the BIO below. It survives a move of the
  // DtlsTransport, because the unique_ptr moves and the Impl stays where it is.
  SSL_CTX_set_cert_verify_callback(s.ctx, verify_fingerprint, impl.get());
  if (!s.config.srtp_profiles.empty()) {
    std::string profiles;
    for (auto p : s.config.srtp_profiles) {
      if (!profiles.empty()) profiles += ':';
      profiles += profile_name(p);
    }
    // Returns 0 on success, unlike most of OpenSSL.
    if (SSL_CTX_set_tlsext_use_srtp(s.ctx, profiles.c_str()) != 0) {
      return fail(ErrorKind::kCrypto, openssl_error("DTLS-SRTP set-up failed"));
    }
  }
  s.ssl = SSL_new(s.ctx);
  if (s.ssl == nullptr) return fail(ErrorKind::kCrypto, openssl_error("SSL_new failed"));
  BIO* bio = BIO_new(datagram_bio_method());
  if (bio == nullptr) return fail(ErrorKind::kCrypto, openssl_error("BIO_new failed"));
  BIO_set_data(bio, impl.get());
  // The SSL takes over the one reference although the BIO serves both directions, so it must not
  // be freed here.
  SSL_set_bio(s.ssl, bio, bio);
  SSL_set_mtu(s.ssl, static_cast<long>(s.config.mtu));
  DTLS_set_timer_cb(s.ssl, openssl_timer_cb);
  if (s.config.role == DtlsRole::kClient) {
    SSL_set_connect_state(s.ssl);
  } else {
    SSL_set_accept_state(s.ssl);
  }
  return DtlsTransport(std::move(impl));
}

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsTransport::DtlsTransport(DtlsTransport&&) noexcept = default;
DtlsTransport& DtlsTransport::operator=(DtlsTransport&&) noexcept = default;
DtlsTransport::~DtlsTransport() = default;

DtlsRole DtlsTransport::role() const { return impl_->config.role; }
const Certificate& DtlsTransport::local_certificate() const { return impl_->config.certificate; }

// The list is read when the peer's certificate is checked. It can be set after create(), but has
// to be there by that point of the handshake; a later change does not re-examine an accepted peer.
void DtlsTransport::set_remote_fingerprints(std::vector<Fingerprint> fingerprints) {
  impl_->config.remote_fingerprints = std::move(fingerprints);
}

void DtlsTransport::start(Instant now) {
  auto& s = *impl_;
  // Also covers a server that an early datagram has already set to connecting.
  if (s.state != DtlsState::kNew) return;
  s.now = now;
  s.set_state(DtlsState::kConnecting);
  // A client queues its first flight here; a server finds no input yet and waits.
  s.pump();
}

void DtlsTransport::handle_receive(Instant now, std::span<const uint8_t> datagram) {
  auto& s = *impl_;
  s.now = now;
  if (s.state == DtlsState::kNew) {
    // A client's first flight may beat our own start (the server side only answers).
    if (s.config.role != DtlsRole::kServer) return;
    s.set_state(DtlsState::kConnecting);
  }
  if (s.state != DtlsState::kConnecting && s.state != DtlsState::kConnected) return;
  // A handshake record after our handshake completed means the peer did not get our last
  // flight and repeats its own. OpenSSL answers that only when the repeat carries new record
  // numbers; a peer that repeats its flight byte for byte (as we do) is answered here.
  const bool repeated_flight = s.state == DtlsState::kConnected && !datagram.empty() &&
                               datagram[0] == 22 && !s.final_flight.empty();
  const size_t before = s.outgoing.size();
  s.incoming.emplace_back(datagram.begin(), datagram.end());
  s.pump();
  // Replays only if OpenSSL queued no answer of its own. The 250 ms limit is there because each
  // datagram of the peer's repeated flight gets here: three arriving together cause one replay,
  // not three.
  if (repeated_flight && s.outgoing.size() == before && s.state == DtlsState::kConnected &&
      (!s.last_final_replay || now - *s.last_final_replay >= std::chrono::milliseconds(250))) {
    s.last_final_replay = now;
    for (const auto& d : s.final_flight) s.outgoing.push_back(d);
  }
}

Result<void> DtlsTransport::send(std::span<const uint8_t> data) {
  auto& s = *impl_;
  if (s.state != DtlsState::kConnected) {
    return fail(ErrorKind::kInvalidState, "DTLS transport is not connected");
  }
  if (data.empty()) return {};
  ERR_clear_error();
  // The sealed record is in outgoing when this returns. As bio_write never asks for a retry, a
  // result of zero or less is a real error.
  int r = SSL_write(s.ssl, data.data(), static_cast<int>(data.size()));
  if (r <= 0) {
    auto text = openssl_error("DTLS write failed");
    return fail(ErrorKind::kCrypto, text);
  }
  return {};
}

void DtlsTransport::close() {
  auto& s = *impl_;
  if (s.state == DtlsState::kClosed || s.state == DtlsState::kFailed) return;
  if (s.state == DtlsState::kConnected) {
    ERR_clear_error();
    SSL_shutdown(s.ssl);  // queues close_notify through the BIO
    ERR_clear_error();
  }
  // outgoing is left as it is, so the caller can still fetch the close_notify with poll_transmit()
  // after closing.
  s.deadline.reset();
  s.set_state(DtlsState::kClosed);
}

std::optional<std::vector<uint8_t>> DtlsTransport::poll_transmit() {
  auto& q = impl_->outgoing;
  if (q.empty()) return std::nullopt;
  auto d = std::move(q.front());
  q.pop_front();
  return d;
}

std::optional<DtlsEvent> DtlsTransport::poll_event() {
  auto& q = impl_->events;
  if (q.empty()) return std::nullopt;
  auto e = std::move(q.front());
  q.pop_front();
  return e;
}

std::optional<Instant> DtlsTransport::poll_timeout() const { return impl_->deadline; }

void DtlsTransport::handle_timeout(Instant now) {
  auto& s = *impl_;
  s.now = now;
  if (!s.deadline || now < *s.deadline || s.state != DtlsState::kConnecting) return;
  // With an initial period of 100 ms, a cap of 300 ms and max_retransmits of 3, the flight is
  // repeated at 100, 300 and 600 ms, and the handshake fails at 900 ms.
  if (s.retransmits >= s.config.max_retransmits) {
    s.fail_with("DTLS handshake timed out");
    return;
  }
  // On the real clock OpenSSL's own timer has run out too, and it retransmits with fresh
  // record numbers (calling on_openssl_timer_period). On any other clock it has not: then
  // the recorded flight goes out again as it was.
  const int before = s.retransmits;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(s.ssl) < 0) {
    s.fail_with(openssl_error("DTLS retransmission failed"));
    return;
  }
  ERR_clear_error();
  // A changed count means on_openssl_timer_period ran inside the call: OpenSSL has queued its own
  // copy and the deadline is set. Sending the recorded flight as well would double it.
  if (s.retransmits != before) return;
  for (const auto& d : s.flight) s.outgoing.push_back(d);
  ++s.retransmits;
  s.interval = std::min(s.interval * 2, s.config.max_retransmit);
  s.deadline = now + s.interval;
}

DtlsState DtlsTransport::state() const { return impl_->state; }
const std::string& DtlsTransport::failure() const { return impl_->failure; }
std::vector<std::vector<uint8_t>> DtlsTransport::remote_certificates() const {
  return impl_->remote_certs;
}
std::optional<SrtpKeyingMaterial> DtlsTransport::srtp_keying_material() const {
  return impl_->srtp;
}

// Tells DTLS from other traffic on the same socket. A record header takes 13 bytes, and its first
// byte falls in 20 to 63: a handshake record (22) passes, while RTP, which starts at 128 or above,
// and STUN, which starts below 4, do not.
bool looks_like_dtls(std::span<const uint8_t> datagram) {
  return datagram.size() >= 13 && datagram[0] >= 20 && datagram[0] <= 63;
}

}  // namespace rtc::dtls
