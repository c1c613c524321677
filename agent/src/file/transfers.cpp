#include "transfers.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "download.hpp"
#include "file_texts.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "runtime/strand_check.hpp"
#include "upload.hpp"

namespace agent {

asio::awaitable<SendOutcome> file_send_cancellable(FrameSender frames, rt::CancellationToken token,
                                                   proto::FileMsg msg) {
  auto frame = file_frame(msg);
  const auto sent = co_await send_watching(frames, token, std::move(frame));
  co_return sent;
}

asio::awaitable<void> list_dir_task(std::uint32_t id, std::string path, rt::Permit permit, FrameSender frames,
                                    std::shared_ptr<rt::BlockingPool> pool, ListFunction list) {
  auto job = [list = std::move(list), path = std::move(path)] { return list(path); };
  auto listed = co_await rt::try_blocking(std::move(pool), std::move(job));
  proto::FileMsg reply = proto::file::Error{id, FileErrorCode::Io, std::string(file_text::LISTING_FAILED)};
  if (listed && *listed) {
    reply = proto::file::Listing{id, std::move((*listed)->entries), (*listed)->truncated};
  } else if (listed) {
    reply = proto::file::Error{id, listed->error().code, std::move(listed->error().text)};
  }
  co_await send_file_msg(std::move(frames), std::move(reply));
  permit.release();
}

FileTransfers::FileTransfers(const SessionContext& context, std::shared_ptr<rt::BlockingPool> pool, FileOptions options)
    : frames_(context.frames),
      user_(std::make_shared<const std::string>(context.user)),
      executor_(context.executor),
      pool_(std::move(pool)),
      spares_(context.spares),
      options_(std::move(options)) {}

const TransferEntry* FileTransfers::entry(std::uint32_t id) const {
  const auto it = table_.find(id);
  return it == table_.end() ? nullptr : &it->second;
}

TransferContext FileTransfers::context_for(std::uint32_t id, rt::CancellationToken token) const {
  return TransferContext{id, frames_, std::move(token), user_, pool_, spares_};
}

void FileTransfers::take_out(std::map<std::uint32_t, TransferEntry>::iterator it) {
  RT_ASSERT_ON_STRAND(executor_);
  it->second.cancel.cancel();
  table_.erase(it);
}

void FileTransfers::prune_finished_transfers() {
  RT_ASSERT_ON_STRAND(executor_);
  std::erase_if(table_, [](const auto& item) { return item.second.task.is_finished(); });
}

FileResult<void> FileTransfers::check_new_transfer(std::uint32_t id) {
  RT_ASSERT_ON_STRAND(executor_);
  prune_finished_transfers();
  if (table_.contains(id)) return file_fail(FileErrorCode::Invalid, file_text::SAME_ID_RUNNING);
  if (table_.size() >= MAX_CONCURRENT_TRANSFERS) {
    return file_fail(FileErrorCode::Busy, fmt::format(file_text::TOO_MANY_TRANSFERS, MAX_CONCURRENT_TRANSFERS));
  }
  return {};
}

asio::awaitable<void> FileTransfers::list(proto::file::List msg) {
  RT_ASSERT_ON_STRAND(executor_);
  auto permit = listing_permits_.try_acquire();
  if (!permit) {
    const FileError busy{std::string(file_text::LISTINGS_BUSY), FileErrorCode::Busy};
    co_await send_file_error(frames_, msg.id, busy);
    co_return;
  }
  // Not a transfer: Cancel does not reach it and the session's end does not wait for it.
  rt::spawn(executor_, list_dir_task(msg.id, std::move(msg.path), std::move(*permit), frames_, pool_, options_.list));
}

asio::awaitable<void> FileTransfers::start_upload(proto::file::UploadStart msg) {
  RT_ASSERT_ON_STRAND(executor_);
  auto accepted = check_new_transfer(msg.id);
  if (!accepted) {
    co_await send_file_error(frames_, msg.id, std::move(accepted.error()));
    co_return;
  }
  auto [queue, queue_rx] = UploadQueue::make(UPLOAD_QUEUE_DEPTH);
  rt::CancellationToken token;
  UploadRequest request{std::move(msg.path), msg.size, msg.overwrite};
  auto task = tasks_.spawn(executor_,
                           receive_upload(std::move(request), std::move(queue_rx), context_for(msg.id, token)), token);
  table_.insert_or_assign(msg.id, TransferEntry{UploadSide{std::move(queue)}, token, std::move(task)});
}

asio::awaitable<void> FileTransfers::start_download(proto::file::Download msg) {
  RT_ASSERT_ON_STRAND(executor_);
  auto accepted = check_new_transfer(msg.id);
  if (!accepted) {
    co_await send_file_error(frames_, msg.id, std::move(accepted.error()));
    co_return;
  }
  auto acked = AckedBytes::make(0);
  rt::CancellationToken token;
  auto task = tasks_.spawn(
      executor_, send_download(std::move(msg.path), std::move(acked.reader), context_for(msg.id, token)), token);
  table_.insert_or_assign(msg.id, TransferEntry{DownloadSide{std::move(acked.writer)}, token, std::move(task)});
}

asio::awaitable<void> FileTransfers::upload_end(proto::file::UploadEnd msg) {
  RT_ASSERT_ON_STRAND(executor_);
  UploadItem item = upload_item::End{msg.sha256};
  co_await route_file_chunk(msg.id, std::move(item));
}

asio::awaitable<void> FileTransfers::chunk(proto::file::Chunk msg) {
  RT_ASSERT_ON_STRAND(executor_);
  upload_item::Data data{std::move(msg.data)};
  co_await chunk_data(msg.id, std::move(data));
}

asio::awaitable<void> FileTransfers::chunk_in_payload(std::uint32_t id, proto::Bytes payload, std::size_t data_at) {
  RT_ASSERT_ON_STRAND(executor_);
  upload_item::Data data{std::move(payload), data_at};
  co_await chunk_data(id, std::move(data));
}

asio::awaitable<void> FileTransfers::chunk_data(std::uint32_t id, upload_item::Data data) {
  RT_ASSERT_ON_STRAND(executor_);
  const auto it = table_.find(id);
  if (it != table_.end() && it->second.end_routed) co_return;
  if (data.data().size() > MAX_FILE_CHUNK) {
    const FileError error{std::string(file_text::CHUNK_TOO_LARGE), FileErrorCode::Invalid};
    co_await abort_transfer(id, error);
    co_return;
  }
  UploadItem item = std::move(data);
  co_await route_file_chunk(id, std::move(item));
}

asio::awaitable<void> FileTransfers::route_file_chunk(std::uint32_t id, UploadItem item) {
  RT_ASSERT_ON_STRAND(executor_);
  const auto it = table_.find(id);
  if (it == table_.end() || it->second.end_routed) co_return;
  auto* upload = std::get_if<UploadSide>(&it->second.kind);
  if (!upload) co_return;
  const bool is_end = std::holds_alternative<upload_item::End>(item);
  switch (upload->queue.try_push(std::move(item))) {
    case rt::PushResult::Pushed:
      if (is_end) it->second.end_routed = true;
      break;
    case rt::PushResult::Full: {
      const FileError error{std::string(file_text::SENT_WITHOUT_ACK), FileErrorCode::Invalid};
      co_await abort_transfer(id, error);
      break;
    }
    case rt::PushResult::Closed: break;  // the task has ended; its reply is its own
  }
}

asio::awaitable<void> FileTransfers::abort_transfer(std::uint32_t id, FileError error) {
  RT_ASSERT_ON_STRAND(executor_);
  const auto it = table_.find(id);
  if (it == table_.end()) co_return;
  take_out(it);
  base::log::warn(FILE_LOG_TARGET, file_text::LOG_ABORTED, id, error.text, base::quoted_for_log(*user_));
  co_await send_file_error(frames_, id, std::move(error));
}

asio::awaitable<void> FileTransfers::cancel(proto::file::Cancel msg) {
  RT_ASSERT_ON_STRAND(executor_);
  prune_finished_transfers();
  const auto it = table_.find(msg.id);
  if (it == table_.end()) co_return;  // also a listing's id: listings cannot be cancelled
  take_out(it);
  base::log::info(FILE_LOG_TARGET, file_text::LOG_CANCEL_REQUESTED, msg.id, base::quoted_for_log(*user_));
  co_return;
}

asio::awaitable<void> FileTransfers::ack(proto::file::Ack msg) {
  RT_ASSERT_ON_STRAND(executor_);
  const auto it = table_.find(msg.id);
  if (it == table_.end()) co_return;
  if (auto* download = std::get_if<DownloadSide>(&it->second.kind)) download->acked.set(msg.received);
  co_return;
}

asio::awaitable<void> FileTransfers::shutdown() {
  RT_ASSERT_ON_STRAND(executor_);
  for (auto& [id, entry] : table_) entry.cancel.cancel();
  table_.clear();
  if (tasks_.size() == 0) co_return;
  const auto wait = options_.shutdown_wait;
  auto all = tasks_.join();
  const bool ended = co_await rt::with_timeout(wait, std::move(all));
  if (!ended) {
    // The tasks are cancelled already; they end on their own.
    base::log::warn(FILE_LOG_TARGET, file_text::LOG_SHUTDOWN_OVERDUE, base::duration_text(wait),
                    base::quoted_for_log(*user_));
  }
}

std::function<std::unique_ptr<FileChannel>(const SessionContext&)> file_channels(std::shared_ptr<rt::BlockingPool> pool,
                                                                                 FileOptions options) {
  return [pool = std::move(pool),
          options = std::move(options)](const SessionContext& context) -> std::unique_ptr<FileChannel> {
    return std::make_unique<FileTransfers>(context, pool, options);
  };
}

}  // namespace agent
