#pragma once
// The end of a relay manager: releases sent at a rebind and abandoned at once, or, when the
// connection ends, a release task that outlives the driver until every release has settled
// (at most about 2 s), answering nothing but the servers' replies to the releases.

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>

#include "webrtc/peer_connection/transport/tcp_transport.hpp"
#include "webrtc/peer_connection/transport/turn_relayer.hpp"
#include "webrtc/runtime/sockets.hpp"

namespace webrtc {

using UdpSocketTable = std::map<rtc::SocketAddress, std::shared_ptr<UdpSocket>>;

// Sends every packet the relay manager has queued, one after the other: over the TURN stream of
// its pair (unchanged, through the stream's writer) or from the UDP socket bound to its local
// address; a UDP packet without its socket is dropped. A failed send is logged and counts as
// the loss of its pair's transport. Then the TURN streams that ended or are to close are closed.
Task<void> send_release_packets(TurnRelayer* relayer, TcpTransportState* streams,
                                const UdpSocketTable* udp_sockets);

// Reports the TURN streams that ended (as lost transports) and closes those the relay manager
// is done with.
void close_turn_streams(TurnRelayer& relayer, TcpTransportState& streams);

// The closing path: releases everything and, when releases are under way, spawns the release
// task on `executor` with the UDP sockets they left from and the driver's TURN streams, which
// move to the task. Nothing waits for the task.
void close_turn_relayer(TurnRelayer relayer, TcpTransportState& streams,
                        const UdpSocketTable& udp_sockets, std::shared_ptr<Runtime> runtime,
                        boost::asio::any_io_executor executor);

// Running release tasks, for tests that check they end.
uint64_t running_release_tasks();

}  // namespace webrtc
