#pragma once
// The control messages of a viewer that has proved its code: the start-up after the proof
// (picture, greeting, file roots) and the dispatch of each message. Every message is handled
// to its end before the next is read.

#include <boost/asio/awaitable.hpp>

#include "tq-core/session/control_channel.hpp"

namespace tq::core::session {

// 200 to 16,384 pixels a side and a finite device pixel ratio of 0.5 to 8.0.
bool plausible_area(std::uint32_t width, std::uint32_t height, double dpr);

// In order: the capture (desktop sessions), the greeting (after which the host's waiting
// CallSignal values may go), the file roots.
boost::asio::awaitable<void> start_after_proof(ControlContext ctx);
// The greeting; then `greeted` is set and `greeting_sent` raised (a "prompt" session's open
// channel).
boost::asio::awaitable<void> greet_viewer(ControlContext ctx);

// One message of a proven viewer; false when the task is to end (StopSession).
boost::asio::awaitable<bool> dispatch_control_message(ControlContext ctx,
                                                      proto::ControlMessage message);

}  // namespace tq::core::session
