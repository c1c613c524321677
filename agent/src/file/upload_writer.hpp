#pragma once

// The writer of one upload's partial file: two lanes of jobs on the blocking pool, one that writes the
// chunks to the file in the order they were added and one that hashes them in the same order. Each lane
// keeps going while chunks are there, so it never waits for the task between chunks. While the lanes keep
// up, the job that writes a chunk hashes it next, so a chunk costs one hand-off to the pool; when the
// hashing lags, a job of its own runs it beside the writes, so a chunk costs the longer of its write and its
// hash rather than both. The task is told as soon as a chunk is written, so that its Ack goes out while the
// chunk may still be hashed, and reads how far each lane has come. The hashing's progress is told only to a
// task that waits for it, since while chunks follow each other the next write's ring is soon enough and
// every ring wakes a thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/io_error.hpp"
#include "file_ops.hpp"
#include "runtime/blocking.hpp"
#include "sha256.hpp"
#include "spare_buffers.hpp"
#include "upload_queue.hpp"

namespace agent {

// Shared by the task and the jobs running for it, so that a job the task no longer waits for still owns
// what it touches.
class UploadWriter : public std::enable_shared_from_this<UploadWriter> {
 public:
  using Chunk = std::shared_ptr<const upload_item::Data>;

  // `bell` is rung (without waiting) after every chunk written, at the first failure, and once as many
  // chunks as `ring_when_hashed` asked for are hashed. Each chunk's buffer goes to `spares` (when there are
  // any) once both lanes are done with it.
  UploadWriter(UniqueFd fd, std::shared_ptr<rt::BlockingPool> pool, UploadBell::Sender bell,
               std::shared_ptr<SpareBuffers> spares = nullptr);

  struct Progress {
    std::size_t written = 0;  // chunks written, counted from the first one added
    std::size_t hashed = 0;   // chunks hashed, counted the same way
    // The first failure; nothing is written or hashed after it.
    std::optional<base::IoError> error;
  };
  Progress progress() const;

  void add(upload_item::Data chunk);
  // Asks for a ring once `count` chunks are hashed; false (and no ring) when they are already, or nothing
  // more will be hashed.
  bool ring_when_hashed(std::size_t count);
  // Chunks not yet started are dropped; a chunk being written or hashed is finished.
  void stop();

  // Only once every chunk added is written and hashed: the digest, and then (a blocking call) the flush to
  // disk. The file stays open, so that what goes into place is the file written, found by its descriptor;
  // it is closed with the writer.
  Digest digest();
  base::Result<void> flush();
  int descriptor() const { return fd_.get(); }

 private:
  enum class Lane { Write, Hash };
  // One lane's queue and its count of chunks done; guarded by `mutex_`.
  struct LaneState {
    std::deque<Chunk> pending;
    bool running = false;
    std::size_t done = 0;
  };
  LaneState& lane(Lane which) { return which == Lane::Write ? write_ : hash_lane_; }
  // Hands a job for `which`, already marked running, to the pool.
  void start(Lane which);
  void run(Lane which);
  // The lane's work on one chunk, outside the lock: only that lane touches the file or the digest.
  base::Result<void> work(Lane which, const Chunk& chunk);
  // Counts a chunk done (or the failure) under the lock; true when the bell is to be rung for it.
  bool finished_one(Lane which, base::Result<void> result);

  UniqueFd fd_;
  Sha256 hash_;
  std::shared_ptr<rt::BlockingPool> pool_;
  UploadBell::Sender bell_;
  std::shared_ptr<SpareBuffers> spares_;
  mutable std::mutex mutex_;
  // Guarded by `mutex_`.
  LaneState write_;
  LaneState hash_lane_;
  std::size_t ring_at_hashed_ = 0;  // 0: no task waits for the hashing
  std::optional<base::IoError> error_;
  bool stopped_ = false;
};

}  // namespace agent
