#pragma once
// The driver's TCP side: listeners, ICE-TCP streams (RFC 6544, framed per RFC 4571) and TURN
// streams, keyed by FourTuple. Owned by the driver task and used without a lock. The state
// does not wait on anything itself: it asks the driver, through the two starters, to arm one
// accept per listener and one read per stream, and is handed each completion.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rtc/common/net.hpp"
#include "rtc/ice/candidate.hpp"
#include "webrtc/peer_connection/driver_addr.hpp"
#include "webrtc/peer_connection/transport/tcp_framing.hpp"
#include "webrtc/peer_connection/transport/turn_tcp_stream.hpp"
#include "webrtc/runtime/sockets.hpp"

namespace webrtc {

// One read per stream and driver turn takes up to this much. A TURN server holds only a little
// for a TCP client that reads slowly and drops the relayed packets past that (coturn: 32 KiB),
// so a stream must be drained at the sender's pace: at 4 KiB a turn the reader fell behind, the
// server dropped SCTP packets and their retransmissions, and the association sat out
// retransmission time-outs backed off to seconds.
inline constexpr size_t kTcpReadSize = 65536;

// Ends one armed read; the driver fills in how (it owns the read).
struct CancelToken {
  bool cancelled = false;
  std::function<void()> on_cancel;
  void cancel() {
    if (cancelled) return;
    cancelled = true;
    if (on_cancel) on_cancel();
  }
};

class TcpTransportState {
 public:
  using AcceptStarter = std::function<void(rtc::SocketAddress, std::shared_ptr<TcpListener>)>;
  using ReadStarter =
      std::function<void(FourTuple, std::shared_ptr<TcpStream>, std::shared_ptr<CancelToken>)>;

  TcpTransportState() = default;
  // Arms one accept per listener.
  TcpTransportState(std::map<rtc::SocketAddress, std::shared_ptr<TcpListener>> listeners,
                    AcceptStarter start_accept, ReadStarter start_read);
  TcpTransportState(TcpTransportState&&) = default;
  TcpTransportState& operator=(TcpTransportState&&) = default;
  ~TcpTransportState();

  const std::map<rtc::SocketAddress, std::shared_ptr<TcpListener>>& listeners() const {
    return listeners_;
  }
  // Two host candidates per listener: passive on its port, active on port 9.
  std::vector<rtc::ice::RTCIceCandidateInit> gather_tcp_candidates() const;

  std::optional<FourTuple> handle_tcp_accept(const rtc::SocketAddress& listener,
                                             IoResult<TcpListener::Accepted> accepted);
  void register_tcp_stream(const FourTuple& key, std::shared_ptr<TcpStream> stream);
  // A stream it replaces is closing: its writer ends after its last queued message.
  void register_turn_stream(const FourTuple& key, std::shared_ptr<TcpStream> stream,
                            std::shared_ptr<TurnStreamShared> writer,
                            std::shared_ptr<Runtime> runtime);
  // Takes every TURN stream out of the table, its read stopped and its writer left running.
  struct TakenTurnStream {
    FourTuple key;
    std::shared_ptr<TcpStream> stream;
    std::shared_ptr<TurnStreamShared> writer;
    std::shared_ptr<Runtime> runtime;
  };
  std::vector<TakenTurnStream> take_turn_streams();

  struct ReadOutcome {
    std::vector<rtc::TaggedPacket> packets;
    bool turn = false;
  };
  // One completed read of `key`: `result` is the byte count or the error, `buffer` the bytes.
  ReadOutcome handle_tcp_read(Instant now, const FourTuple& key, const IoResult<size_t>& result,
                              std::span<const uint8_t> buffer);

  void drop_tcp_stream(const FourTuple& key);
  void close_tcp_stream(const FourTuple& key);
  std::vector<FourTuple> take_closed_turn_streams();

  bool has_stream(const FourTuple& key) const { return handles_.count(key) > 0; }
  bool is_turn_stream(const FourTuple& key) const;
  std::shared_ptr<TcpStream> stream(const FourTuple& key) const;
  std::shared_ptr<TurnStreamShared> turn_writer(const FourTuple& key) const;
  std::shared_ptr<Runtime> turn_runtime(const FourTuple& key) const;
  size_t stream_count() const { return handles_.size(); }

 private:
  struct IceTcpEntry {
    IceTcpUnframer framing;
  };
  struct TurnEntry {
    TurnStreamUnframer framing;
    std::shared_ptr<TurnStreamShared> writer;
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<CancelToken> cancel;
  };
  using Entry = std::variant<IceTcpEntry, TurnEntry>;

  void start_tcp_read(const FourTuple& key);
  void remove_stream(const FourTuple& key, bool record_closed);

  std::map<rtc::SocketAddress, std::shared_ptr<TcpListener>> listeners_;
  std::map<FourTuple, std::shared_ptr<TcpStream>> handles_;
  std::map<FourTuple, Entry> entries_;
  std::vector<FourTuple> closed_turn_streams_;
  AcceptStarter start_accept_;
  ReadStarter start_read_;
};

// A read error that leaves the stream readable: would-block and interrupted on either kind,
// and on ICE-TCP also refused, reset and timed out.
bool is_transient_read_error(const IoError& error, bool turn_stream);

// Writes one packet on its stream: ICE-TCP with its length prefix, a TURN stream through its
// writer's queue. A pair without a stream counts as written.
Task<IoResult<void>> write_framed(TcpTransportState* tcp, rtc::TaggedPacket packet);

// The address an active connect goes to: a passive TCP candidate with an IP literal.
std::optional<rtc::SocketAddress> active_connect_target(const rtc::ice::Candidate& remote);

// Connects to a remote passive candidate in a task of its own and hands the stream to `deliver`
// (the driver's IncomingTcpStream). Anything else is ignored without a log.
using IncomingStreamSink = std::function<Task<void>(FourTuple, std::shared_ptr<TcpStream>)>;
Task<void> tcp_connect_active(rtc::ice::Candidate remote, std::shared_ptr<Runtime> runtime,
                              IncomingStreamSink deliver);

}  // namespace webrtc
