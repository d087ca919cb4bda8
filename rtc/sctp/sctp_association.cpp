#include "rtc/sctp/sctp_association.hpp"

#include <sys/time.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "tq-base/log.hpp"

namespace rtc::sctp {

struct SctpAssociation::Impl {
  SctpConfig config;
  uintptr_t id = 0;
  struct socket* sock = nullptr;
  SctpState state = SctpState::kNew;
  Instant next_tick{};
  uint16_t in_streams = 0, out_streams = 0;

  std::deque<std::vector<uint8_t>> outgoing;
  std::deque<SctpMessage> received;
  size_t received_bytes = 0;
  std::deque<SctpEvent> events;
  uint64_t messages_received = 0;  // ever pushed onto `received`

  // The message being assembled from partial deliveries.
  SctpMessage partial;
  bool partial_active = false;
  bool partial_dropped = false;
  std::vector<uint8_t> notification;
  std::vector<uint8_t> read_buffer;

  bool send_blocked = false;
  std::vector<uint16_t> pending_resets;

  explicit Impl(SctpConfig c) : config(c), read_buffer(64 * 1024) {}

  void set_state(SctpState s) {
    if (state == s) return;
    state = s;
    if (s == SctpState::kConnected) events.push_back({SctpEvent::Kind::kConnected, {}});
    if (s == SctpState::kClosed) events.push_back({SctpEvent::Kind::kClosed, {}});
  }

