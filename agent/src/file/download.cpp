#include "download.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "file_ops.hpp"
#include "file_texts.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"

namespace agent {

namespace {

struct Quiet {};
struct Done {
  std::uint64_t sent = 0;
};
using Ending = std::variant<Done, Quiet, FileError>;

FileError job_failed(std::string_view prefix) { return file_error_from_io(prefix, background_task_failed()); }

// Chunks read ahead of the window: enough that the next chunk is there when the window opens, few
// enough to bound what one download holds.
constexpr std::size_t READ_AHEAD = 4;

using ReadChanges = rt::AsyncQueue<std::monostate>;

// A chunk read, already encoded as the Chunk message that carries it.
struct ReadChunk {
  OutgoingFrame frame;
  std::size_t size = 0;
};

// Reads the file in order on the blocking pool, hashing and encoding what it reads, and keeps up to
// READ_AHEAD chunks ready for the task, so that reading, hashing and encoding overlap sending, no chunk
// waits for a job to start, and the connection's strand only queues the frames.
// Shared by the task and its job, so that a job the task no longer waits for still owns what it touches.
class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  ReadAhead(std::uint32_t id, UniqueFd fd, std::uint64_t size, std::shared_ptr<rt::BlockingPool> pool,
            ReadChanges::Sender changes)
      : id_(id), fd_(std::move(fd)), left_(size), pool_(std::move(pool)), changes_(std::move(changes)) {}

  // The next chunk read: one of bytes, one of size 0 at the end of the file, or the read's error; nothing
  // yet when the job has not got there.
  std::optional<base::Result<ReadChunk>> take() {
    std::optional<base::Result<ReadChunk>> out;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) {
        if (ended_) out.emplace(ReadChunk{});
      } else {
        out.emplace(std::move(ready_.front()));
        ready_.pop_front();
      }
    }
    start();
    return out;
  }
  // Only once take() has reported the end: the digest of everything read.
  Digest digest() { return hash_.finish(); }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  void start() {
    {
      std::lock_guard lock(mutex_);
      if (running_ || ended_ || stopped_ || ready_.size() >= READ_AHEAD) return;
      running_ = true;
    }
    auto job = [self = shared_from_this()] { self->run(); };
    if (rt::spawn_blocking(*pool_, std::move(job))) return;
    finish_with(std::unexpected(background_task_failed()));
  }

 private:
  void run() {
    for (;;) {
      std::size_t want = 0;
      {
        std::lock_guard lock(mutex_);
        if (stopped_ || ready_.size() >= READ_AHEAD) {
          running_ = false;
          return;
        }
        want = static_cast<std::size_t>(std::min(left_, FILE_CHUNK_SIZE));
      }
      // Never read past `size`: a file that grows after opening is sent as long as it was.
      auto bytes = want == 0 ? base::Result<proto::Bytes>(proto::Bytes{}) : read_some(fd_.get(), want);
      if (!bytes || bytes->empty()) {
        finish_with(bytes ? base::Result<void>{} : std::unexpected(std::move(bytes.error())));
        return;
      }
      hash_.update(*bytes);
      const auto n = bytes->size();
      ReadChunk chunk{file_frame(proto::file::Chunk{id_, std::move(*bytes)}), n};
      {
        std::lock_guard lock(mutex_);
        left_ -= n;
        ready_.push_back(std::move(chunk));
      }
      (void)changes_.try_push(std::monostate{});  // Full: a notice is waiting already
    }
  }
  // The end of the reading: the end of the file, or an error that the task meets in its turn.
  void finish_with(base::Result<void> last) {
    {
      std::lock_guard lock(mutex_);
      if (!last) ready_.push_back(std::unexpected(std::move(last.error())));
      ended_ = true;
      running_ = false;
    }
    (void)changes_.try_push(std::monostate{});
  }

  const std::uint32_t id_;
  UniqueFd fd_;
  Sha256 hash_;
  std::mutex mutex_;
  // Guarded by `mutex_`.
  std::deque<base::Result<ReadChunk>> ready_;
  std::uint64_t left_;
  bool running_ = false;
  bool ended_ = false;
  bool stopped_ = false;
  std::shared_ptr<rt::BlockingPool> pool_;
  ReadChanges::Sender changes_;
};

