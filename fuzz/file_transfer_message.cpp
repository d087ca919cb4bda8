// Reads arbitrary bytes as a file-transfer message; whatever reads must round-trip through its
// text, and chunk data must decode only in its strict form.
#include <cstdint>
#include <cstdlib>

#include "tq-base/base64.hpp"
#include "tq-proto/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = tq::proto::parse_file_transfer_message(std::span<const uint8_t>(data, size));
  if (!first) return 0;
  const std::string text = tq::proto::file_transfer_message_to_json(*first);
  auto second = tq::proto::parse_file_transfer_message(text);
  if (!second || !(*second == *first)) std::abort();
  if (tq::proto::file_transfer_message_to_json(*second) != text) std::abort();
  if (const auto* chunk = std::get_if<tq::proto::files::Chunk>(&*first)) {
    if (auto bytes = tq::proto::decode_chunk_data(*chunk)) {
      if (tq::base::base64_encode(*bytes) != chunk->data_base64) std::abort();
    }
  }
  return 0;
}
