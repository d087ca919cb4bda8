#pragma once
// The host's end of the "files" data channel: one task per session serves the viewer's
// listings, folder creation and deletion, uploads and downloads under the shared-path policy,
// while the viewer is proven and holds the file-transfer right.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tq-core/async/locked.hpp"
#include "tq-core/files/channel.hpp"
#include "tq-core/files/fs_layer.hpp"
#include "tq-proto/files.hpp"

namespace tq::core::files {

// What the file service reads of its session; each call reads the current value.
struct FilesSession {
  std::function<bool()> authenticated;  // proved its code, or needs no proof
  std::function<bool()> stopping;
  std::function<bool()> file_transfer;  // read under the permissions lock
  bool allowed() const { return authenticated() && file_transfer(); }
};

// Where files are found and where blocking file work runs.
struct FilesService {
  std::shared_ptr<const FilesPlatform> platform = FilesPlatform::system();
  boost::asio::any_io_executor blocking_pool;
};

inline constexpr std::size_t kMaxCancelledTransfers = 256;
inline constexpr std::string_view kNotPermitted = "File transfer is not permitted by the host";

using CancelledTransfers = std::shared_ptr<async::Locked<std::set<std::string>>>;

// Serialises, waits until the channel can take more, sends as text.
Task<Result<void>> send_files_message(std::shared_ptr<Channel> channel,
                                      proto::FileTransferMessage message);
// The same; a failure is logged at WARN.
Task<void> send_files_message_logged(std::shared_ptr<Channel> channel,
                                     proto::FileTransferMessage message);

// Runs until the channel's events end, it closes, or an event arrives while stopping.
Task<void> handle_files_channel(std::shared_ptr<Channel> channel, FilesSession session,
                                FilesService service);

// Records a cancellation; the set is emptied first when it holds more than 256 IDs.
void record_cancel(async::Locked<std::set<std::string>>& cancelled, const std::string& id);

}  // namespace tq::core::files
