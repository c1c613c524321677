#include "upload.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "base/fd_write.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "file_ops.hpp"
#include "file_texts.hpp"
#include "task_waits.hpp"

namespace agent {

namespace {

// Partial names tried before giving up when something already stands at each.
constexpr int PARTIAL_ATTEMPTS = 8;

// Removes the partial file when the task ends while it is armed. Armed only once this task has created
// the file, and it removes the name only while it is still that file, so nothing that was there before
// or was put there since is ever removed.
class PartialGuard {
 public:
  PartialGuard() = default;
  PartialGuard(const PartialGuard&) = delete;
  PartialGuard& operator=(const PartialGuard&) = delete;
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
  const std::string& name() const { return name_; }
  FileId id() const { return id_; }

 private:
  std::shared_ptr<const UniqueFd> folder_;
  std::string name_;
  FileId id_;
  bool armed_ = false;
};

// The open partial file and the digest of what it holds; owned by the task and by the job writing it.
struct PartialFile {
  UniqueFd fd;
  Sha256 hash;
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
  std::shared_ptr<PartialFile> file;
  std::uint64_t received = 0;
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
  const auto state = co_await try_blocking(up->context.pool, std::move(probe));
  if (state && *state == TargetState::Folder)
    co_return Ending(FileError{std::string(file_text::FOLDER_AT_TARGET), FileErrorCode::Invalid});
  if (state && *state == TargetState::Other && !overwrite) {
    co_return Ending(FileError{std::string(file_text::TARGET_EXISTS), FileErrorCode::Exists});
  }

  auto make = [folder = *parts.parent] { return create_folders(folder); };
  const auto made = co_await try_blocking(up->context.pool, std::move(make));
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
  auto created = co_await try_blocking(up->context.pool, std::move(create));
  if (!created) {
    co_return Ending(file_error_from_io(file_text::CANNOT_CREATE_PARTIAL, background_task_failed()));
  }
  auto& file = created->file;
  if (!file) co_return Ending(file_error_from_io(file_text::CANNOT_CREATE_PARTIAL, file.error()));
  up->folder = std::move(created->folder);
  up->partial.arm(up->folder, std::move(created->name), file->id);
  up->file = std::make_shared<PartialFile>();
  up->file->fd = std::move(file->fd);
  co_return std::nullopt;
}

// One Data item: written, hashed and acknowledged.
asio::awaitable<std::optional<Ending>> take_data(std::shared_ptr<Upload> up, proto::Bytes bytes) {
  if (exceeds_announced(up->received, bytes.size(), up->request.size)) {
    co_return Ending(FileError{std::string(file_text::MORE_THAN_ANNOUNCED), FileErrorCode::Invalid});
  }
  const auto n = bytes.size();
  auto write = [file = up->file, bytes = std::move(bytes)] {
    auto written = base::write_all(file->fd.get(), bytes);
    if (written) file->hash.update(bytes);
    return written;
  };
  const auto written = co_await try_blocking(up->context.pool, std::move(write));
  if (!written || !*written) co_return Ending(io_failure(file_text::WRITE_FAILED, written));
  up->received += n;
  proto::FileMsg ack = proto::file::Ack{up->context.id, up->received};
  const auto sent = co_await file_send_cancellable(up->context.frames, up->context.token, std::move(ack));
  if (sent != SendOutcome::Sent) co_return Ending(Quiet{});
  co_return std::nullopt;
}

// The End item: the checks, the flush and the move into place.
asio::awaitable<Ending> finish(std::shared_ptr<Upload> up, Digest theirs) {
  const auto size = up->request.size;
  if (up->received != size) {
    co_return FileError{fmt::format(file_text::SIZE_MISMATCH, up->received, size), FileErrorCode::Mismatch};
  }
  // Every write job has ended, so the digest is the task's alone again.
  const auto ours = up->file->hash.finish();
  if (ours != theirs) {
    co_return FileError{fmt::format(file_text::DIGEST_MISMATCH, digest_hex(ours)), FileErrorCode::Mismatch};
  }
  auto flush = [file = up->file] {
    auto synced = sync_file(file->fd.get());
    if (synced) synced = file->fd.close();
    return synced;
  };
  const auto flushed = co_await try_blocking(up->context.pool, std::move(flush));
  if (!flushed || !*flushed) co_return io_failure(file_text::WRITE_FAILED, flushed);
  up->file.reset();
  if (up->context.token.is_cancelled()) co_return Quiet{};

  auto move = [folder = up->folder, partial = up->partial.name(), target = up->target_name,
               overwrite = up->request.overwrite,
               id = up->partial.id()] { return finalize_partial_file(folder->get(), partial, target, overwrite, id); };
  const auto moved = co_await try_blocking(up->context.pool, std::move(move));
  if (!moved) co_return io_failure(file_text::CANNOT_MOVE_INTO_PLACE, moved);
  if (!*moved) {
    if (moved->error().kind == base::IoKind::AlreadyExists) {
      co_return FileError{std::string(file_text::APPEARED_DURING_UPLOAD), FileErrorCode::Exists};
    }
    co_return file_error_from_io(file_text::CANNOT_MOVE_INTO_PLACE, moved->error());
  }
  up->partial.disarm();
  if (up->context.token.is_cancelled()) {
    base::log::warn(FILE_LOG_TARGET, file_text::LOG_UPLOAD_LEFT_IN_PLACE, up->context.id,
                    base::quoted_for_log(up->target));
    co_return Quiet{};
  }
  co_return Done{};
}

asio::awaitable<Ending> upload_steps(std::shared_ptr<Upload> up) {
  auto prepared = co_await prepare(up);
  if (prepared) co_return std::move(*prepared);
  proto::FileMsg ready = proto::file::UploadReady{up->context.id};
  const auto sent = co_await file_send_cancellable(up->context.frames, up->context.token, std::move(ready));
  if (sent != SendOutcome::Sent) co_return Quiet{};

  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (up->context.token.is_cancelled()) co_return Quiet{};
    auto item = up->queue.try_pop();
    if (!item) {
      if (up->queue.is_ended()) co_return Quiet{};
      co_await token_or_nonempty(up->context.token, up->queue, ex);
      continue;
    }
    if (auto* end = std::get_if<upload_item::End>(&*item)) {
      const auto digest = end->sha256;
      co_return co_await finish(up, digest);
    }
    auto data = std::move(std::get<upload_item::Data>(*item).bytes);
    auto taken = co_await take_data(up, std::move(data));
    if (taken) co_return std::move(*taken);
  }
}

}  // namespace

asio::awaitable<void> receive_upload(UploadRequest request, UploadQueue::Receiver queue, TransferContext context) {
  const auto id = context.id;
  base::log::info(FILE_LOG_TARGET, file_text::LOG_UPLOAD_START, id, base::quoted_for_log(request.path), request.size,
                  base::quoted_for_log(*context.user));
  auto up = std::make_shared<Upload>(std::move(request), std::move(queue), std::move(context));
  Ending ending = co_await upload_steps(up);
  up->file.reset();
  up->partial.remove();
  up->queue.drop();  // later items for this transfer are refused at once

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
}

}  // namespace agent
