#pragma once
// The messages of the "files" data channel, both ways: fourteen kinds in a fixed order, each a
// record with a payload object.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-proto/json.hpp"

namespace tq::proto {

// One directory entry.
struct FileEntry {
  std::string name;
  std::string path;
  uint64_t size = 0;
  bool is_dir = false;
  uint64_t modified_at = 0;  // whole seconds since 1970-01-01 00:00:00 UTC
  bool readonly = false;
  bool operator==(const FileEntry&) const = default;
};

namespace files {

struct ListDirectory {  // viewer
  std::string path;
  bool operator==(const ListDirectory&) const = default;
};
struct DirectoryContents {  // host
  std::string path;
  std::optional<std::string> parent;  // written as null when absent
  std::vector<FileEntry> entries;
  bool operator==(const DirectoryContents&) const = default;
};
struct Roots {  // host
  std::vector<FileEntry> roots;
  bool operator==(const Roots&) const = default;
};
struct CreateDirectory {  // viewer
  std::string path;
  bool operator==(const CreateDirectory&) const = default;
};
struct DeleteEntry {  // viewer
  std::string path;
  bool operator==(const DeleteEntry&) const = default;
};
struct OpError {  // host
  std::string path;
  std::string error;
  bool operator==(const OpError&) const = default;
};
struct UploadStart {  // viewer
  std::string transfer_id;
  std::string remote_path;
  uint64_t file_size = 0;
  bool operator==(const UploadStart&) const = default;
};
struct DownloadStart {  // viewer
  std::string transfer_id;
  std::string remote_path;
  bool operator==(const DownloadStart&) const = default;
};
struct DownloadInfo {  // host
  std::string transfer_id;
  std::string file_name;
  uint64_t file_size = 0;
  uint64_t total_chunks = 0;
  bool operator==(const DownloadInfo&) const = default;
};
struct Chunk {  // both ways
  std::string transfer_id;
  uint64_t chunk_index = 0;
  uint64_t total_chunks = 0;
  std::string data_base64;  // standard Base64 with padding
  bool operator==(const Chunk&) const = default;
};
struct ChunkAck {  // host
  std::string transfer_id;
  uint64_t chunk_index = 0;
  bool operator==(const ChunkAck&) const = default;
};
struct Cancel {  // viewer
  std::string transfer_id;
  bool operator==(const Cancel&) const = default;
};
struct TransferComplete {  // host
  std::string transfer_id;
  bool operator==(const TransferComplete&) const = default;
};
struct TransferError {  // host
  std::string transfer_id;
  std::string error;
  bool operator==(const TransferError&) const = default;
};

}  // namespace files

using FileTransferMessage =
    std::variant<files::ListDirectory, files::DirectoryContents, files::Roots,
                 files::CreateDirectory, files::DeleteEntry, files::OpError, files::UploadStart,
                 files::DownloadStart, files::DownloadInfo, files::Chunk, files::ChunkAck,
                 files::Cancel, files::TransferComplete, files::TransferError>;

inline constexpr size_t kFileTransferVariantCount = 14;
extern const std::string_view kFileTransferVariantNames[kFileTransferVariantCount];

// The index 0-13 of an exact kind name.
std::optional<size_t> identify_file_transfer_variant(std::string_view name);

// Compact JSON text, "type" first; every field written, `parent` as null when absent.
std::string file_transfer_message_to_json(const FileTransferMessage& message);
void write_file_transfer_message(std::string& out, const FileTransferMessage& message);

// Reads one whole "files" data-channel message (text or binary alike).
tq::Result<FileTransferMessage, json::ReadError> parse_file_transfer_message(
    std::string_view bytes);
tq::Result<FileTransferMessage, json::ReadError> parse_file_transfer_message(
    std::span<const uint8_t> bytes);
inline tq::Result<FileTransferMessage, json::ReadError> read_file_transfer_message(
    std::string_view bytes) {
  return parse_file_transfer_message(bytes);
}

// A chunk's bytes from its strict Base64 (nullopt for any other form).
std::optional<std::vector<uint8_t>> decode_chunk_data(const files::Chunk& chunk);

// The readers and writers under the message functions.
json::Read<FileTransferMessage> read_file_transfer_payload(size_t variant,
                                                           const json::Value& payload);
json::Read<std::vector<FileEntry>> read_file_entry(const json::Value& v);  // an array
void write_file_entry_list(json::ObjectWriter& obj, std::string_view key,
                           const std::vector<FileEntry>& entries);

}  // namespace tq::proto
