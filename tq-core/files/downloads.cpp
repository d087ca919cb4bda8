/*
 * Streams one shared file to the viewer as a series of base64 chunks. The path is first resolved
 * by the sharing policy, then opened and read by jobs on the blocking pool, so that disk waits do
 * not hold up the coroutine's executor. The coroutine owns the descriptor and reads strictly one
 * chunk after another, checking for cancellation and for the session's rights before each read.
 * Whatever goes wrong is written to one failure text, which is sent as a single TransferError at
 * the end.
 */
#include "tq-core/files/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "tq-base/base64.hpp"
#include "tq-base/log.hpp"
#include "tq-core/async/blocking.hpp"
#include "tq-core/files/path_policy.hpp"

namespace tq::core::files {
namespace {

auto log() { return base::logger("tq_core::files"); }

struct Opened {
  int fd = -1;  // owned by the caller once returned
  int error = 0;
  bool regular = false;
  std::uint64_t size = 0;
};

// Never follows a link and never blocks on a FIFO: the open does not wait for a writer, and
// anything but a regular file is refused by its own metadata.
Opened open_for_download(const std::string& path) {
  Opened out;
  auto fd = open_no_links(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    out.error = fd.error();
    return out;
  }
  // The type and size come from the open descriptor, not from the path, so they describe the very
  // file that will be read even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    out.error = errno;
    return out;
  }
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.fd = fd->release();
  return out;
}

// The blocking jobs are made outside the coroutine frame (g++ 12 and lambdas in coroutines).
std::function<Opened()> open_job_for(std::string path) {
  return [path] { return open_for_download(path); };
}

// A failed read comes back as the negated errno, because errno belongs to the pool thread and
// could not be read by the coroutine afterwards. An interrupted read is repeated. The job shares
// the buffer but only borrows the descriptor, which must stay open until it finishes.
std::function<long()> read_job_for(int fd, std::shared_ptr<std::vector<std::uint8_t>> buffer) {
  return [fd, buffer]() -> long {
    while (true) {
      ssize_t n = ::read(fd, buffer->data(), buffer->size());
      if (n >= 0) return static_cast<long>(n);
      if (errno != EINTR) return -errno;
    }
  };
}

}  // namespace

// Rounds up without adding to the size first, which could overflow near the maximum: 24,576 bytes
// give 2 chunks and 30,000 give 3, the last holding 5,424 bytes. An empty file still counts as 1.
std::uint64_t download_total_chunks(std::uint64_t file_size) {
  std::uint64_t n = file_size / kDownloadChunkSize + (file_size % kDownloadChunkSize ? 1 : 0);
  return n < 1 ? 1 : n;
}

Task<void> send_download(std::string transfer_id, std::string remote_path,
                         std::shared_ptr<Channel> channel, CancelledTransfers cancelled,
                         FilesSession session, FilesService service) {
  std::string failure;
  Fd file;
  // The loop body runs once; it exists so that a break from any step reaches the shared error
  // report below it.
  do {
    auto ctx = shared_path_context(service.platform);
    auto allowed = resolve_shared_path(ctx, remote_path, false);
    if (!allowed) {
      failure = allowed.error().message;
      break;
    }
    const std::string path = *allowed;
    if (service.platform->before_use) service.platform->before_use(path);
    auto open_job = open_job_for(path);
    std::string what = "download open";
    auto opened =
        co_await async::run_blocking<Opened>(service.blocking_pool, std::move(open_job), what);
    if (!opened) {
      failure = "background task failed";
      break;
    }
    if (opened->error) {
      failure = "Cannot open " + remote_path + ": " + os_error_text(opened->error);
      break;
    }
    // Ownership is taken before the type check, so the descriptor of a refused folder or device is
    // closed as well.
    file = Fd(opened->fd);
    if (!opened->regular) {
      failure = "Only regular files can be downloaded";
      break;
    }
    const std::uint64_t file_size = opened->size;
    const std::uint64_t total = download_total_chunks(file_size);
    const std::string file_name = display_text(last_name(path).value_or(""));
    log()->info("Download {}: {} ({} bytes, {} chunks)", transfer_id, display_text(path), file_size,
                total);
    proto::FileTransferMessage info =
        proto::files::DownloadInfo{transfer_id, file_name, file_size, total};
    auto sent = co_await send_files_message(channel, std::move(info));
    if (!sent) {
      failure = sent.error().message;
      break;
    }
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(kDownloadChunkSize, 0);
    const int fd = file.get();
    std::uint64_t index = 0;
    std::uint64_t bytes_sent = 0;
    while (true) {
      bool was_cancelled = false;
      {
        auto set = cancelled->lock();
        // Erasing both tests for the cancellation and uses it up, so the entry does not also stop
        // a later download with the same ID.
        was_cancelled = set->erase(transfer_id) > 0;
      }
      if (was_cancelled) {
        failure = "cancelled";
        break;
      }
      // A right withdrawn during the download ends it here.
      if (!session.allowed()) {
        failure = std::string(kNotPermitted);
        break;
      }
      auto read_job = read_job_for(fd, buffer);
      what = "download read";
      auto read =
          co_await async::run_blocking<long>(service.blocking_pool, std::move(read_job), what);
      if (!read) {
        failure = read.error().message;
        break;
      }
      if (*read < 0) {
        failure = os_error_text(static_cast<int>(-*read));
        break;
      }
      const auto n = static_cast<std::size_t>(*read);
      // End of file before the announced number of chunks stops the loop. On the first pass an
      // empty read goes on, so an empty file is sent as one chunk without data.
      if (n == 0 && index != 0) break;
      proto::FileTransferMessage chunk = proto::files::Chunk{
          transfer_id, index, total, base::base64_encode(std::span(buffer->data(), n))};
      auto chunk_sent = co_await send_files_message(channel, std::move(chunk));
      if (!chunk_sent) {
        failure = chunk_sent.error().message;
        break;
      }
      bytes_sent += n;
      ++index;
      // The announced total is also the upper limit: data appended to the file after the open does
      // not add chunks beyond it.
      if (n == 0 || index >= total) break;
    }
    if (!failure.empty()) break;
    // A file that shrank after DownloadInfo would otherwise arrive short but complete.
    if (bytes_sent < file_size) {
      failure = "The file changed during the download";
      break;
    }
    proto::FileTransferMessage complete = proto::files::TransferComplete{transfer_id};
    auto done = co_await send_files_message(channel, std::move(complete));
    if (!done) failure = done.error().message;
  } while (false);
  if (failure.empty()) co_return;
  log()->warn("Download {} failed: {}", transfer_id, failure);
  proto::FileTransferMessage error = proto::files::TransferError{transfer_id, failure};
  auto sent = co_await send_files_message(channel, std::move(error));
  (void)sent;
}

}  // namespace tq::core::files
