#include "upload.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <deque>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "file_ops.hpp"
#include "file_texts.hpp"
#include "runtime/bell.hpp"
#include "runtime/blocking.hpp"
#include "runtime/spawn.hpp"
#include "upload_writer.hpp"

namespace agent {

namespace {

// Partial names tried before giving up when something already stands at each.
constexpr int PARTIAL_ATTEMPTS = 8;
// Chunks taken out of the queue that either of the writer's lanes has not finished; enough to keep both
// busy, few enough to bound what one upload holds beyond its queue.
constexpr std::size_t WRITER_DEPTH = 8;

// Removes the partial file when the task ends while it is armed. Armed only once this task has created
// the file, and it removes the name only while it is still that file, so nothing that was there before
// or was put there since is ever removed.
class PartialGuard {
 public:
  PartialGuard() = default;
  // Moved into the job that removes the file; the one moved from is disarmed.
  PartialGuard(PartialGuard&& other) noexcept
      : folder_(std::move(other.folder_)),
        name_(std::move(other.name_)),
        id_(other.id_),
        armed_(std::exchange(other.armed_, false)) {}
  PartialGuard& operator=(PartialGuard&&) = delete;
  ~PartialGuard() { remove(); }

  void arm(std::shared_ptr<const UniqueFd> folder, std::string name, FileId id) {
    folder_ = std::move(folder);
    name_ = std::move(name);
    id_ = id;
    armed_ = true;
  }
  void disarm() { armed_ = false; }
  void remove() {
    if (armed_) remove_partial_file(folder_->get(), name_, id_);
    armed_ = false;
  }
  bool armed() const { return armed_; }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<const UniqueFd> folder_;
  std::string name_;
  FileId id_;
  bool armed_ = false;
};

struct Quiet {};
struct Done {};
using Ending = std::variant<Done, Quiet, FileError>;

struct Upload {
  Upload(UploadRequest r, UploadQueue::Receiver q, TransferContext c)
      : request(std::move(r)), queue(std::move(q)), context(std::move(c)) {}
  UploadRequest request;
  UploadQueue::Receiver queue;
  TransferContext context;
  std::string target;
  // The target's folder, held from the start; the partial file and the target are names in it.
  std::shared_ptr<const UniqueFd> folder;
  std::string target_name;
  PartialGuard partial;
  // Rings the queue's bell after every chunk; holds the partial file open until the task ends.
  std::shared_ptr<UploadWriter> writer;
  std::uint64_t received = 0;  // written and acknowledged
  UniqueFd replaced;           // the file the upload replaced, let go of once the reply is out
};

FileError io_failure(std::string_view prefix, const std::optional<base::Result<void>>& result) {
  if (!result) return file_error_from_io(prefix, background_task_failed());
  return file_error_from_io(prefix, result->error());
}

// Steps up to UploadReady. Nothing here waits on the viewer.
asio::awaitable<std::optional<Ending>> prepare(std::shared_ptr<Upload> up) {
  auto checked = check_absolute_path(up->request.path);
  if (!checked) co_return Ending(std::move(checked.error()));
  const auto parts = split_target(*checked);
  // A path without a file name ("/d/x/..", "/") names a folder, whether or not it exists yet.
  if (!parts.file_name || !parts.parent) {
    co_return Ending(FileError{std::string(file_text::FOLDER_AT_TARGET), FileErrorCode::Invalid});
  }
  up->target = join_path(*parts.parent, *parts.file_name);
  up->target_name = *parts.file_name;

  const auto overwrite = up->request.overwrite;
  auto probe = [target = up->target] { return probe_target(target); };
  const auto state = co_await rt::try_blocking(up->context.pool, std::move(probe));
  if (state && *state == TargetState::Folder)
    co_return Ending(FileError{std::string(file_text::FOLDER_AT_TARGET), FileErrorCode::Invalid});
  if (state && *state == TargetState::Other && !overwrite) {
    co_return Ending(FileError{std::string(file_text::TARGET_EXISTS), FileErrorCode::Exists});
  }

  auto make = [folder = *parts.parent] { return create_folders(folder); };
  const auto made = co_await rt::try_blocking(up->context.pool, std::move(make));
  if (!made || !*made) co_return Ending(io_failure(file_text::CANNOT_CREATE_FOLDER, made));

  struct Created {
    std::shared_ptr<const UniqueFd> folder;
    std::string name;
    base::Result<CreatedFile> file;
  };
  auto create = [folder_path = *parts.parent, file_name = up->target_name]() -> Created {
    auto folder = open_folder(folder_path);
    if (!folder) return Created{nullptr, {}, std::unexpected(std::move(folder.error()))};
    auto held = std::make_shared<const UniqueFd>(std::move(*folder));
    const auto limit = folder_name_limit(held->get());
    for (int attempt = 1;; ++attempt) {
      auto name = partial_file_name(file_name, partial_file_token(), limit);
      auto file = create_partial_file(held->get(), name);
      // Anything already at the name, a planted link included, is left alone; the next name is tried.
      if (file || file.error().kind != base::IoKind::AlreadyExists || attempt == PARTIAL_ATTEMPTS) {
        return Created{std::move(held), std::move(name), std::move(file)};
      }
    }
  };
  auto created = co_await rt::try_blocking(up->context.pool, std::move(create));
  if (!created) {
    co_return Ending(file_error_from_io(file_text::CANNOT_CREATE_PARTIAL, background_task_failed()));
  }
  auto& file = created->file;
  if (!file) co_return Ending(file_error_from_io(file_text::CANNOT_CREATE_PARTIAL, file.error()));
  up->folder = std::move(created->folder);
  up->partial.arm(up->folder, std::move(created->name), file->id);
  up->writer =
      std::make_shared<UploadWriter>(std::move(file->fd), up->context.pool, up->queue.bell(), up->context.spares);
  co_return std::nullopt;
}

// Where the receiving stands. Items are taken ahead of the acknowledgements, but each one is begun on
// (as far as the queue's limit is concerned) only once every Data before it is acknowledged, and an End
// or an oversized Data waits until everything before it is written, hashed and acknowledged, so what
// the viewer sees is what one item at a time would show.
struct Receiving {
  std::deque<std::size_t> unacked;  // sizes of the chunks handed to the writer and not yet acknowledged
  std::size_t added = 0;            // chunks handed to the writer
  std::size_t acked = 0;
  std::size_t taken = 0;  // items taken from the queue
  std::size_t begun = 0;
  std::uint64_t taken_bytes = 0;
  std::optional<UploadItem> held;  // an End or an oversized Data, waiting for the writer
};

void begin_due(Receiving& r, UploadQueue::Receiver& queue) {
  for (; r.begun < r.taken && r.begun <= r.acked; ++r.begun) queue.begin_one();
}

// Acknowledges, in order, every chunk the writer has finished.
asio::awaitable<std::optional<Ending>> acknowledge(std::shared_ptr<Upload> up, Receiving& r,
                                                   UploadWriter::Progress progress) {
  while (r.acked < progress.written) {
    up->received += r.unacked.front();
    r.unacked.pop_front();
    ++r.acked;
    begin_due(r, up->queue);
    proto::FileMsg ack = proto::file::Ack{up->context.id, up->received};
    const auto sent = co_await file_send_cancellable(up->context.frames, up->context.token, std::move(ack));
    if (sent != SendOutcome::Sent) co_return Ending(Quiet{});
  }
  if (progress.error) co_return Ending(file_error_from_io(file_text::WRITE_FAILED, *progress.error));
  co_return std::nullopt;
}

// The End item: the checks, the flush and the move into place.
asio::awaitable<Ending> finish(std::shared_ptr<Upload> up, Digest theirs) {
  const auto size = up->request.size;
  if (up->received != size) {
    co_return FileError{fmt::format(file_text::SIZE_MISMATCH, up->received, size), FileErrorCode::Mismatch};
  }
  // The writer is idle, so the digest and the file are the task's alone again.
  const auto ours = up->writer->digest();
  if (ours != theirs) {
    co_return FileError{fmt::format(file_text::DIGEST_MISMATCH, digest_hex(ours)), FileErrorCode::Mismatch};
  }
  auto flush = [writer = up->writer] { return writer->flush(); };
  const auto flushed = co_await rt::try_blocking(up->context.pool, std::move(flush));
  if (!flushed || !*flushed) co_return io_failure(file_text::WRITE_FAILED, flushed);
  if (up->context.token.is_cancelled()) co_return Quiet{};

  // By the written file's descriptor, which whatever is put at the partial name cannot change.
  auto move = [folder = up->folder, partial = up->partial.name(), target = up->target_name,
               overwrite = up->request.overwrite, writer = up->writer] {
    return finalize_partial_file(folder->get(), partial, target, overwrite, writer->descriptor());
  };
  auto moved = co_await rt::try_blocking(up->context.pool, std::move(move));
  if (!moved) co_return file_error_from_io(file_text::CANNOT_MOVE_INTO_PLACE, background_task_failed());
  if (!*moved) {
    if (moved->error().kind == base::IoKind::AlreadyExists) {
      co_return FileError{std::string(file_text::APPEARED_DURING_UPLOAD), FileErrorCode::Exists};
    }
    co_return file_error_from_io(file_text::CANNOT_MOVE_INTO_PLACE, moved->error());
  }
  up->replaced = std::move(**moved);
  up->partial.disarm();
  if (up->context.token.is_cancelled()) {
    base::log::warn(FILE_LOG_TARGET, file_text::LOG_UPLOAD_LEFT_IN_PLACE, up->context.id,
                    base::quoted_for_log(up->target));
    co_return Quiet{};
  }
  co_return Done{};
}

// Closes the partial file and removes it unless it went into place. Both on the pool: once the file has no
// name left, freeing a large file's blocks takes tens of milliseconds, which on the connection's strand would
// hold up that viewer's traffic. The reply waits for it, so the partial file is gone once an Error is out.
asio::awaitable<void> let_go_of_partial(std::shared_ptr<Upload> up) {
  if (!up->writer && !up->partial.armed()) co_return;
  if (up->writer) up->writer->stop();
  auto let_go = [writer = std::move(up->writer), partial = std::move(up->partial)]() mutable {
    writer.reset();  // a write or hash under way still holds it; its job closes the file then
    partial.remove();
  };
  // Refused, the job is dropped here, and the guard inside it removes the file as it goes.
  const auto done = co_await rt::try_blocking(up->context.pool, std::move(let_go));
  (void)done;
}

// Until the queue's bell rings (an item, the registry letting go, the writer's progress, the token); the
// caller looks at everything again.
asio::awaitable<void> wait_for_news(std::shared_ptr<Upload> up) {
  const auto ex = co_await asio::this_coro::executor;
  co_await up->queue.async_wait_ring(ex, asio::use_awaitable);
}

asio::awaitable<Ending> upload_steps(std::shared_ptr<Upload> up) {
  // The token rings the bell too, so that each wait is on the bell alone.
  const auto ex = co_await asio::this_coro::executor;
  const rt::TaskGuard token_watch(
      rt::spawn_abortable(ex, rt::ring_when_cancelled(up->context.token, up->queue.bell())));
  auto prepared = co_await prepare(up);
  if (prepared) co_return std::move(*prepared);
  proto::FileMsg ready = proto::file::UploadReady{up->context.id};
  const auto sent = co_await file_send_cancellable(up->context.frames, up->context.token, std::move(ready));
  if (sent != SendOutcome::Sent) co_return Quiet{};

  Receiving r;
  for (;;) {
    if (up->context.token.is_cancelled()) co_return Quiet{};
    up->queue.take_ring();
    const auto progress = up->writer->progress();
    auto acked = co_await acknowledge(up, r, progress);
    if (acked) co_return std::move(*acked);

    if (r.held) {
      if (r.acked < r.added) {
        co_await wait_for_news(up);
        continue;
      }
      if (up->writer->ring_when_hashed(r.added)) {
        co_await wait_for_news(up);
        continue;
      }
      if (auto* end = std::get_if<upload_item::End>(&*r.held)) {
        const auto digest = end->sha256;
        co_return co_await finish(up, digest);
      }
      co_return FileError{std::string(file_text::MORE_THAN_ANNOUNCED), FileErrorCode::Invalid};
    }
    // Each chunk written rings, so a lagging write lane needs no request; the hashing is asked to ring.
    if (r.added - progress.written >= WRITER_DEPTH) {
      co_await wait_for_news(up);
      continue;
    }
    if (r.added - progress.hashed >= WRITER_DEPTH && up->writer->ring_when_hashed(r.added - WRITER_DEPTH + 1)) {
      co_await wait_for_news(up);
      continue;
    }
    auto item = up->queue.try_pop();
    if (!item) {
      if (up->queue.is_ended()) co_return Quiet{};
      co_await wait_for_news(up);
      continue;
    }
    ++r.taken;
    begin_due(r, up->queue);
    auto* data = std::get_if<upload_item::Data>(&*item);
    if (!data || exceeds_announced(r.taken_bytes, data->data().size(), up->request.size)) {
      r.held = std::move(item);
      continue;
    }
    const auto n = data->data().size();
    r.taken_bytes += n;
    r.unacked.push_back(n);
    ++r.added;
    up->writer->add(std::move(*data));
  }
}

}  // namespace

asio::awaitable<void> receive_upload(UploadRequest request, UploadQueue::Receiver queue, TransferContext context) {
  const auto id = context.id;
  base::log::info(FILE_LOG_TARGET, file_text::LOG_UPLOAD_START, id, base::quoted_for_log(request.path), request.size,
                  base::quoted_for_log(*context.user));
  auto up = std::make_shared<Upload>(std::move(request), std::move(queue), std::move(context));
  Ending ending = co_await upload_steps(up);
  up->queue.drop();  // later items for this transfer are refused at once
  co_await let_go_of_partial(up);

  if (auto* error = std::get_if<FileError>(&ending)) {
    base::log::warn(FILE_LOG_TARGET, file_text::LOG_UPLOAD_FAILED, id, base::quoted_for_log(up->request.path),
                    error_text_for_log(*error, up->request.path));
    co_await send_file_error(up->context.frames, id, std::move(*error));
  } else if (std::holds_alternative<Quiet>(ending)) {
    base::log::info(FILE_LOG_TARGET, file_text::LOG_UPLOAD_QUIET, id, base::quoted_for_log(*up->context.user));
  } else {
    base::log::info(FILE_LOG_TARGET, file_text::LOG_UPLOAD_DONE, id, base::quoted_for_log(up->request.path));
    proto::FileMsg done = proto::file::UploadDone{id};
    co_await send_file_msg(up->context.frames, std::move(done));
  }
  // Freeing the replaced file's data is the last thing, and a slow one for a large file: off the strand.
  if (up->replaced) {
    auto let_go = [replaced = std::move(up->replaced)]() mutable { replaced.reset(); };
    (void)rt::spawn_blocking(*up->context.pool, std::move(let_go));  // refused: it goes here and now
  }
}

}  // namespace agent
