#include "download.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cstring>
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
// A stopped reader starts again only once the task has taken this many down, so that each job on the
// pool reads a few chunks instead of one.
constexpr std::size_t READ_RESUME = READ_AHEAD / 2;

using ReadChanges = rt::AsyncQueue<std::monostate>;

// A chunk read, already encoded as the Chunk message that carries it.
struct ReadChunk {
  OutgoingFrame frame;
  std::size_t size = 0;
};

// Reads the file in order on the blocking pool into Chunk messages, the bytes read straight after the
// message's head, and hashes them in a second lane, so that hashing one chunk (the slowest step) overlaps
// reading the next and neither waits for the other or for the task. Keeps up to READ_AHEAD chunks ready
// for the task, which takes each one once it is hashed; the connection's strand only queues the frames.
// Shared by the task and its jobs, so that a job the task no longer waits for still owns what it touches.
class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  ReadAhead(std::uint32_t id, UniqueFd fd, std::uint64_t size, std::shared_ptr<rt::BlockingPool> pool,
            ReadChanges::Sender changes, std::shared_ptr<SpareBuffers> spares)
      : id_(id),
        fd_(std::move(fd)),
        left_(size),
        pool_(std::move(pool)),
        changes_(std::move(changes)),
        spares_(std::move(spares)) {}

  // The next chunk read and hashed: one of bytes, one of size 0 at the end of the file, or the read's
  // error; nothing yet when the jobs have not got there.
  std::optional<base::Result<ReadChunk>> take() {
    std::optional<base::Result<ReadChunk>> out;
    {
      std::lock_guard lock(mutex_);
      if (hashed_ > 0) {
        out.emplace(std::move(ready_.front()));
        ready_.pop_front();
        --hashed_;
      } else if (ready_.empty() && ended_) {
        out.emplace(ReadChunk{});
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
      if (reading_ || ended_ || stopped_ || ready_.size() > READ_RESUME) return;
      reading_ = true;
    }
    auto job = [self = shared_from_this()] { self->read_lane(); };
    if (!rt::spawn_blocking(*pool_, std::move(job))) finish_with(std::unexpected(background_task_failed()));
  }

 private:
  void read_lane() {
    for (;;) {
      std::size_t want = 0;
      {
        std::lock_guard lock(mutex_);
        if (stopped_ || ready_.size() >= READ_AHEAD) {
          reading_ = false;
          return;
        }
        want = static_cast<std::size_t>(std::min(left_, FILE_CHUNK_SIZE));
      }
      // Never read past `size`: a file that grows after opening is sent as long as it was.
      if (want == 0) return finish_with({});
      // A buffer handed back once an earlier chunk went out has this size already: nothing to zero. Every
      // byte of it that goes out is read anew.
      auto payload = spares_ ? spares_->take() : proto::Bytes{};
      const auto head_bytes = proto::file_chunk_head(id_, want);
      const auto head = head_bytes.size();
      payload.resize(head + want);
      std::copy(head_bytes.begin(), head_bytes.end(), payload.begin());
      const auto got = read_some(fd_.get(), std::span(payload).subspan(head));
      if (!got) return finish_with(std::unexpected(std::move(got.error())));
      if (*got == 0) return finish_with({});
      if (*got < want) {
        // A short read: the head announces the bytes there are.
        const auto shorter = proto::file_chunk_head(id_, *got);
        std::memmove(payload.data() + shorter.size(), payload.data() + head, *got);
        std::copy(shorter.begin(), shorter.end(), payload.begin());
        payload.resize(shorter.size() + *got);
      }
      {
        std::lock_guard lock(mutex_);
        left_ -= *got;
        ready_.push_back(ReadChunk{OutgoingFrame{proto::Channel::File, std::move(payload)}, *got});
      }
      start_hashing();
    }
  }

  void start_hashing() {
    {
      std::lock_guard lock(mutex_);
      if (hashing_) return;
      hashing_ = true;
    }
    auto job = [self = shared_from_this()] { self->hash_lane(); };
    if (!rt::spawn_blocking(*pool_, std::move(job))) hashing_refused();
  }

  // Without a hasher nothing read can go: the task meets that error next. No hasher runs, so nothing
  // refers to the chunks dropped here.
  void hashing_refused() {
    {
      std::lock_guard lock(mutex_);
      ready_.clear();
      ready_.push_back(std::unexpected(background_task_failed()));
      hashed_ = 1;
      ended_ = true;
      hashing_ = false;
    }
    (void)changes_.try_push(std::monostate{});
  }

  // Hashes the chunks read, in order. Each stays in `ready_`, untouched by anyone else, until it is hashed.
  void hash_lane() {
    for (;;) {
      const ReadChunk* next = nullptr;
      {
        std::lock_guard lock(mutex_);
        while (hashed_ < ready_.size() && !ready_[hashed_]) ++hashed_;  // an error has nothing to hash
        if (stopped_ || hashed_ == ready_.size()) {
          hashing_ = false;
          break;
        }
        next = &*ready_[hashed_];
      }
      const auto& payload = next->frame.payload;
      hash_.update(std::span(payload).last(next->size));
      {
        std::lock_guard lock(mutex_);
        ++hashed_;
      }
      (void)changes_.try_push(std::monostate{});  // Full: a notice is waiting already
    }
    (void)changes_.try_push(std::monostate{});
  }

  // The end of the reading: the end of the file, or an error that the task meets in its turn.
  void finish_with(base::Result<void> last) {
    {
      std::lock_guard lock(mutex_);
      if (!last) ready_.push_back(std::unexpected(std::move(last.error())));
      ended_ = true;
      reading_ = false;
    }
    start_hashing();  // passes an error on, and tells the task
  }

  const std::uint32_t id_;
  UniqueFd fd_;
  Sha256 hash_;
  std::mutex mutex_;
  // Guarded by `mutex_`. The first `hashed_` chunks of `ready_` are hashed; the hasher alone reads the next.
  std::deque<base::Result<ReadChunk>> ready_;
  std::size_t hashed_ = 0;
  std::uint64_t left_;
  bool reading_ = false;
  bool hashing_ = false;
  bool ended_ = false;
  bool stopped_ = false;
  std::shared_ptr<rt::BlockingPool> pool_;
  ReadChanges::Sender changes_;
  std::shared_ptr<SpareBuffers> spares_;
};