asio::awaitable<Ending> download_steps(std::string path, AckedBytes::Reader& acked, const TransferContext& context) {
  auto checked = check_absolute_path(path);
  if (!checked) co_return std::move(checked.error());
  auto open = [target = *checked] { return open_for_download(target); };
  auto opened = co_await rt::try_blocking(context.pool, std::move(open));
  if (!opened) co_return job_failed(file_text::CANNOT_OPEN);
  if (!*opened) co_return std::move(opened->error());
  const std::uint64_t size = (*opened)->size;
  auto [notices, changes] = ReadChanges::make(1);
  auto reader =
      std::make_shared<ReadAhead>(context.id, std::move((*opened)->fd), size, context.pool, std::move(notices));
  // The job may still be reading when the task ends; it stops at its next chunk.
  struct StopReader {
    std::shared_ptr<ReadAhead> reader;
    ~StopReader() { reader->stop(); }
  } stop_reader{reader};

  proto::FileMsg begin = proto::file::DownloadBegin{context.id, size};
  const auto began = co_await file_send_cancellable(context.frames, context.token, std::move(begin));
  if (began != SendOutcome::Sent) co_return Quiet{};
  reader->start();

  const auto ex = co_await asio::this_coro::executor;
  std::uint64_t sent = 0;
  while (sent < size) {
    const std::uint64_t want = std::min(size - sent, FILE_CHUNK_SIZE);
    if (!window_allows(sent, acked.current(), want)) {
      if (context.token.is_cancelled()) co_return Quiet{};
      if (acked.take_change()) continue;
      if (acked.writers_gone()) co_return Quiet{};
      auto stopped = context.token.async_wait(ex, asio::use_awaitable);
      auto changed = acked.async_wait_change(ex, asio::use_awaitable);
      co_await rt::first_of(std::move(stopped), std::move(changed));
      continue;
    }
    (void)changes.try_pop();
    auto bytes = reader->take();
    if (!bytes) {
      if (context.token.is_cancelled()) co_return Quiet{};
      auto stopped = context.token.async_wait(ex, asio::use_awaitable);
      auto read = changes.async_wait_nonempty(ex, asio::use_awaitable);
      co_await rt::first_of(std::move(stopped), std::move(read));
      continue;
    }
    if (!*bytes) co_return file_error_from_io(file_text::READ_FAILED, bytes->error());
    if ((*bytes)->size == 0) break;  // the file ended early: the digest covers what was sent
    const auto n = (*bytes)->size;
    const auto out = co_await send_watching(context.frames, context.token, std::move((*bytes)->frame));
    if (out != SendOutcome::Sent) co_return Quiet{};
    sent += n;
  }
  // Everything up to `size` was read or the file ended: the reader has finished hashing.
  for (;;) {
    (void)changes.try_pop();
    auto last = reader->take();
    if (last && *last && (*last)->size == 0) break;
    if (context.token.is_cancelled()) co_return Quiet{};
    auto stopped = context.token.async_wait(ex, asio::use_awaitable);
    auto hashed = changes.async_wait_nonempty(ex, asio::use_awaitable);
    co_await rt::first_of(std::move(stopped), std::move(hashed));
  }
  proto::FileMsg end = proto::file::DownloadEnd{context.id, reader->digest()};
  const auto ended = co_await file_send_cancellable(context.frames, context.token, std::move(end));
  if (ended != SendOutcome::Sent) co_return Quiet{};
  co_return Done{sent};
}

}  // namespace

asio::awaitable<void> send_download(std::string path, AckedBytes::Reader acked, TransferContext context) {
  const auto id = context.id;
  base::log::info(FILE_LOG_TARGET, file_text::LOG_DOWNLOAD_START, id, base::quoted_for_log(path),
                  base::quoted_for_log(*context.user));
  Ending ending = co_await download_steps(path, acked, context);
  if (auto* error = std::get_if<FileError>(&ending)) {
    base::log::warn(FILE_LOG_TARGET, file_text::LOG_DOWNLOAD_FAILED, id, base::quoted_for_log(path),
                    error_text_for_log(*error, path));
    co_await send_file_error(context.frames, id, std::move(*error));
  } else if (std::holds_alternative<Quiet>(ending)) {
    base::log::info(FILE_LOG_TARGET, file_text::LOG_DOWNLOAD_QUIET, id, base::quoted_for_log(*context.user));
  } else {
    base::log::info(FILE_LOG_TARGET, file_text::LOG_DOWNLOAD_DONE, id, base::quoted_for_log(path),
                    std::get<Done>(ending).sent);
  }
}

}  // namespace agent
