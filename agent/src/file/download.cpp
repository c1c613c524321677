#include "download.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "file_ops.hpp"
#include "file_texts.hpp"
#include "task_waits.hpp"

namespace agent {

namespace {

struct Quiet {};
struct Done {
  std::uint64_t sent = 0;
};
using Ending = std::variant<Done, Quiet, FileError>;

// The open file and the digest of what was sent; owned by the task and by the job reading it.
struct SourceFile {
  UniqueFd fd;
  Sha256 hash;
};

FileError job_failed(std::string_view prefix) { return file_error_from_io(prefix, background_task_failed()); }

asio::awaitable<Ending> download_steps(std::string path, AckedBytesReader& acked, const TransferContext& context) {
  auto checked = check_absolute_path(path);
  if (!checked) co_return std::move(checked.error());
  auto open = [target = *checked] { return open_for_download(target); };
  auto opened = co_await try_blocking(context.pool, std::move(open));
  if (!opened) co_return job_failed(file_text::CANNOT_OPEN);
  if (!*opened) co_return std::move(opened->error());
  const std::uint64_t size = (*opened)->size;
  auto file = std::make_shared<SourceFile>();
  file->fd = std::move((*opened)->fd);

  proto::FileMsg begin = proto::file::DownloadBegin{context.id, size};
  const auto began = co_await file_send_cancellable(context.frames, context.token, std::move(begin));
  if (began != SendOutcome::Sent) co_return Quiet{};

  const auto ex = co_await asio::this_coro::executor;
  std::uint64_t sent = 0;
  while (sent < size) {
    const std::uint64_t want = std::min(size - sent, FILE_CHUNK_SIZE);
    if (!window_allows(sent, acked.current(), want)) {
      if (context.token.is_cancelled()) co_return Quiet{};
      if (acked.take_change()) continue;
      if (acked.writer_gone()) co_return Quiet{};
      co_await token_or_nonempty(context.token, acked.changes(), ex);
      continue;
    }
    auto read = [file, want] {
      auto bytes = read_some(file->fd.get(), static_cast<std::size_t>(want));
      if (bytes) file->hash.update(*bytes);
      return bytes;
    };
    auto bytes = co_await try_blocking(context.pool, std::move(read));
    if (!bytes) co_return job_failed(file_text::READ_FAILED);
    if (!*bytes) co_return file_error_from_io(file_text::READ_FAILED, bytes->error());
    if ((*bytes)->empty()) break;  // the file ended early: the digest covers what was sent
    const auto n = (*bytes)->size();
    proto::FileMsg chunk = proto::file::Chunk{context.id, std::move(**bytes)};
    const auto out = co_await file_send_cancellable(context.frames, context.token, std::move(chunk));
    if (out != SendOutcome::Sent) co_return Quiet{};
    sent += n;
  }
  proto::FileMsg end = proto::file::DownloadEnd{context.id, file->hash.finish()};
  const auto ended = co_await file_send_cancellable(context.frames, context.token, std::move(end));
  if (ended != SendOutcome::Sent) co_return Quiet{};
  co_return Done{sent};
}

}  // namespace

asio::awaitable<void> send_download(std::string path, AckedBytesReader acked, TransferContext context) {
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
