#pragma once
// A full ICE agent (RFC 8445) as a pure state machine: packets and `now` in; packets, the next
// deadline and events out. One data stream, one component (BUNDLE with rtcp-mux), UDP and
// ICE-TCP (RFC 6544), consent freshness (RFC 7675), remote mDNS names (RFC 6762).
//
// Threading: none. The owner calls it under its connection lock, one call at a time, and
// drains poll_transmit/poll_event after every input.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/stun/message.hpp"

namespace rtc::ice {

// W3C enumerations, with 0 as "unspecified" in front as the layer above encodes them.
enum class RTCIceRole : uint8_t { kUnspecified = 0, kControlling, kControlled };
enum class RTCIceConnectionState : uint8_t {
  kUnspecified = 0,
  kNew,
  kChecking,
  kConnected,
  kCompleted,
  kDisconnected,
  kFailed,
  kClosed
};
enum class RTCIceGatheringState : uint8_t { kUnspecified = 0, kNew, kGathering, kComplete };

struct RTCIceParameters {
  std::string username_fragment;
  std::string password;
  bool ice_lite = false;
  bool operator==(const RTCIceParameters&) const = default;
};

struct RTCIceCandidatePair {
  Candidate local;
  Candidate remote;
  bool operator==(const RTCIceCandidatePair&) const = default;
};

// Fresh ufrag (4 bytes of entropy or more) and pwd (at least 128 bits) per RFC 8445 5.3.
RTCIceParameters generate_parameters();

struct AgentConfig {
  std::chrono::milliseconds pacing{50};        // Ta
  std::chrono::milliseconds initial_rto{500};  // first check retransmission (RFC 8445 14.3)
  std::chrono::milliseconds max_rto{3000};
  int max_retransmits = 7;                           // Rc
  std::chrono::milliseconds nomination_delay{300};   // wait for better pairs before nominating
  std::chrono::milliseconds consent_interval{2000};  // randomised by 0.8..1.2
  std::chrono::milliseconds disconnected_timeout{5000};
  std::chrono::milliseconds consent_timeout{30000};  // RFC 7675: consent expires
  std::chrono::milliseconds failed_grace{5000};      // all pairs failed, more candidates may come
  std::chrono::milliseconds mdns_retry{1000};
  int mdns_attempts = 3;
  size_t max_remote_candidates = 100;
};

namespace event {
// A local candidate to signal; nullopt marks the end of local candidates.
struct LocalCandidate {
  std::optional<Candidate> candidate;
};
struct ConnectionState {
  RTCIceConnectionState state;
};
struct GatheringState {
  RTCIceGatheringState state;
};
// The pair that carries data from now on; the 5-tuple is what DTLS, SCTP and SRTP send on.
struct SelectedPair {
  RTCIceCandidatePair pair;
  TransportContext transport;
};
struct RoleChanged {
  RTCIceRole role;
};
}  // namespace event

using IceEvent = std::variant<event::LocalCandidate, event::ConnectionState, event::GatheringState,
                              event::SelectedPair, event::RoleChanged>;

class IceAgent {
 public:
  IceAgent(RTCIceParameters local, bool controlling, AgentConfig config = {});

  // --- configuration ---
  void set_role(bool controlling);
  Result<void> set_remote_parameters(RTCIceParameters remote, Instant now);
  // Gathering begins (a local description was applied).
  void start_gathering();
  // A local candidate from a gatherer; priority and foundation are filled in when empty.
  // Server-reflexive candidates are signalled but checks leave from their base.
  Result<void> add_local_candidate(Candidate candidate, Instant now);
  void add_local_end_of_candidates();
  // A remote candidate from signalling. Active TCP candidates are ignored (logged); duplicates
  // are dropped; past the cap they are refused; ".local" names are resolved by mDNS.
  Result<void> add_remote_candidate(Candidate candidate, Instant now);
  void add_remote_end_of_candidates();
  // ICE restart: new local credentials, new checks. The old selected pair keeps carrying data
  // until a new one is selected.
  void restart(RTCIceParameters new_local);
  // A TCP stream opened by the driver to a remote passive candidate: checks of pairs with our
  // active candidates use its real local address.
  void note_tcp_stream(const SocketAddress& local, const SocketAddress& peer);
  void close();

  // --- sans-IO surface ---
  // STUN checks and responses, and mDNS answers (packets from the driver's mDNS socket).
  // Anything else is refused with an error so the caller can route it elsewhere.
  // One datagram; `now` is when it arrived.
  Result<void> handle_receive(Instant now, const TaggedPacket& packet);
  static bool is_mdns_packet(const TaggedPacket& packet);
  std::optional<TaggedPacket> poll_transmit();
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);
  std::optional<IceEvent> poll_event();

  // --- data path ---
  // The 5-tuple data goes out on: the selected pair, or until one exists after a restart, the
  // previous one.
  std::optional<TransportContext> selected_transport() const;
  // True when packets on this 5-tuple come from a pair validated by an authenticated check in
  // either direction: DTLS, SCTP and SRTP are accepted only from such pairs.
  bool accepts_from(const TransportContext& transport) const;

