#pragma once
// The overlay task of a session whose viewer takes lossless tiles: it waits for "tiles" and
// "tiles-sync" to open, starts the tile worker, hands the state to the running capture and
// moves records to the viewer until the session, a channel or the overlay ends.

#include <memory>
#include <optional>

#include "tq-core/lossless/lossless_tiles.hpp"
#include "tq-core/session/session_shared.hpp"

namespace tq::core::lossless {

// `measured_rtt_ms`: the path's latest measured round trip when the overlay opened.
Task<void> run_lossless_tiles(std::optional<std::uint32_t> measured_rtt_ms,
                              std::shared_ptr<session::SessionShared> session,
                              std::shared_ptr<TileChannel> tiles,
                              std::shared_ptr<TileChannel> sync);

// True once the channel opened; false when it closes or ends first, or the session stops
// (looked at every 250 ms).
Task<bool> wait_channel_open(std::shared_ptr<TileChannel> channel,
                             std::shared_ptr<session::SessionShared> session);
// Closes "tiles", then "tiles-sync"; errors are ignored.
Task<void> close_tile_channels(std::shared_ptr<TileChannel> tiles,
                               std::shared_ptr<TileChannel> sync);
// Ends the overlay when the viewer closes the channel; ends by itself once the overlay ended.
Task<void> watch_tile_channel(std::shared_ptr<TileChannel> channel,
                              std::weak_ptr<LosslessTiles> lossless);

}  // namespace tq::core::lossless