  void service();
  void read_available();
  void handle_notification();
  void try_resets();
  void update_streams();
};

namespace {

// Network byte order without the socket headers.
uint16_t be16(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  uint16_t out;
  std::memcpy(&out, b, 2);
  return out;
}
uint32_t be32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  uint32_t out;
  std::memcpy(&out, b, 4);
  return out;
}
uint32_t from_be32(uint32_t v) { return be32(v); }  // the swap is its own inverse

// What a queued message costs beyond its bytes, so that empty messages cannot pile up free.
constexpr size_t kMessageOverhead = 64;

// Everything about usrsctp that is process-wide, behind the one mutex.
struct Global {
  std::mutex mutex;
  bool initialized = false;
  uintptr_t next_id = 1;
  std::unordered_map<uintptr_t, SctpAssociation::Impl*> associations;
  // usrsctp's whole sense of time: advanced only by the `now` of our callers, never backwards.
  std::optional<Instant> last_now;
  Duration clock{};
  Duration timers_run{};  // how much of `clock` usrsctp's timers have seen, in whole ms
};

Global& global() {
  static Global* g = new Global;  // never destroyed: usrsctp may call back at exit
  return *g;
}

int conn_output(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  auto& g = global();  // the mutex is held: usrsctp calls back only from our own calls
  auto it = g.associations.find(reinterpret_cast<uintptr_t>(addr));
  if (it == g.associations.end()) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  it->second->outgoing.emplace_back(p, p + length);
  return 0;
}

void init_locked(Global& g) {
  if (g.initialized) return;
  usrsctp_init_nothreads(0, conn_output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // Room for a window's worth of small chunks; the default of 512 starves a fast channel.
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
  usrsctp_sysctl_set_sctp_initial_cwnd(10);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  g.initialized = true;
}

// Connections on one clock read it apart and call in any order, a little late or early
// against each other; a step back of up to this much is such a reading, not another clock.
constexpr Duration kClockJitter = std::chrono::milliseconds(50);

// Advances usrsctp's clock and timers to `now`. Its timers and clock are process-wide, so a
// caller on another clock (a second test, a restarted driver) only moves them forward. A
// reading slightly behind the last one leaves the mark where it is: moving it back would
// count the gap again at the next call, and the clock would run ahead of its callers'.
void advance_clock_locked(Global& g, Instant now) {
  if (!g.last_now || now > *g.last_now) {
    if (g.last_now) g.clock += now - *g.last_now;
    g.last_now = now;
  } else if (*g.last_now - now > kClockJitter) {
    g.last_now = now;  // another clock: followed from here
  }
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(g.clock - g.timers_run);
  if (ms.count() <= 0) return;
  usrsctp_handle_timers(static_cast<uint32_t>(std::min<int64_t>(ms.count(), 1'000'000)));
  g.timers_run += ms;
}

}  // namespace

// usrsctp's gettimeofday, renamed in its archive at build time (see sctp.cmake): RTT samples,
// the age of chunks a retransmission timer may resend, and cookie lifetimes all follow the
// caller's clock, so loss recovery does not wait on real time that a virtual clock never
// spends. Called only from inside usrsctp, with the global mutex held.
extern "C" int rtc_sctp_gettimeofday(struct timeval* tv, void* /*tz*/) {
  // An arbitrary epoch well away from zero, which usrsctp treats as "never".
  constexpr int64_t kEpochSeconds = 1'000'000'000;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(global().clock).count();
  tv->tv_sec = static_cast<time_t>(kEpochSeconds + us / 1'000'000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return 0;
}

namespace {

template <class T>
bool set_opt(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

}  // namespace

void SctpAssociation::Impl::update_streams() {
  struct sctp_status status {};
  socklen_t len = sizeof status;
  if (usrsctp_getsockopt(sock, IPPROTO_SCTP, SCTP_STATUS, &status, &len) == 0) {
    in_streams = status.sstat_instrms;
    out_streams = status.sstat_outstrms;
  }
}

void SctpAssociation::Impl::handle_notification() {
  if (notification.size() < sizeof(uint16_t) * 2 + sizeof(uint32_t)) return;
  const auto* n = reinterpret_cast<const union sctp_notification*>(notification.data());
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (notification.size() < sizeof(struct sctp_assoc_change)) return;
      const auto& c = n->sn_assoc_change;
      if (c.sac_state == SCTP_COMM_UP) {
        update_streams();
        set_state(SctpState::kConnected);
      } else if (c.sac_state == SCTP_COMM_LOST || c.sac_state == SCTP_SHUTDOWN_COMP ||
                 c.sac_state == SCTP_CANT_STR_ASSOC) {
        set_state(SctpState::kClosed);
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      if (notification.size() < sizeof(struct sctp_stream_reset_event)) return;
      const auto& r = n->sn_strreset_event;
      if ((r.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) break;
      const size_t count = std::min<size_t>(
          (notification.size() - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t),
          (r.strreset_length - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t));
      std::vector<uint16_t> streams(count);
      std::memcpy(streams.data(), notification.data() + sizeof(struct sctp_stream_reset_event),
                  count * sizeof(uint16_t));
      if (r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        events.push_back({SctpEvent::Kind::kIncomingStreamsReset, streams, messages_received});
      }
      if (r.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
        events.push_back({SctpEvent::Kind::kOutgoingStreamsReset, streams});
      }
      break;
    }
    case SCTP_STREAM_CHANGE_EVENT:
      update_streams();
      break;
    default:
      break;
  }
}

void SctpAssociation::Impl::read_available() {
  while (received_bytes < config.receive_buffer) {
    struct sctp_rcvinfo info {};
    socklen_t info_len = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    ssize_t n = usrsctp_recvv(sock, read_buffer.data(), read_buffer.size(), nullptr, nullptr, &info,
                              &info_len, &info_type, &flags);
    if (n < 0) break;  // EWOULDBLOCK: nothing more
    if (n == 0 && (flags & MSG_EOR) == 0 && (flags & MSG_NOTIFICATION) == 0) break;
    const auto* p = read_buffer.data();
    if (flags & MSG_NOTIFICATION) {
      notification.insert(notification.end(), p, p + n);
      if (flags & MSG_EOR) {
        handle_notification();
        notification.clear();
      }
      continue;
    }
    if (!partial_active) {
      partial_active = true;
      partial_dropped = false;
      partial.stream = info.rcv_sid;
      partial.ppid = from_be32(info.rcv_ppid);
      partial.data.clear();
    }
    if (!partial_dropped) {
      if (partial.data.size() + static_cast<size_t>(n) > config.max_receive_message) {
        partial_dropped = true;
        partial.data = {};
        tq::base::logger("rtc::sctp")
            ->warn("Dropping a received message over {} bytes", config.max_receive_message);
      } else {
        partial.data.insert(partial.data.end(), p, p + n);
      }
    }
    if (flags & MSG_EOR) {
      partial_active = false;
      if (!partial_dropped) {
        received_bytes += partial.data.size() + kMessageOverhead;
        received.push_back(std::move(partial));
        ++messages_received;
        partial = {};
      }
    }
  }
}

void SctpAssociation::Impl::try_resets() {
  if (pending_resets.empty() || state != SctpState::kConnected) return;
  std::vector<uint8_t> buf(sizeof(struct sctp_reset_streams) +
                           pending_resets.size() * sizeof(uint16_t));
  auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = static_cast<uint16_t>(pending_resets.size());
  std::memcpy(buf.data() + sizeof(struct sctp_reset_streams), pending_resets.data(),
              pending_resets.size() * sizeof(uint16_t));
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                         static_cast<socklen_t>(buf.size())) == 0) {
    pending_resets.clear();
  }
  // Otherwise a reset is still in flight (EALREADY, EBUSY); the next service tries again.
}

void SctpAssociation::Impl::service() {
  if (sock == nullptr) return;
  read_available();
  try_resets();
  if (send_blocked && (usrsctp_get_events(sock) & SCTP_EVENT_WRITE) != 0) {
    send_blocked = false;
    events.push_back({SctpEvent::Kind::kWritable, {}});
  }
}

Result<SctpAssociation> SctpAssociation::create(SctpConfig config) {
  auto impl = std::make_unique<Impl>(config);
  auto& g = global();
  std::lock_guard lock(g.mutex);
  init_locked(g);
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (s == nullptr) return fail(ErrorKind::kGeneral, "failed to create the SCTP socket");
  impl->sock = s;
  impl->id = g.next_id++;
  g.associations[impl->id] = impl.get();
  usrsctp_register_address(reinterpret_cast<void*>(impl->id));

  bool ok = usrsctp_set_non_blocking(s, 1) == 0;
  struct linger lg {
    1, 0
  };  // close aborts: nothing to linger for once the peer is gone
  ok = ok && set_opt(s, SOL_SOCKET, SO_LINGER, lg);
  struct sctp_assoc_value reset {
    SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ
  };
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  const int on = 1;
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on);
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_NODELAY, on);
  for (int type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = static_cast<uint16_t>(type);
    ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = config.streams;
  init.sinit_max_instreams = config.streams;
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_INITMSG, init);
  struct sctp_paddrparams pp {};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  // usrsctp leaves its 12-byte common header out of the path MTU of an AF_CONN address.
  pp.spp_pathmtu = static_cast<uint32_t>(config.max_packet - 12);
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);
  struct sctp_rtoinfo rto {};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_initial = 1000;
  rto.srto_min = 200;
  rto.srto_max = 10000;
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_RTOINFO, rto);
  const int rcvbuf = static_cast<int>(config.receive_buffer);
  const int sndbuf = static_cast<int>(config.send_buffer);
  ok = ok && set_opt(s, SOL_SOCKET, SO_RCVBUF, rcvbuf);
  ok = ok && set_opt(s, SOL_SOCKET, SO_SNDBUF, sndbuf);

  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = be16(config.local_port);
  local.sconn_addr = reinterpret_cast<void*>(impl->id);
  ok = ok && usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof local) == 0;
  if (!ok) {
    auto err = std::string("failed to set up the SCTP socket: ") + std::strerror(errno);
    usrsctp_close(s);
    usrsctp_deregister_address(reinterpret_cast<void*>(impl->id));
    g.associations.erase(impl->id);
    return fail(ErrorKind::kGeneral, err);
  }
  return SctpAssociation(std::move(impl));
}

