// Writes a few tile records through encode_tile_message into a folder, so that the web viewer's
// reader can be checked byte for byte against the host's writer:
//   tile_golden_records <folder>
// Each record goes to <name>.bin; an update of several pieces to <name>.<part>.bin.
#include <cstdio>
#include <string>
#include <vector>

#include "tq-proto/tiles.hpp"

namespace {

using namespace tq::proto;

// A 4x4 RGBA PNG: red grows along x by 60, green along y by 60, blue 200, opaque.
const std::vector<uint8_t> kPng4x4 = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x06, 0x00, 0x00, 0x00, 0xa9,
    0xf1, 0x9e, 0x7e, 0x00, 0x00, 0x00, 0x2b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x15, 0xc8,
    0x31, 0x01, 0x00, 0x30, 0x0c, 0xc3, 0xb0, 0x00, 0x2b, 0x30, 0x03, 0x0b, 0x88, 0xb2, 0xda,
    0xdc, 0x43, 0x8f, 0x92, 0xec, 0x1b, 0xa1, 0x2a, 0x19, 0x43, 0xa8, 0x73, 0x81, 0x21, 0x54,
    0x2e, 0x6a, 0x08, 0x55, 0x1f, 0xd0, 0x88, 0x27, 0xb1, 0xfc, 0x92, 0x21, 0x4f, 0x00, 0x00,
    0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

bool write_file(const std::string& path, const TileRecord& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

bool emit(const std::string& dir, const std::string& name, const TileMessage& message, uint32_t seq,
          uint32_t cseq) {
  auto records = encode_tile_message(message, seq, cseq);
  if (!records) return false;
  if (records->size() == 1) return write_file(dir + "/" + name + ".bin", records->front());
  for (size_t i = 0; i < records->size(); ++i) {
    if (!write_file(dir + "/" + name + "." + std::to_string(i) + ".bin", (*records)[i]))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Bytes that cross one piece boundary: the reader must join them in part order.
  std::vector<uint8_t> two_pieces(kTilePieceBytes + 11);
  for (size_t i = 0; i < two_pieces.size(); ++i) two_pieces[i] = static_cast<uint8_t>(i * 7);
  const bool ok = emit(dir, "update", tiles::Update{kPng4x4, {8, 16, 4, 4}, 7}, 9, 5) &&
                  emit(dir, "update-two", tiles::Update{two_pieces, {0, 0, 64, 64}, 0x01020304},
                       0xfffffffe, 0x80000001) &&
                  emit(dir, "invalidate", tiles::Invalidate{{100, 200, 300, 40}, 7}, 10, 6) &&
                  emit(dir, "reset", tiles::Reset{8, 1920, 1080}, 12, 1) &&
                  emit(dir, "fence", tiles::Fence{7, 0xfffffff0, 0x10}, 9, 0xffffffff) &&
                  emit(dir, "refresh", tiles::Refresh{{0, 0, 1920, 1080}, 7}, 11, 0) &&
                  emit(dir, "refresh-end", tiles::RefreshEnd{7}, 14, 0);
  if (!ok) {
    std::fprintf(stderr, "writing the records failed\n");
    return 1;
  }
  return 0;
}