// Until the reader has news (a chunk read or hashed, the end) or the token fires.
asio::awaitable<void> read_or_cancelled(ReadChanges::Receiver& changes, rt::CancellationToken token) {
  auto read = [&changes](auto ex, auto done) { return changes.async_wait_nonempty(ex, std::move(done)); };
  auto stopped = [token](auto ex, auto done) { return token.async_wait(ex, std::move(done)); };
  co_await rt::first_ready(std::move(read), std::move(stopped));
}

asio::awaitable<Ending> download_steps(std::string path, AckedBytes::Reader& acked, const TransferContext& context) {
  auto checked = check_absolute_path(path);
  if (!checked) co_return std::move(checked.error());
  auto open = [target = *checked] { return open_for_download(target); };
  auto opened = co_await rt::try_blocking(context.pool, std::move(open));
  if (!opened) co_return job_failed(file_text::CANNOT_OPEN);
  if (!*opened) co_return std::move(opened->error());
  const std::uint64_t size = (*opened)->size;
  auto [notices, changes] = ReadChanges::make(1);
  auto reader = std::make_shared<ReadAhead>(context.id, std::move((*opened)->fd), size, context.pool,
                                            std::move(notices), context.spares);
  // The job may still be reading when the task ends; it stops at its next chunk.
  struct StopReader {
    std::shared_ptr<ReadAhead> reader;
    ~StopReader() { reader->stop(); }
  } stop_reader{reader};

  proto::FileMsg begin = proto::file::DownloadBegin{context.id, size};
  const auto began = co_await file_send_cancellable(context.frames, context.token, std::move(begin));
  if (began != SendOutcome::Sent) co_return Quiet{};
  reader->start();

  std::uint64_t sent = 0;
  while (sent < size) {
    const std::uint64_t want = std::min(size - sent, FILE_CHUNK_SIZE);
    if (!window_allows(sent, acked.current(), want)) {
      if (context.token.is_cancelled()) co_return Quiet{};
      if (acked.take_change()) continue;
      if (acked.writers_gone()) co_return Quiet{};
      auto changed = [&acked](auto ex, auto done) { return acked.async_wait_change(ex, std::move(done)); };
      auto stopped = [token = context.token](auto ex, auto done) { return token.async_wait(ex, std::move(done)); };
      co_await rt::first_ready(std::move(changed), std::move(stopped));
      continue;
    }
    (void)changes.try_pop();
    auto bytes = reader->take();
    if (!bytes) {
      if (context.token.is_cancelled()) co_return Quiet{};
      co_await read_or_cancelled(changes, context.token);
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
    co_await read_or_cancelled(changes, context.token);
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