SctpAssociation::SctpAssociation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SctpAssociation::SctpAssociation(SctpAssociation&&) noexcept = default;
SctpAssociation& SctpAssociation::operator=(SctpAssociation&&) noexcept = default;

SctpAssociation::~SctpAssociation() {
  if (!impl_) return;
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (impl_->sock != nullptr) usrsctp_close(impl_->sock);
  usrsctp_deregister_address(reinterpret_cast<void*>(impl_->id));
  g.associations.erase(impl_->id);
}

Result<void> SctpAssociation::start(Instant now) {
  auto& s = *impl_;
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (s.state != SctpState::kNew) return {};
  struct sockaddr_conn remote {};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = be16(s.config.remote_port);
  remote.sconn_addr = reinterpret_cast<void*>(s.id);
  if (usrsctp_connect(s.sock, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return fail(ErrorKind::kGeneral, std::string("SCTP connect failed: ") + std::strerror(errno));
  }
  s.state = SctpState::kConnecting;
  s.next_tick = now + s.config.tick;
  advance_clock_locked(g, now);
  s.service();
  return {};
}

void SctpAssociation::handle_receive(Instant now, std::span<const uint8_t> packet) {
  auto& s = *impl_;
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (s.sock == nullptr || s.state == SctpState::kClosed) return;
  advance_clock_locked(g, now);
  usrsctp_conninput(reinterpret_cast<void*>(s.id), packet.data(), packet.size(), 0);
  s.service();
}

Result<size_t> SctpAssociation::send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                                     bool end_of_message, const SendOptions& options) {
  auto& s = *impl_;
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (s.state != SctpState::kConnected) {
    return fail(ErrorKind::kInvalidState, "SCTP association is not connected");
  }
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID | SCTP_SEND_PRINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = be32(ppid);
  spa.sendv_sndinfo.snd_flags = static_cast<uint16_t>((end_of_message ? SCTP_EOR : 0) |
                                                      (options.unordered ? SCTP_UNORDERED : 0));
  if (options.max_retransmits) {
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *options.max_retransmits;
  } else if (options.max_packet_life_time_ms) {
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *options.max_packet_life_time_ms;
  } else {
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_NONE;
  }
  ssize_t n = usrsctp_sendv(s.sock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                            SCTP_SENDV_SPA, 0);
  // Refused for want of room. usrsctp says so with EWOULDBLOCK, and also by taking nothing
  // without an error (a piece that would continue a message when the buffer is full): both
  // wait for the room that a kWritable announces, or the caller would wait for good.
  if ((n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) || (n == 0 && !data.empty())) {
    s.send_blocked = true;
    s.service();
    return size_t{0};
  }
  if (n < 0) {
    auto err = std::string("SCTP send failed: ") + std::strerror(errno);
    s.service();
    return fail(ErrorKind::kGeneral, err);
  }
  s.service();
  return static_cast<size_t>(n);
}

