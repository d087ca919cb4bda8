#pragma once
// The binary records of the lossless tile overlay on the "tiles" and "tiles-sync" channels:
// one record per data-channel message, big-endian, a 13-byte header first.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "tq-base/result.hpp"

namespace tq::proto {

// A rectangle in pixels of the shared picture.
struct TileRect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t w = 0;
  uint16_t h = 0;
  bool operator==(const TileRect&) const = default;
};

namespace tiles {

struct Update {  // kind 1: a PNG of exactly the rectangle
  std::vector<uint8_t> data;
  TileRect rect;
  uint32_t epoch = 0;
  bool operator==(const Update&) const = default;
};
struct Invalidate {  // kind 2
  TileRect rect;
  uint32_t epoch = 0;
  bool operator==(const Invalidate&) const = default;
};
struct Reset {  // kind 3: the picture's new size
  uint32_t epoch = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool operator==(const Reset&) const = default;
};
struct Fence {  // kind 4: the RTP timestamp range the overlay is in step with
  uint32_t epoch = 0;
  uint32_t from = 0;
  uint32_t rtp = 0;
  bool operator==(const Fence&) const = default;
};
struct Refresh {  // kind 5
  TileRect rect;
  uint32_t epoch = 0;
  bool operator==(const Refresh&) const = default;
};
struct RefreshEnd {  // kind 6
  uint32_t epoch = 0;
  bool operator==(const RefreshEnd&) const = default;
};

}  // namespace tiles

using TileMessage = std::variant<tiles::Update, tiles::Invalidate, tiles::Reset, tiles::Fence,
                                 tiles::Refresh, tiles::RefreshEnd>;

enum class TileKind : uint8_t {
  kUpdate = 1,
  kInvalidate = 2,
  kReset = 3,
  kFence = 4,
  kRefresh = 5,
  kRefreshEnd = 6,
};

inline constexpr size_t kTileHeaderBytes = 13;
inline constexpr size_t kTileUpdateHeadBytes = 25;
inline constexpr size_t kTilePieceBytes = 16359;
inline constexpr size_t kMaxTileRecordBytes = 16384;
inline constexpr size_t kMaxTileUpdateParts = 65535;
inline constexpr size_t kMaxTileUpdateBytes =
    kMaxTileUpdateParts * kTilePieceBytes;  // 1,072,087,065

using TileRecord = std::vector<uint8_t>;

TileKind tile_kind(const TileMessage& message);
// "update", "invalidate", "reset", "fence", "refresh", "refresh-end".
std::string_view tile_record_name(TileKind kind);

// The number of pieces an update of `data_bytes` is cut into (at least 1); an error when it
// would need more than 65,535.
tq::Result<uint16_t> tile_update_parts(size_t data_bytes);
// The bytes the message's records take (for byte accounting), without encoding it.
size_t tile_message_encoded_size(const TileMessage& message);

// Appends the 13-byte header.
void write_tile_header(TileRecord& out, TileKind kind, uint32_t epoch, const TileRect& rect);
// The head of an invalidate, reset or fence record: the header, cseq, then seq ("upto").
TileRecord encode_tile_sync_record(TileKind kind, uint32_t epoch, const TileRect& rect,
                                   uint32_t cseq, uint32_t seq);
// The records of one message. For an update `seq` is its own number and `cseq` the current sync
// number; for invalidate, reset and fence `cseq` is the record's own number and `seq` the
// current update number; refresh and refresh-end carry `seq` only. Refuses an update that
// would need more than 65,535 pieces.
tq::Result<std::vector<TileRecord>> encode_tile_message(const TileMessage& message, uint32_t seq,
                                                        uint32_t cseq);

}  // namespace tq::proto
