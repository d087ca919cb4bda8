#pragma once
// Uploads on the "files" channel: bytes go into a part file created exclusively beside the
// target, and only a complete upload is renamed onto the target.

#include <map>
#include <memory>
#include <string>

#include "tq-core/files/files_channel.hpp"

namespace tq::core::files {

inline constexpr std::size_t kMaxOpenUploads = 4;
inline constexpr std::uint64_t kUploadStartAckIndex = 18446744073709551615ull;
inline constexpr std::string_view kPartSuffix = ".quorvane-part";

struct Upload {
  std::string target;     // the allowed path
  std::string part_name;  // in `dir`, beside the target
  Fd dir;                 // the target's folder, opened through no link
  std::string target_name;
  Fd file;
  std::uint64_t file_size = 0;
  std::uint64_t received = 0;
  std::uint64_t next_chunk = 0;
};

// Deletes the part file and closes it.
void abandon_upload(Upload& upload);

class Uploads {
 public:
  Uploads(std::shared_ptr<Channel> channel, FilesService service)
      : channel_(std::move(channel)), service_(std::move(service)) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;
  ~Uploads();  // abandons every open upload

  Task<void> start(proto::files::UploadStart request);
  Task<void> chunk(proto::files::Chunk chunk);
  void cancel(const std::string& transfer_id);
  std::size_t open_count() const { return open_.size(); }

 private:
  Task<void> fail_chunk(std::string transfer_id, std::string text);
  Task<void> complete(std::string transfer_id, bool log_completion);
  Task<void> reply_text(std::string transfer_id, std::string text);

  std::shared_ptr<Channel> channel_;
  FilesService service_;
  std::map<std::string, std::unique_ptr<Upload>> open_;
};

// "Invalid symbol 10, offset 4." and the decoder's other refusals.
Result<std::vector<std::uint8_t>> decode_chunk_base64(std::string_view text);

}  // namespace tq::core::files
