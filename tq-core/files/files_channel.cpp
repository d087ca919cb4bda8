/*
 * Serves the file channel as a loop that takes one event at a time, parses its JSON text and acts
 * on it. Listings, folder creation and deletion produce a reply that is sent at the end of the
 * same pass, and upload messages are awaited in place, so their pieces are handled in arrival
 * order. Downloads run as separate tasks beside the loop and share with it the channel and the set
 * of cancelled IDs. The session's right is checked again for each parsed message, so withdrawing
 * it takes effect while the channel stays open.
 */
#include "tq-core/files/files_channel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "tq-base/text.hpp"
#include "tq-core/files/downloads.hpp"
#include "tq-core/files/listing.hpp"
#include "tq-core/files/uploads.hpp"

namespace tq::core::files {
namespace {

auto log() { return base::logger("tq_core::files"); }

Task<void> reply(std::shared_ptr<Channel> channel, proto::FileTransferMessage message) {
  auto sent = co_await send_files_message(std::move(channel), std::move(message));
  if (!sent) log()->warn("files channel send failed: {}", sent.error().message);
}

using Reply = std::optional<proto::FileTransferMessage>;

proto::FileTransferMessage op_error(const FilesService& service, std::string_view path,
                                    std::string error) {
  return proto::files::OpError{expand_logs_root(*service.platform, path), std::move(error)};
}

// The listing of the folder above `path` as the viewer wrote it; none when it is refused.
Reply parent_listing(const FilesService& service, std::string_view path) {
  // Trimming comes first so that outer white space does not become part of a name. "docs/new"
  // lists "docs"; a bare "new" has no parent and lists the empty path.
  auto trimmed = base::trim_white_space(path);
  std::string parent = parent_path(trimmed).value_or("");
  auto ctx = shared_path_context(service.platform);
  auto listing = list_shared_directory(ctx, parent);
  if (!listing) return std::nullopt;
  return proto::files::DirectoryContents{listing->path, listing->parent,
                                         std::move(listing->entries)};
}

Reply create_directory(const FilesService& service, const std::string& path) {
  auto allowed = resolve_writable_path(service.platform, path);
  if (!allowed) return op_error(service, path, allowed.error().message);
  if (service.platform->before_use) service.platform->before_use(*allowed);
  // The parent is opened once without following links, and the folder is then made relative to
  // that descriptor. Replacing a folder on the path by a link after the open cannot move the
  // operation elsewhere.
  auto parent = open_parent_no_links(*allowed);
  if (!parent) return op_error(service, path, os_error_text(parent.error()));
  // The process umask still reduces these mode bits. An existing entry with this name makes the
  // call fail, and the viewer gets that error instead of a listing.
  if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0777) != 0)
    return op_error(service, path, os_error_text(errno));
  return parent_listing(service, path);
}

Reply delete_entry(const FilesService& service, const std::string& path) {
  auto allowed = resolve_writable_path(service.platform, path);
  if (!allowed) return op_error(service, path, allowed.error().message);
  auto st = stat_follow(*allowed);
  // unlinkat needs to be told which kind it removes: with AT_REMOVEDIR it takes only an empty
  // folder, without it only a non-folder. If the stat fails, the entry is treated as a non-folder
  // and unlinkat reports the actual error.
  const bool folder = st && S_ISDIR(st->st_mode);
  if (service.platform->before_use) service.platform->before_use(*allowed);
  auto parent = open_parent_no_links(*allowed);
  if (!parent) return op_error(service, path, os_error_text(parent.error()));
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), folder ? AT_REMOVEDIR : 0) != 0)
    return op_error(service, path, os_error_text(errno));
  return parent_listing(service, path);
}

bool has_payload(const ChannelEvent& e) { return e.kind == ChannelEventKind::Message; }

}  // namespace

// The message is serialised before the wait, so what is sent is its state at the time of the call.
// The two error prefixes tell whether the channel stopped accepting data or the send itself
// failed.
Task<Result<void>> send_files_message(std::shared_ptr<Channel> channel,
                                      proto::FileTransferMessage message) {
  std::string json = proto::file_transfer_message_to_json(message);
  auto writable = co_await channel->wait_writable();
  if (!writable) co_return fail("channel not writable: " + writable.error().message);
  auto sent = co_await channel->send_text(std::move(json));
  if (!sent) co_return fail("send failed: " + sent.error().message);
  co_return Result<void>{};
}

