#pragma once

// The writer and the hasher of one upload's partial file. Each is a lane of jobs on the blocking pool
// that takes the chunks in the order they were added and keeps going while chunks are there, so
// hashing one chunk overlaps writing the next and neither waits for the task between chunks. The task
// reads how far each lane has come and is told after every chunk a lane finishes.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/io_error.hpp"
#include "file_ops.hpp"
#include "runtime/blocking.hpp"
#include "runtime/queue.hpp"
#include "sha256.hpp"
#include "upload_queue.hpp"

namespace agent {

// Rung without waiting after every chunk a lane finishes.
using LaneChanges = UploadBell;

// Shared by the task and the jobs running for it, so that a job the task no longer waits for still owns
// what it touches.
class UploadLanes : public std::enable_shared_from_this<UploadLanes> {
 public:
  using Chunk = std::shared_ptr<const upload_item::Data>;

  // `changes` is pushed (without waiting) after every chunk either lane finishes.
  UploadLanes(UniqueFd fd, std::shared_ptr<rt::BlockingPool> pool, LaneChanges::Sender changes);

  struct Progress {
    std::size_t written = 0;  // chunks written, counted from the first one added
    std::size_t hashed = 0;
    // The first failure; nothing is written or hashed after it.
    std::optional<base::IoError> error;
  };
  Progress progress() const;

  void add(Chunk chunk);
  // Chunks not yet started are dropped; a chunk being written is finished.
  void stop();

  // Only once every chunk added has been written and hashed: the digest, and then (a blocking call)
  // the flush to disk and the close.
  Digest digest();
  base::Result<void> flush_and_close();

 private:
  struct Lane {
    std::deque<Chunk> pending;
    bool running = false;
    std::size_t done = 0;
  };
  using Step = base::Result<void> (UploadLanes::*)(std::span<const std::uint8_t>);

  void start(Lane UploadLanes::* lane, Step step);
  void run(Lane UploadLanes::* lane, Step step);
  base::Result<void> write(std::span<const std::uint8_t> bytes);
  base::Result<void> hash(std::span<const std::uint8_t> bytes);

  UniqueFd fd_;
  Sha256 hash_;
  std::shared_ptr<rt::BlockingPool> pool_;
  LaneChanges::Sender changes_;
  mutable std::mutex mutex_;
  // Guarded by `mutex_`.
  Lane writer_;
  Lane hasher_;
  std::optional<base::IoError> error_;
  bool stopped_ = false;
};

}  // namespace agent
