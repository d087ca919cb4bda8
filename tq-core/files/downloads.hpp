#pragma once
// One download: announced with DownloadInfo, sent in 12,288-byte chunks, ended with
// TransferComplete or TransferError.

#include "tq-core/files/files_channel.hpp"

namespace tq::core::files {

inline constexpr std::size_t kDownloadChunkSize = 12288;

std::uint64_t download_total_chunks(std::uint64_t file_size);

// Runs to its end on its own; nobody waits for it.
Task<void> send_download(std::string transfer_id, std::string remote_path,
                         std::shared_ptr<Channel> channel, CancelledTransfers cancelled,
                         FilesSession session, FilesService service);

}  // namespace tq::core::files
