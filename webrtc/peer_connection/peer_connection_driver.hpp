#pragma once
// The connection driver: the one task of a connection that owns its sockets, timers and
// candidate gathering. One coroutine; every source (receives, accepts, stream reads, the
// command channel, the turn's timer, the delivery notifier) stays armed across turns and posts
// its completion into a ready set, from which each turn takes one at random.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "webrtc/data_channel/data_channel_event.hpp"
#include "webrtc/peer_connection/driver.hpp"
#include "webrtc/peer_connection/driver_inbound.hpp"
#include "webrtc/peer_connection/driver_interfaces.hpp"
#include "webrtc/peer_connection/driver_routing.hpp"
#include "webrtc/peer_connection/peer_connection_inner.hpp"

namespace webrtc {

// What the driver takes beyond the task frame's context.
struct DriverOptions {
  bool mdns_enabled = true;
  std::optional<Duration> turn_refresh_interval;
  // Where wildcard bind addresses expand from; the machine's interfaces unless a test says.
  InterfaceSource interfaces = list_interface_addresses;
  // Benchmarks only: send and receive one datagram per call.
  bool disable_offloads = false;
};

inline constexpr size_t kMaxDrain = 64;

// The cancellation signals of one bind's sources. A source re-arms with a signal of its own
// after every completion (a receive after each batch it read), and a finished source's signal
// is held by nothing else: those are forgotten whenever the list has doubled, so a long
// session keeps only about as many as are armed.
class SourceSignals {
 public:
  std::shared_ptr<boost::asio::cancellation_signal> add();
  // Ends every armed source and forgets them all.
  void cancel_all();
  size_t size() const { return signals_.size(); }

 private:
  static constexpr size_t kFirstPrune = 64;
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals_;
  size_t prune_at_ = kFirstPrune;
};

class PeerConnectionDriver final : public Driver {
 public:
  PeerConnectionDriver(DriverContext context, DriverOptions options = {});
  ~PeerConnectionDriver() override;

  Task<rtc::Result<void>> run() override;

  // Parking of data-channel items that found their queue full.
  Task<void> handle_data_channel_message(rtc::datachannel::ChannelId id, DataChannelEvent item);
  Task<bool> retry_parked_data_channel_events();
  bool has_parked_events() const { return !parked_.empty(); }
  // Whether what is parked keeps the core's data-channel messages in the core.
  bool parked_events_hold_intake() const;

  // Completions of the armed sources.
  struct UdpDone {
    size_t index = 0;
    uint64_t generation = 0;
    IoResult<size_t> result{size_t{0}};
    RecvMeta meta;
  };
  struct AcceptDone {
    rtc::SocketAddress listener;
    uint64_t generation = 0;
    IoResult<TcpListener::Accepted> result{TcpListener::Accepted{}};
  };
  struct ReadDone {
    FourTuple key;
    uint64_t generation = 0;
    IoResult<size_t> result{size_t{0}};
    std::shared_ptr<std::vector<uint8_t>> buffer;
  };
  struct CommandDone {
    std::optional<DriverEvent> event;
  };
  struct TimerDone {
    uint64_t turn = 0;
  };
  struct NotifierDone {
    uint64_t turn = 0;
  };
  using Completion =
      std::variant<UdpDone, AcceptDone, ReadDone, CommandDone, TimerDone, NotifierDone>;

  // What a turn takes from the ready completions: one at random, uniformly, after dropping the
  // timer and notifier completions of earlier turns (their turn has ended). Nothing when none
  // is left.
  static std::optional<Completion> take_ready(std::vector<Completion>& items, uint64_t turn,
                                              std::mt19937_64& rng);

  // The completions waiting for a turn; shared with the armed sources, which may outlive the
  // driver by the moment it takes them to see their cancellation.
  struct ReadySet {
    explicit ReadySet(boost::asio::any_io_executor ex) : wake(ex) {
      wake.expires_at(boost::asio::steady_timer::time_point::max());
    }
    std::vector<Completion> items;
    boost::asio::steady_timer wake;
    bool waiting = false;
    // The timer source still running (0: none), and the turn its firing counts for.
    uint64_t live_timer = 0;
    uint64_t timer_turn = 0;
    void post(Completion c) {
      items.push_back(std::move(c));
      if (waiting) wake.cancel();
    }
  };