Task<void> send_files_message_logged(std::shared_ptr<Channel> channel,
                                     proto::FileTransferMessage message) {
  auto sent = co_await send_files_message(std::move(channel), std::move(message));
  if (!sent) log()->warn("files channel send failed: {}", sent.error().message);
}

// The size is tested before the insert, so the set can reach 257 IDs; the next call then empties
// it and leaves only the new one. This bounds what cancellations of unknown or finished transfers
// can pile up.
void record_cancel(async::Locked<std::set<std::string>>& cancelled, const std::string& id) {
  auto set = cancelled.lock();
  if (set->size() > kMaxCancelledTransfers) set->clear();
  set->insert(id);
}

Task<void> handle_files_channel(std::shared_ptr<Channel> channel, FilesSession session,
                                FilesService service) {
  // Held by shared pointer because a spawned download can still be using the set after this loop
  // has returned.
  auto cancelled = std::make_shared<async::Locked<std::set<std::string>>>();
  Uploads uploads(channel, service);
  auto executor = co_await boost::asio::this_coro::executor;
  while (true) {
    auto event = co_await channel->poll_event();
    if (!event) break;
    // Tested only once an event has arrived: a stop request alone does not end the poll above.
    if (session.stopping()) break;
    if (event->kind == ChannelEventKind::Open) {
      // Without the right at opening time no roots are sent, but the loop keeps serving, and later
      // messages are judged by the right as it is then.
      if (session.allowed()) {
        proto::FileTransferMessage roots = proto::files::Roots{shared_roots(service.platform)};
        auto sent = co_await send_files_message(channel, std::move(roots));
        (void)sent;
      }
      continue;
    }
    if (event->kind == ChannelEventKind::Close) break;
    if (!has_payload(*event)) continue;
    // Both this reference and the view parsed below point into the event, which lives until the
    // end of this pass.
    const auto& bytes = event->message.data;
    auto parsed = proto::parse_file_transfer_message(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Text that does not parse is dropped without a reply, whether or not the viewer holds the
    // right.
    if (!parsed) continue;
    if (!session.allowed()) {
      std::string refusal = proto::file_transfer_message_to_json(
          proto::files::OpError{"", std::string(kNotPermitted)});
      auto sent = co_await channel->send_text(std::move(refusal));
      (void)sent;
      continue;
    }
    auto& message = *parsed;
    // Every reply is a named value before the wait: g++ 12 mishandles temporaries that live
    // across a co_await.
    Reply answer;
    if (auto* list = std::get_if<proto::files::ListDirectory>(&message)) {
      auto ctx = shared_path_context(service.platform);
      auto listing = list_shared_directory(ctx, list->path);
      if (listing)
        answer = proto::files::DirectoryContents{listing->path, listing->parent,
                                                 std::move(listing->entries)};
      else
        answer = op_error(service, list->path, listing.error().message);
    } else if (auto* mk = std::get_if<proto::files::CreateDirectory>(&message)) {
      answer = create_directory(service, mk->path);
    } else if (auto* del = std::get_if<proto::files::DeleteEntry>(&message)) {
      answer = delete_entry(service, del->path);
    } else if (auto* up = std::get_if<proto::files::UploadStart>(&message)) {
      proto::files::UploadStart start = std::move(*up);
      co_await uploads.start(std::move(start));
    } else if (auto* chunk = std::get_if<proto::files::Chunk>(&message)) {
      proto::files::Chunk piece = std::move(*chunk);
      co_await uploads.chunk(std::move(piece));
    } else if (auto* down = std::get_if<proto::files::DownloadStart>(&message)) {
      // Spawned rather than awaited: otherwise the loop could not read a Cancel for this download
      // until it had finished. Channel, set, session and service are handed over by value, so the
      // task does not depend on this frame.
      base::spawn(
          executor,
          send_download(down->transfer_id, down->remote_path, channel, cancelled, session, service),
          "file download");
    } else if (auto* cancel = std::get_if<proto::files::Cancel>(&message)) {
      // The ID is given to both sides, as nothing here tells whether it names an upload or a
      // download. A running download finds it in the set before its next read.
      uploads.cancel(cancel->transfer_id);
      record_cancel(*cancelled, cancel->transfer_id);
    }
    // Stays empty for upload, download and cancel messages, and for a successful creation or
    // deletion whose parent folder may not be listed.
    if (answer) {
      proto::FileTransferMessage out = std::move(*answer);
      co_await reply(channel, std::move(out));
    }
  }
}

}  // namespace tq::core::files
