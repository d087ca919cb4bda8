/*
 * Receives files as base64 chunks and gives each its final name only once it is whole. start()
 * checks the target, creates a part file beside it and stores an Upload in open_ under the
 * transfer id; chunk() decodes, writes and acknowledges one piece; complete() flushes, closes and
 * renames. A failed chunk or flush goes through fail_chunk(), which drops the entry and its part
 * file before replying. Creating, writing and flushing run on the blocking pool while the
 * coroutine waits, so open_ can be touched by others in between.
 */
#include "tq-core/files/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

#include "tq-base/base64.hpp"
#include "tq-base/hex.hpp"
#include "tq-base/log.hpp"
#include "tq-base/random.hpp"
#include "tq-core/async/blocking.hpp"
#include "tq-core/files/path_policy.hpp"

namespace tq::core::files {
namespace {

auto log() { return base::logger("tq_core::files"); }

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a byte outside the alphabet, '=' included. The plain scan is enough, as it runs
// only on text the decoder has already refused.
int symbol_value(unsigned char c) {
  for (int i = 0; i < 64; ++i)
    if (static_cast<unsigned char>(kAlphabet[i]) == c) return i;
  return -1;
}

// Six random bytes become twelve hex digits, so "a.txt" turns into "a.txt.", the digits and the
// suffix. Two uploads to one target thus write to separate files.
std::string unique_part_name(const std::string& target_name) {
  std::array<std::uint8_t, 6> tag{};
  base::random_bytes(tag);
  return target_name + "." + base::to_hex(tag) + std::string(kPartSuffix);
}

// The blocking jobs are made outside the coroutine frames: g++ 12 mishandles lambdas built
// inside a coroutine.
std::function<int()> create_job(int dirfd, std::string part) {
  return [dirfd, part] {
    // O_EXCL refuses a name that already exists, even as a link. Descriptors are never negative,
    // so one int can carry either the descriptor or the negated errno.
    int fd =
        ::openat(dirfd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : -errno;
  };
}

std::function<int()> write_job(int fd, std::vector<std::uint8_t> data) {
  // std::function needs a copyable lambda; through the shared pointer its copies share one buffer
  // instead of duplicating the chunk.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  return [fd, bytes] {
    size_t at = 0;
    // write() may take only part of the bytes, so the loop goes on from where it stopped, and a
    // call interrupted by a signal is simply repeated.
    while (at < bytes->size()) {
      ssize_t w = ::write(fd, bytes->data() + at, bytes->size() - at);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      at += static_cast<size_t>(w);
    }
    return 0;
  };
}

std::function<int()> flush_job(int fd) {
  return [fd] { return ::fsync(fd) == 0 ? 0 : errno; };
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_chunk_base64(std::string_view text) {
  // A good chunk takes one pass of the strict decoder; a refused one is looked at again, in the
  // order below, for the reason to give.
  if (auto out = base::base64_decode(text)) return std::move(*out);
  // Symbols first: '=' is allowed only as the last one or two characters of the text.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_len = text.size() - pad;
  // The padding counted above is left out, so an earlier '=' is reported as a symbol: "AB=C" gives
  // symbol 61 at offset 2.
  for (size_t i = 0; i < data_len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0)
      return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
  }
  // One symbol left over holds 6 bits, less than a byte, so no padding could complete it: "ABCDE"
  // is refused with length 5.
  if (data_len % 4 == 1) return fail("Invalid input length: " + std::to_string(data_len));
  if (text.size() % 4 != 0 || (pad && data_len % 4 == 0)) return fail("Invalid padding");
  // The bits of the last symbol that carry no data must be zero.
  if (pad) {
    // The text length is a multiple of four by now, so at least two symbols precede the padding
    // and the subtraction cannot wrap.
    const size_t last = data_len - 1;
    int v = symbol_value(static_cast<unsigned char>(text[last]));
    // With "==" two symbols hold 12 bits for one byte, leaving 4 unused; with "=" three hold 18
    // for two bytes, leaving 2. In "AB==" B is 1, and 1 & 0x0F is not zero, so it is refused as
    // symbol 66 at offset 1; "AQ==" passes, Q being 16.
    int unused_mask = pad == 2 ? 0x0F : 0x03;
    if (v & unused_mask)
      return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                  ", offset " + std::to_string(last) + ".");
  }
  return fail("Invalid padding");
}

// Works on the folder descriptor, so it removes the file from the folder where it was made even if
// the path has changed since. The entry in open_ is left to the caller.
void abandon_upload(Upload& upload) {
  if (upload.dir) ::unlinkat(upload.dir.get(), upload.part_name.c_str(), 0);
  upload.file = Fd();
}

Uploads::~Uploads() {
  for (auto& [id, upload] : open_) abandon_upload(*upload);
}

void Uploads::cancel(const std::string& transfer_id) {
  auto it = open_.find(transfer_id);
  // An unknown id is ignored, since a cancel may arrive after the transfer has finished or failed.
  if (it == open_.end()) return;
  abandon_upload(*it->second);
  open_.erase(it);
}

Task<void> Uploads::start(proto::files::UploadStart request) {
  const std::string& id = request.transfer_id;
  // Counts what is open before any replacement, so at the limit a restart under an id already in
  // use is refused too.
  if (open_.size() >= kMaxOpenUploads) {
    proto::FileTransferMessage refusal =
        proto::files::TransferError{id, "Too many uploads at once"};
    co_await send_files_message_logged(channel_, std::move(refusal));
    co_return;
  }
  auto target = resolve_writable_path(service_.platform, request.remote_path);
  if (!target) {
    proto::FileTransferMessage refusal = proto::files::TransferError{id, target.error().message};
    co_await send_files_message_logged(channel_, std::move(refusal));
    co_return;
  }
  // A rename onto a folder would fail only after all data had arrived, so it is refused up front.
  // An existing regular file is accepted and gets replaced at the end.
  if (auto st = stat_follow(*target); st && S_ISDIR(st->st_mode)) {
    proto::FileTransferMessage refusal =
        proto::files::TransferError{id, "A folder with that name exists"};
    co_await send_files_message_logged(channel_, std::move(refusal));
    co_return;
  }
  auto upload = std::make_unique<Upload>();
  upload->target = *target;
  upload->file_size = request.file_size;
  if (service_.platform->before_use) service_.platform->before_use(*target);
  // The part file: a fresh name in the target's folder, never through a link.
  int create_error = 0;
  // From here on the file is reached through this descriptor and a bare name, so swapping a folder
  // in the path later does not redirect the upload.
  auto parent = open_parent_no_links(*target);
  if (!parent) {
    create_error = parent.error();
  } else {
    upload->dir = std::move(parent->dir);
    upload->target_name = parent->name;
    upload->part_name = unique_part_name(parent->name);
    auto job = create_job(upload->dir.get(), upload->part_name);
    std::string what = "part file create";
    auto opened =
        co_await async::run_blocking<int>(service_.blocking_pool, std::move(job), std::move(what));
    if (!opened)
      create_error = EIO;
    else if (*opened < 0)
      create_error = -*opened;
    else
      upload->file = Fd(*opened);
  }
  // Still 0 only if the descriptor was stored. A job that the pool could not run counts as EIO,
  // and nothing has entered open_ yet.
  if (create_error) {
    std::string text = "Cannot create " + request.remote_path + ": " + os_error_text(create_error);
    std::string tid = id;
    co_await reply_text(std::move(tid), std::move(text));
    co_return;
  }
  log()->info("Upload {} -> {} ({} bytes)", id, display_text(upload->target), upload->file_size);
  // A restart under the same id drops the earlier attempt, but only now that the new part file
  // exists; a failed start leaves the old one running.
  if (auto old = open_.find(id); old != open_.end()) {
    abandon_upload(*old->second);
    open_.erase(old);
  }
  open_[id] = std::move(upload);
  // No chunk will come for an empty file, so it is completed at once and the client gets
  // TransferComplete instead of an acknowledgement.
  if (request.file_size == 0) {
    std::string tid = id;
    co_await complete(std::move(tid), false);
    co_return;
  }
  proto::FileTransferMessage ack = proto::files::ChunkAck{id, kUploadStartAckIndex};
  auto sent = co_await send_files_message(channel_, std::move(ack));
  if (!sent) log()->warn("files channel send failed: {}", sent.error().message);
}

Task<void> Uploads::reply_text(std::string transfer_id, std::string text) {
  proto::FileTransferMessage error =
      proto::files::TransferError{std::move(transfer_id), std::move(text)};
  auto sent = co_await send_files_message(channel_, std::move(error));
  if (!sent) log()->warn("files channel send failed: {}", sent.error().message);
}

Task<void> Uploads::fail_chunk(std::string transfer_id, std::string text) {
  // The entry goes before the reply is awaited, so a chunk that arrives during the send finds no
  // upload and is dropped.
  if (auto it = open_.find(transfer_id); it != open_.end()) {
    abandon_upload(*it->second);
    open_.erase(it);
  }
  proto::FileTransferMessage error =
      proto::files::TransferError{std::move(transfer_id), std::move(text)};
  auto sent = co_await send_files_message(channel_, std::move(error));
  (void)sent;
}

Task<void> Uploads::chunk(proto::files::Chunk chunk) {
  auto it = open_.find(chunk.transfer_id);
  // Chunks still under way after a cancel or failure end here without a reply.
  if (it == open_.end()) co_return;
  // Refers to the object held by open_ and is used again after the write below, so the entry must
  // stay in place until then.
  Upload& upload = *it->second;
  std::string tid = chunk.transfer_id;
  std::string failure;
  if (chunk.chunk_index != upload.next_chunk) {
    failure = "Chunk out of order";
    co_await fail_chunk(std::move(tid), std::move(failure));
    co_return;
  }
  auto data = decode_chunk_base64(chunk.data_base64);
  if (!data) {
    failure = "Invalid chunk encoding: " + data.error().message;
    co_await fail_chunk(std::move(tid), std::move(failure));
    co_return;
  }
  const std::uint64_t n = data->size();
  // Capped instead of wrapping round to a small sum that would pass the size check. With 8 of 10
  // bytes received, a chunk of 3 makes 11 and is refused before anything is written.
  const std::uint64_t total = upload.received > UINT64_MAX - n ? UINT64_MAX : upload.received + n;
  if (total > upload.file_size) {
    failure = "More data than announced";
    co_await fail_chunk(std::move(tid), std::move(failure));
    co_return;
  }
  auto job = write_job(upload.file.get(), std::move(*data));
  std::string what = "part file write";
  auto written =
      co_await async::run_blocking<int>(service_.blocking_pool, std::move(job), std::move(what));
  if (!written || *written != 0) {
    failure = "Write failed: " + (written ? os_error_text(*written) : written.error().message);
    co_await fail_chunk(std::move(tid), std::move(failure));
    co_return;
  }
  // Progress moves on only after the write succeeded, so the counters describe what the part file
  // holds.
  upload.received = total;
  upload.next_chunk = chunk.chunk_index + 1;
  const std::uint64_t next = chunk.chunk_index == UINT64_MAX ? UINT64_MAX : chunk.chunk_index + 1;
  // Either the chunk count or the byte count can end the transfer: of 3 chunks, index 2 gives next
  // = 3. If the chunks run out before the bytes do, complete() refuses the file. The last chunk
  // gets no acknowledgement of its own.
  if (next >= chunk.total_chunks || upload.received >= upload.file_size) {
    co_await complete(std::move(tid), true);
    co_return;
  }
  proto::FileTransferMessage ack = proto::files::ChunkAck{chunk.transfer_id, chunk.chunk_index};
  auto sent = co_await send_files_message(channel_, std::move(ack));
  if (!sent) log()->warn("files channel send failed: {}", sent.error().message);
}

Task<void> Uploads::complete(std::string transfer_id, bool log_completion) {
  auto it = open_.find(transfer_id);
  if (it == open_.end()) co_return;
  Upload& upload = *it->second;
  std::string failure;
  if (upload.received < upload.file_size) {
    failure = "Less data than announced";
    co_await fail_chunk(std::move(transfer_id), std::move(failure));
    co_return;
  }
  // Flushed before the rename, so that a crash does not leave the final name on a file whose data
  // had not reached the disk.
  auto job = flush_job(upload.file.get());
  std::string what = "part file flush";
  auto flushed =
      co_await async::run_blocking<int>(service_.blocking_pool, std::move(job), std::move(what));
  if (!flushed || *flushed != 0) {
    failure = "Write failed: " + (flushed ? os_error_text(*flushed) : flushed.error().message);
    co_await fail_chunk(std::move(transfer_id), std::move(failure));
    co_return;
  }
  // Taken out of open_ before the rename, so neither cancel() nor the destructor can reach the
  // upload any more, while done keeps the names and the folder descriptor alive.
  std::unique_ptr<Upload> done = std::move(it->second);
  open_.erase(it);
  done->file = Fd();
  // Both names lie in the same folder, so the rename replaces an older file in one step and a
  // reader sees either the old content or the new.
  if (::renameat(done->dir.get(), done->part_name.c_str(), done->dir.get(),
                 done->target_name.c_str()) != 0) {
    // Saved at once, because the unlinkat below may overwrite errno.
    const int err = errno;
    ::unlinkat(done->dir.get(), done->part_name.c_str(), 0);
    proto::FileTransferMessage error = proto::files::TransferError{
        transfer_id, "Cannot save " + display_text(done->target) + ": " + os_error_text(err)};
    auto sent = co_await send_files_message(channel_, std::move(error));
    (void)sent;
    co_return;
  }
  if (log_completion)
    log()->info("Upload {} complete: {} ({} bytes)", transfer_id, display_text(done->target),
                done->received);
  proto::FileTransferMessage complete = proto::files::TransferComplete{transfer_id};
  auto sent = co_await send_files_message(channel_, std::move(complete));
  if (!sent) log()->warn("files channel send failed: {}", sent.error().message);
}

}  // namespace tq::core::files