 private:
  struct ReceiveEntry {
    rtc::SocketAddress local;
    std::shared_ptr<UdpSocket> socket;
    std::shared_ptr<std::vector<uint8_t>> buffer;
    bool mdns = false;
  };

  static bool is_threshold_event(DataChannelEvent::Kind k) {
    return k == DataChannelEvent::Kind::BufferedAmountLow ||
           k == DataChannelEvent::Kind::BufferedAmountHigh;
  }
  static void park(std::deque<DataChannelEvent>& list, DataChannelEvent item);
  rtc::Result<void> ensure_started();
  Task<rtc::Result<void>> rebind_transports();
  Task<IoResult<std::shared_ptr<UdpSocket>>> bind_udp_socket(rtc::SocketAddress addr);
  Task<IoResult<std::shared_ptr<TcpListener>>> bind_tcp_listener(rtc::SocketAddress addr);
  Task<void> bind_mdns_socket();
  void build_receive_set();
  void cancel_sources();
  void arm_udp(size_t index);
  void arm_accept(rtc::SocketAddress local, std::shared_ptr<TcpListener> listener);
  void arm_read(FourTuple key, std::shared_ptr<TcpStream> stream,
                std::shared_ptr<CancelToken> token);
  void arm_command();
  // The turn's sleep until `at`, `sleep` from now.
  void arm_timer(Instant at, Duration sleep);
  std::shared_ptr<boost::asio::cancellation_signal> new_signal(bool per_bind);
  void release_relayer();

  Task<rtc::Result<void>> flush();
  Task<rtc::Result<void>> handle_timeout(Instant now);
  Task<std::optional<Instant>> core_deadline();
  Task<rtc::Result<void>> feed_relayed();
  // True when it moved anything: the turn then starts over instead of sleeping.
  Task<bool> deliver_media_items();
  Task<rtc::Result<void>> handle_udp(UdpDone done);
  Task<void> handle_read(ReadDone done);
  Task<bool> handle_event(DriverEvent event);
  Task<void> ice_gathering();
  Task<void> add_end_of_candidates();
  Task<void> handle_core_events();
  Task<void> handle_core_event(rtc::CoreEvent event);
  Task<void> handle_track_open(rtc::event::Track event);
  // One received RTP or RTCP item to the remote track or local track `id` names.
  Task<void> deliver_media(std::string id, rtc::MediaItem item);
  CoreInput core_input();
  Task<rtc::Result<void>> feed_core(rtc::TaggedPacket packet);
  void drain_core(rtc::RTCPeerConnection& core);

  DriverContext context_;
  DriverOptions options_;
  std::shared_ptr<PeerConnectionInner> inner_;
  DriverTransports t_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::shared_ptr<ReadySet> ready_;
  std::mt19937_64 rng_;

  std::optional<std::pair<std::vector<rtc::RTCIceServer>, rtc::RTCIceTransportPolicy>>
      pending_ice_configuration_;
  std::map<rtc::datachannel::ChannelId, std::deque<DataChannelEvent>> parked_;
  std::vector<rtc::RTCIceServer> ice_servers_;
  rtc::RTCIceTransportPolicy ice_transport_policy_;
  bool end_of_candidates_pending_ = false;
  bool srflx_gathering_done_ = false;
  bool relay_gathering_done_ = false;

  // The core's outputs taken after each input, waiting for the turn's flush and event step.
  std::vector<rtc::TaggedPacket> core_packets_;
  std::vector<rtc::CoreEvent> core_events_;

  std::vector<ReceiveEntry> receives_;
  size_t live_receives_ = 0;
  std::vector<uint8_t> drain_buffer_;
  std::optional<Instant> last_direct_timeout_;
  uint64_t generation_ = 0;  // of the bound transports: completions of older ones are stale
  uint64_t turn_ = 0;
  // Turns in a row that found a source ready without waiting.
  static constexpr unsigned kBusyTurnsBeforeYield = 16;
  unsigned busy_turns_ = 0;
  SourceSignals bind_signals_;
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> turn_signals_;
  std::shared_ptr<boost::asio::cancellation_signal> command_signal_;
  std::shared_ptr<boost::asio::cancellation_signal> timer_signal_;
  uint64_t timer_id_ = 0;
  Instant timer_at_{};
  bool relayer_closed_ = false;
};

// The real driver; what default_driver_factory() makes.
std::unique_ptr<Driver> make_peer_connection_driver(DriverContext context,
                                                    DriverOptions options = {});

}  // namespace webrtc
