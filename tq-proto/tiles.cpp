/*
 * Tile messages become big-endian byte records here. encode_tile_message picks the layout from the
 * variant's alternative: an update is cut into numbered pieces, invalidate, reset and fence share
 * encode_tile_sync_record, and the two refresh kinds carry a header and seq alone.
 * tile_message_encoded_size predicts the same totals without building anything, so a change to a
 * layout must be made in both places.
 */
#include "tq-proto/tiles.hpp"

#include <algorithm>

namespace tq::proto {

namespace {

void put_u16(TileRecord& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_u32(TileRecord& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// This relies on TileMessage listing its alternatives in the order of the TileKind values: Update
// has index 0 and becomes 1, RefreshEnd has index 5 and becomes 6. Reordering either one changes
// the bytes sent.
TileKind tile_kind(const TileMessage& message) {
  return static_cast<TileKind>(message.index() + 1);
}

std::string_view tile_record_name(TileKind kind) {
  switch (kind) {
    case TileKind::kUpdate:
      return "update";
    case TileKind::kInvalidate:
      return "invalidate";
    case TileKind::kReset:
      return "reset";
    case TileKind::kFence:
      return "fence";
    case TileKind::kRefresh:
      return "refresh";
    case TileKind::kRefreshEnd:
      return "refresh-end";
  }
  return "unknown";
}

// Rounds up, so 16359 bytes give 1 piece and 16360 give 2; the max turns an empty update into one
// piece with no data. The limit exists because part and count are written as 16-bit fields.
tq::Result<uint16_t> tile_update_parts(size_t data_bytes) {
  const size_t parts = std::max<size_t>(1, (data_bytes + kTilePieceBytes - 1) / kTilePieceBytes);
  if (parts > kMaxTileUpdateParts) {
    return tq::fail("tile update of " + std::to_string(data_bytes) + " bytes needs " +
                    std::to_string(parts) + " pieces, more than 65535");
  }
  return static_cast<uint16_t>(parts);
}

size_t tile_message_encoded_size(const TileMessage& message) {
  switch (tile_kind(message)) {
    case TileKind::kUpdate: {
      const size_t len = std::get<tiles::Update>(message).data.size();
      // The same rounding as in tile_update_parts, but without its limit, so a size comes back
      // even for an update that encoding refuses.
      const size_t parts = std::max<size_t>(1, (len + kTilePieceBytes - 1) / kTilePieceBytes);
      return len + kTileUpdateHeadBytes * parts;
    }
    case TileKind::kInvalidate:
    case TileKind::kReset:
      // The 13-byte header plus cseq and seq makes 21; a fence adds two more 32-bit fields for 29,
      // and a refresh has only seq for 17.
      return 21;
    case TileKind::kFence:
      return 29;
    case TileKind::kRefresh:
    case TileKind::kRefreshEnd:
      return 17;
  }
  return 0;
}

void write_tile_header(TileRecord& out, TileKind kind, uint32_t epoch, const TileRect& rect) {
  out.push_back(static_cast<uint8_t>(kind));
  put_u32(out, epoch);
  put_u16(out, rect.x);
  put_u16(out, rect.y);
  put_u16(out, rect.w);
  put_u16(out, rect.h);
}

TileRecord encode_tile_sync_record(TileKind kind, uint32_t epoch, const TileRect& rect,
                                   uint32_t cseq, uint32_t seq) {
  TileRecord out;
  // A fence reserves 29 because encode_tile_message appends from and rtp to the returned record.
  out.reserve(kind == TileKind::kFence ? 29 : 21);
  write_tile_header(out, kind, epoch, rect);
  put_u32(out, cseq);
  put_u32(out, seq);
  return out;
}

tq::Result<std::vector<TileRecord>> encode_tile_message(const TileMessage& message, uint32_t seq,
                                                        uint32_t cseq) {
  std::vector<TileRecord> records;
  const TileKind kind = tile_kind(message);
  switch (kind) {
    case TileKind::kUpdate: {
      const auto& u = std::get<tiles::Update>(message);
      auto parts = tile_update_parts(u.data.size());
      if (!parts) return tq::Unexpected(std::move(parts).error());
      records.reserve(*parts);
      // At most 65535 parts are allowed, so the 16-bit counter reaches the end of the loop without
      // wrapping.
      for (uint16_t part = 0; part < *parts; ++part) {
        const size_t from = size_t{part} * kTilePieceBytes;
        // The last piece takes what is left: of 16370 bytes, part 0 covers 0 to 16359 and part 1
        // the remaining 11.
        const size_t to = std::min(from + kTilePieceBytes, u.data.size());
        TileRecord r;
        r.reserve(kTileUpdateHeadBytes + (to - from));
        write_tile_header(r, kind, u.epoch, u.rect);
        put_u32(r, seq);
        put_u16(r, part);
        put_u16(r, *parts);
        put_u32(r, cseq);
        r.insert(r.end(), u.data.begin() + static_cast<std::ptrdiff_t>(from),
                 u.data.begin() + static_cast<std::ptrdiff_t>(to));
        records.push_back(std::move(r));
      }
      break;
    }
    case TileKind::kInvalidate: {
      const auto& m = std::get<tiles::Invalidate>(message);
      records.push_back(encode_tile_sync_record(kind, m.epoch, m.rect, cseq, seq));
      break;
    }
    case TileKind::kReset: {
      const auto& m = std::get<tiles::Reset>(message);
      // A reset has no rectangle, so its size travels in the w and h fields with x and y zero.
      records.push_back(
          encode_tile_sync_record(kind, m.epoch, TileRect{0, 0, m.width, m.height}, cseq, seq));
      break;
    }
    case TileKind::kFence: {
      const auto& m = std::get<tiles::Fence>(message);
      TileRecord r = encode_tile_sync_record(kind, m.epoch, TileRect{}, cseq, seq);
      put_u32(r, m.from);
      put_u32(r, m.rtp);
      records.push_back(std::move(r));
      break;
    }
    case TileKind::kRefresh: {
      const auto& m = std::get<tiles::Refresh>(message);
      TileRecord r;
      r.reserve(17);
      write_tile_header(r, kind, m.epoch, m.rect);
      put_u32(r, seq);
      records.push_back(std::move(r));
      break;
    }
    case TileKind::kRefreshEnd: {
      const auto& m = std::get<tiles::RefreshEnd>(message);
      TileRecord r;
      r.reserve(17);
      write_tile_header(r, kind, m.epoch, TileRect{});
      put_u32(r, seq);
      records.push_back(std::move(r));
      break;
    }
  }
  return records;
}

}  // namespace tq::proto