void SctpAssociation::reset_streams(std::span<const uint16_t> streams) {
  auto& s = *impl_;
  auto& g = global();
  std::lock_guard lock(g.mutex);
  s.pending_resets.insert(s.pending_resets.end(), streams.begin(), streams.end());
  s.service();
}

void SctpAssociation::close() {
  auto& s = *impl_;
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (s.sock == nullptr) return;
  usrsctp_close(s.sock);  // SO_LINGER 0: an ABORT goes out through conn_output
  s.sock = nullptr;
  s.set_state(SctpState::kClosed);
}

std::optional<std::vector<uint8_t>> SctpAssociation::poll_transmit() {
  auto& s = *impl_;
  std::lock_guard lock(global().mutex);
  if (s.outgoing.empty()) return std::nullopt;
  auto p = std::move(s.outgoing.front());
  s.outgoing.pop_front();
  return p;
}

std::optional<SctpMessage> SctpAssociation::poll_message() {
  auto& s = *impl_;
  std::lock_guard lock(global().mutex);
  if (s.received.empty()) return std::nullopt;
  auto m = std::move(s.received.front());
  s.received.pop_front();
  const bool was_full = s.received_bytes >= s.config.receive_buffer;
  s.received_bytes -= m.data.size() + kMessageOverhead;
  // Reading again opens the window; usrsctp sends the window update through conn_output.
  if (was_full && s.received_bytes < s.config.receive_buffer) s.service();
  return m;
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
  auto& s = *impl_;
  std::lock_guard lock(global().mutex);
  if (s.events.empty()) return std::nullopt;
  auto e = std::move(s.events.front());
  s.events.pop_front();
  return e;
}

std::optional<Instant> SctpAssociation::poll_timeout() const {
  auto& s = *impl_;
  std::lock_guard lock(global().mutex);
  if (s.state != SctpState::kConnecting && s.state != SctpState::kConnected) return std::nullopt;
  return s.next_tick;
}

void SctpAssociation::handle_timeout(Instant now) {
  auto& s = *impl_;
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (s.sock == nullptr || now < s.next_tick) return;
  advance_clock_locked(g, now);
  s.next_tick = now + s.config.tick;
  s.service();
}

SctpState SctpAssociation::state() const {
  std::lock_guard lock(global().mutex);
  return impl_->state;
}
uint16_t SctpAssociation::inbound_streams() const {
  std::lock_guard lock(global().mutex);
  return impl_->in_streams;
}
uint16_t SctpAssociation::outbound_streams() const {
  std::lock_guard lock(global().mutex);
  return impl_->out_streams;
}
size_t SctpAssociation::queued_bytes() const {
  std::lock_guard lock(global().mutex);
  return impl_->received_bytes;
}

uint32_t negotiated_max_message_size(std::optional<uint64_t> remote, uint32_t local) {
  const uint64_t r = remote.value_or(65536);
  if (r == 0) return local;
  return static_cast<uint32_t>(std::min<uint64_t>(r, local));
}

}  // namespace rtc::sctp
