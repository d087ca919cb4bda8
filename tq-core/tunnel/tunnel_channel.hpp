#pragma once
// The byte path of a tunnel, the same at both ends: one data channel per TCP connection,
// binary frames tagged 0 (data, at most 16,128 bytes) or 1 (end of the sender's stream), a
// half-close for each direction, and a close of the channel once both directions ended.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "tq-base/clock.hpp"
#include "tq-core/files/channel.hpp"
#include "tq-core/tunnel/tunnel_types.hpp"

namespace tq::core::tunnel {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using files::Channel;

inline constexpr std::uint8_t kDataTag = 0;
inline constexpr std::uint8_t kEndTag = 1;
inline constexpr std::size_t kMaxFramePayload = 16128;
inline constexpr std::size_t kReadBufferSize = kMaxFramePayload + 1;
inline constexpr std::chrono::seconds kOpenDeadline{15};
inline constexpr std::chrono::seconds kBothEndedDrain{10};
inline constexpr std::chrono::seconds kEndDrain{5};
inline constexpr std::chrono::milliseconds kDrainRecheck{10};

// Returns when the channel's buffered amount is 0, reading it fails, or `limit` passed.
Task<void> wait_channel_drained(std::shared_ptr<Channel> channel, base::Duration limit,
                                base::Clock& clock = base::Clock::steady());

// Moves bytes both ways until both directions ended, the channel ends or a write to the TCP
// side fails. `wait_for_open`: the viewer's own new channel, which must open within 15 s.
Task<void> forward_tunnel_connection(boost::asio::ip::tcp::socket stream,
                                     std::shared_ptr<Channel> channel,
                                     std::shared_ptr<TunnelStats> counters, bool wait_for_open,
                                     base::Clock& clock = base::Clock::steady());

}  // namespace tq::core::tunnel
