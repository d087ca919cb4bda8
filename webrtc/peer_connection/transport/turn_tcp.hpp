#pragma once
// TURN over TCP on the driver's side: the connect tasks that resolve and connect a TURN
// server's stream (5 s each), the stream's writer task that writes the TURN client's and the
// relay's messages in order with control messages first, and the step that puts a TURN client
// on a connected stream. They reach the driver only through its event channel.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "webrtc/peer_connection/driver_event.hpp"
#include "webrtc/peer_connection/transport/tcp_transport.hpp"
#include "webrtc/peer_connection/transport/turn_relayer.hpp"
#include "webrtc/peer_connection/transport/turn_tcp_stream.hpp"
#include "webrtc/runtime/primitives.hpp"

namespace webrtc {

inline constexpr Duration kTurnResolveLimit = std::chrono::seconds(5);
inline constexpr Duration kTurnConnectLimit = std::chrono::seconds(5);

// Resolves the job's server, tries its addresses IPv4 first, and reports one
// TurnStreamConnected with the stream or the last error.
Task<void> connect_turn_stream(TurnConnectJob job, std::shared_ptr<Runtime> runtime,
                               primitives::Sender<DriverEvent> events);

// The writer's report of a failed stream: TurnStreamFailed into the driver's event channel.
std::function<Task<void>(FourTuple)> report_stream_failed(primitives::Sender<DriverEvent> events);

// One connect task per queued job.
void spawn_turn_tcp_connects(TurnRelayer& relayer, std::shared_ptr<Runtime> runtime,
                             boost::asio::any_io_executor executor,
                             const primitives::Sender<DriverEvent>& events);

// A connect result: a TURN client on the stream and its writer started, or the stream dropped.
void start_turn_stream(TurnRelayer& relayer, TcpTransportState& tcp,
                       std::shared_ptr<Runtime> runtime, boost::asio::any_io_executor executor,
                       const primitives::Sender<DriverEvent>& events,
                       driver_event::TurnStreamConnected connected);

}  // namespace webrtc
