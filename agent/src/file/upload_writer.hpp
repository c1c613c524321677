#pragma once

// The writer of one upload's partial file: one lane of jobs on the blocking pool that takes the chunks in
// the order they were added, writes each one and then hashes it, and keeps going while chunks are there,
// so it never waits for the task between chunks. Writing and hashing share the lane: a chunk costs one
// hand-off to the pool, which on a busy machine matters more than overlapping the two. The task is told
// as soon as a chunk is written, so that its Ack goes out while the chunk is hashed, and reads how far
// the lane has come. The hashing's progress is told only to a task that waits for it, since while chunks
// follow each other the next write's ring is soon enough and every ring wakes a thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/io_error.hpp"
#include "file_ops.hpp"
#include "runtime/blocking.hpp"
#include "sha256.hpp"
#include "upload_queue.hpp"

namespace agent {

// Shared by the task and the jobs running for it, so that a job the task no longer waits for still owns
// what it touches.
class UploadWriter : public std::enable_shared_from_this<UploadWriter> {
 public:
  using Chunk = std::shared_ptr<const upload_item::Data>;

  // `bell` is rung (without waiting) after every chunk written, at the first failure, and once as many
  // chunks as `ring_when_hashed` asked for are hashed.
  UploadWriter(UniqueFd fd, std::shared_ptr<rt::BlockingPool> pool, UploadBell::Sender bell);

  struct Progress {
    std::size_t written = 0;  // chunks written, counted from the first one added
    std::size_t hashed = 0;   // chunks written and hashed
    // The first failure; nothing is written or hashed after it.
    std::optional<base::IoError> error;
  };
  Progress progress() const;

  void add(Chunk chunk);
  // Asks for a ring once `count` chunks are hashed; false (and no ring) when they are already, or nothing
  // more will be hashed.
  bool ring_when_hashed(std::size_t count);
  // Chunks not yet started are dropped; a chunk being written is finished.
  void stop();

  // Only once every chunk added is written and hashed: the digest, and then (a blocking call) the flush to disk and
  // the close.
  Digest digest();
  base::Result<void> flush_and_close();

 private:
  void start();
  void run();

  UniqueFd fd_;
  Sha256 hash_;
  std::shared_ptr<rt::BlockingPool> pool_;
  UploadBell::Sender bell_;
  mutable std::mutex mutex_;
  // Guarded by `mutex_`.
  std::deque<Chunk> pending_;
  bool running_ = false;
  std::size_t written_ = 0;
  std::size_t hashed_ = 0;
  std::size_t ring_at_hashed_ = 0;  // 0: no task waits for the hashing
  std::optional<base::IoError> error_;
  bool stopped_ = false;
};

}  // namespace agent
