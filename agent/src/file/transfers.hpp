#pragma once

// The File channel of one connection: listings, and the registry of its transfers. It lives on the
// session loop and is used only there, one message at a time, so it has no lock. Each transfer is a task
// of its own in the registry's task scope that shares with the registry only its token, its upload queue or
// acked_bytes, and a sender of the normal queue.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "channels.hpp"
#include "file_error.hpp"
#include "listing.hpp"
#include "runtime/blocking.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/latest_value.hpp"
#include "runtime/queue.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_scope.hpp"
#include "send_watching.hpp"
#include "sha256.hpp"
#include "upload_queue.hpp"

namespace agent {

inline constexpr std::size_t MAX_CONCURRENT_TRANSFERS = 4;
inline constexpr std::size_t MAX_FILE_CHUNK = 0x40000;
inline constexpr std::size_t UPLOAD_QUEUE_DEPTH = 20;
inline constexpr std::chrono::milliseconds TRANSFER_SHUTDOWN_WAIT{10'000};

// The viewer's newest Ack of a download; a smaller one that comes later wins too. Starts at 0.
using AckedBytes = rt::LatestValue<std::uint64_t>;

// Queues `msg`, waiting for room, unless the token fires first (it is looked at before anything else).
asio::awaitable<SendOutcome> file_send_cancellable(FrameSender frames, rt::CancellationToken token, proto::FileMsg msg);

// What every transfer task is handed.
struct TransferContext {
  std::uint32_t id = 0;
  FrameSender frames;
  rt::CancellationToken token;
  std::shared_ptr<const std::string> user;
  std::shared_ptr<rt::BlockingPool> pool;
  std::shared_ptr<SpareBuffers> spares;  // where an upload's chunk buffers go once written and hashed; may be null
};

// Settings of the File channel; tests shorten the wait and hold listings.
struct FileOptions {
  std::chrono::milliseconds shutdown_wait = TRANSFER_SHUTDOWN_WAIT;
  ListFunction list = list_directory;
};

struct UploadSide {
  UploadQueue::Sender queue;
};
struct DownloadSide {
  AckedBytes::Writer acked;
};
using TransferKind = std::variant<UploadSide, DownloadSide>;

struct TransferEntry {
  TransferKind kind;
  rt::CancellationToken cancel;
  rt::TaskHandle task;
  bool end_routed = false;
};

class FileTransfers final : public FileChannel {
 public:
  // Dropping it fires every token that is left (the scope's end); the tasks wind down on their own.
  FileTransfers(const SessionContext& context, std::shared_ptr<rt::BlockingPool> pool, FileOptions options);

  asio::awaitable<void> list(proto::file::List msg) override;
  asio::awaitable<void> start_upload(proto::file::UploadStart msg) override;
  asio::awaitable<void> upload_end(proto::file::UploadEnd msg) override;
  asio::awaitable<void> start_download(proto::file::Download msg) override;
  asio::awaitable<void> cancel(proto::file::Cancel msg) override;
  asio::awaitable<void> chunk(proto::file::Chunk msg) override;
  asio::awaitable<void> chunk_in_payload(std::uint32_t id, proto::Bytes payload, std::size_t data_at) override;
  asio::awaitable<void> ack(proto::file::Ack msg) override;
  asio::awaitable<void> shutdown() override;

  // ---- The registry's steps, public for the tests.
  FileResult<void> check_new_transfer(std::uint32_t id);
  void prune_finished_transfers();
  asio::awaitable<void> route_file_chunk(std::uint32_t id, UploadItem item);
  asio::awaitable<void> chunk_data(std::uint32_t id, upload_item::Data data);
  asio::awaitable<void> abort_transfer(std::uint32_t id, FileError error);

  std::size_t transfer_count() const { return table_.size(); }
  const TransferEntry* entry(std::uint32_t id) const;

 private:
  TransferContext context_for(std::uint32_t id, rt::CancellationToken token) const;
  // Removes the entry and fires its token; the scope still waits for its task at the shutdown.
  void take_out(std::map<std::uint32_t, TransferEntry>::iterator it);

  FrameSender frames_;
  std::shared_ptr<const std::string> user_;
  asio::any_io_executor executor_;
  std::shared_ptr<rt::BlockingPool> pool_;
  std::shared_ptr<SpareBuffers> spares_;
  FileOptions options_;
  std::map<std::uint32_t, TransferEntry> table_;
  rt::Semaphore listing_permits_{MAX_CONCURRENT_LISTINGS};
  rt::TaskScope tasks_;  // every transfer, each ending through its token
};

// Runs the listing on the pool and sends its reply; then the permit goes back.
asio::awaitable<void> list_dir_task(std::uint32_t id, std::string path, rt::Permit permit, FrameSender frames,
                                    std::shared_ptr<rt::BlockingPool> pool, ListFunction list);

// The File service of every session, with its file work on `pool`.
std::function<std::unique_ptr<FileChannel>(const SessionContext&)> file_channels(std::shared_ptr<rt::BlockingPool> pool,
                                                                                 FileOptions options = {});

}  // namespace agent