  // --- queries ---
  RTCIceRole role() const {
    return controlling_ ? RTCIceRole::kControlling : RTCIceRole::kControlled;
  }
  RTCIceConnectionState connection_state() const { return state_; }
  RTCIceGatheringState gathering_state() const { return gathering_; }
  std::vector<Candidate> local_candidates() const;
  std::vector<Candidate> remote_candidates() const;
  std::optional<RTCIceCandidatePair> selected_pair() const;
  const RTCIceParameters& local_parameters() const { return local_; }
  std::optional<RTCIceParameters> remote_parameters() const;
  uint64_t tie_breaker() const { return tie_breaker_; }
  // Round-trip time on the selected pair, from its latest check or consent response.
  std::optional<Duration> selected_rtt() const;

 private:
  enum class PairState : uint8_t { kFrozen, kWaiting, kInProgress, kSucceeded, kFailed };

  struct LocalEntry {
    Candidate candidate;
    std::optional<SocketAddress> base;  // where packets leave from; none for TCP active
  };
  struct RemoteEntry {
    Candidate candidate;
    std::optional<SocketAddress> address;  // none until an mDNS name resolves
  };
  struct Pair {
    size_t local = 0;
    size_t remote = 0;
    PairState state = PairState::kWaiting;
    bool valid = false;                  // our check succeeded
    bool authenticated_in = false;       // the peer's check reached us with good integrity
    bool use_candidate = false;          // controlled: the peer asked to nominate it
    uint64_t nomination = 0;             // controlled: order of the peer's latest nomination here
    stun::TransactionId nominated_by{};  // the check that carried it
    bool nominated = false;
    bool nominating = false;  // controlling: a USE-CANDIDATE check is pending
    std::optional<Duration> rtt;
    Instant last_consent{};
    std::optional<SocketAddress> tcp_local;  // for local active TCP candidates
  };
  struct Transaction {
    size_t pair = 0;
    std::vector<uint8_t> bytes;
    TransportContext transport;
    Instant first_sent{};
    Instant next_send{};
    Duration rto{};
    int retransmits = 0;
    bool nominating = false;
    bool consent = false;
    bool controlling = false;
    uint64_t generation = 0;
  };
  struct MdnsQuery {
    Instant next_send{};
    int attempts = 0;
  };

  // checks.cpp
  void handle_request(const TaggedPacket& packet, const stun::Message& msg);
  void handle_response(const TaggedPacket& packet, const stun::Message& msg);
  void send_check(size_t pair, Instant now, bool nominate, bool consent);
  void send_response(const TaggedPacket& packet, const stun::Message& request);
  void send_error(const TaggedPacket& packet, const stun::Message& request, uint16_t code,
                  std::string_view reason, std::span<const uint16_t> unknown = {});
  void switch_role(Instant now);
  void nominate(size_t pair, Instant now);
  void maybe_nominate(Instant now);
  void select(size_t pair);
  void follow_nomination();
  std::optional<size_t> next_pair_to_check() const;
  bool sendable(const Pair& p) const;
  std::optional<Instant> nomination_deadline() const;
  void send_mdns_queries(const std::string& name, Instant now);

  // agent.cpp
  uint64_t pair_priority(const Pair& p) const;
  std::optional<TransportContext> pair_transport(const Pair& p) const;
  size_t find_or_add_pair(size_t local, size_t remote);
  bool same_foundation(const Pair& a, const Pair& b) const;
  void form_pairs_for_remote(size_t remote);
  void form_pairs_for_local(size_t local);
  bool can_pair(const LocalEntry& l, const RemoteEntry& r) const;
  std::optional<size_t> find_local(const TransportContext& t) const;
  std::optional<size_t> find_remote(const SocketAddress& a, Protocol p) const;
  void set_state(RTCIceConnectionState s);
  void update_state(Instant now);
  void make_priority_unique(Candidate& candidate) const;
  void handle_mdns(const TaggedPacket& packet);
  bool merge_into_peer_reflexive(size_t named, const SocketAddress& resolved);
  void queue_mdns(const std::string& name, Instant now);
  Duration consent_delay();

  AgentConfig config_;
  RTCIceParameters local_;
  std::optional<RTCIceParameters> remote_;
  bool controlling_;
  uint64_t tie_breaker_;
  uint64_t generation_ = 0;   // bumped by restart; stale transactions are ignored
  uint64_t nominations_ = 0;  // controlled: nominations seen, to order them

  std::vector<LocalEntry> locals_;
  std::vector<RemoteEntry> remotes_;
  std::vector<Pair> pairs_;
  std::deque<size_t> triggered_;
  std::map<stun::TransactionId, Transaction> transactions_;
  std::map<std::string, MdnsQuery> mdns_;
  std::map<std::pair<SocketAddress, SocketAddress>, bool> tcp_streams_;

  std::optional<size_t> selected_;
  std::optional<TransportContext> previous_transport_;
  std::optional<RTCIceCandidatePair> previous_pair_;
  std::set<std::pair<SocketAddress, SocketAddress>> previous_accepted_;
  bool remote_end_ = false;
  bool closed_ = false;

  Instant now_{};
  std::optional<Instant> next_check_;
  std::optional<Instant> first_valid_at_;
  std::optional<Instant> next_consent_;
  std::optional<Instant> all_failed_since_;
  std::optional<Instant> checking_since_;

  RTCIceConnectionState state_ = RTCIceConnectionState::kNew;
  RTCIceGatheringState gathering_ = RTCIceGatheringState::kNew;
  std::deque<TaggedPacket> out_;
  std::deque<IceEvent> events_;
};

}  // namespace rtc::ice
