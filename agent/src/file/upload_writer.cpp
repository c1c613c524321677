#include "upload_writer.hpp"

#include "base/fd_write.hpp"
#include "file_error.hpp"

namespace agent {

UploadWriter::UploadWriter(UniqueFd fd, std::shared_ptr<rt::BlockingPool> pool, UploadBell::Sender bell,
                           std::shared_ptr<SpareBuffers> spares)
    : fd_(std::move(fd)), pool_(std::move(pool)), bell_(std::move(bell)), spares_(std::move(spares)) {}

UploadWriter::Progress UploadWriter::progress() const {
  std::lock_guard lock(mutex_);
  return Progress{write_.done, hash_lane_.done, error_};
}

void UploadWriter::add(upload_item::Data data) {
  // The last lane to let go of the chunk hands its buffer back.
  auto recycle = [spares = spares_](upload_item::Data* done) {
    if (spares) spares->give(std::move(done->bytes));
    delete done;
  };
  Chunk chunk(new upload_item::Data(std::move(data)), std::move(recycle));
  std::optional<Lane> job;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || error_) return;
    hash_lane_.pending.push_back(chunk);
    write_.pending.push_back(std::move(chunk));
    // A job that starts on the writes goes on to the hashing once it has written, so while both lanes keep
    // up, a chunk costs one hand-off to the pool; a second job starts only to hash beside a write under way.
    if (!write_.running) {
      job = Lane::Write;
    } else if (!hash_lane_.running) {
      job = Lane::Hash;
    }
    if (job) lane(*job).running = true;
  }
  if (job) start(*job);
}

bool UploadWriter::ring_when_hashed(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (hash_lane_.done >= count || error_ || stopped_) return false;
  ring_at_hashed_ = count;
  return true;
}

void UploadWriter::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  write_.pending.clear();
  hash_lane_.pending.clear();
}

Digest UploadWriter::digest() { return hash_.finish(); }

base::Result<void> UploadWriter::flush() { return sync_file(fd_.get()); }

void UploadWriter::start(Lane which) {
  auto job = [self = shared_from_this(), which] { self->run(which); };
  if (rt::spawn_blocking(*pool_, std::move(job))) return;
  {
    std::lock_guard lock(mutex_);
    lane(which).running = false;
    if (!error_) error_ = background_task_failed();
  }
  (void)bell_.try_push(std::monostate{});
}

base::Result<void> UploadWriter::work(Lane which, const Chunk& chunk) {
  if (which == Lane::Write) return base::write_all(fd_.get(), chunk->data());
  hash_.update(chunk->data());
  return {};
}

bool UploadWriter::finished_one(Lane which, base::Result<void> result) {
  std::lock_guard lock(mutex_);
  if (!result) {
    if (!error_) error_ = std::move(result.error());
    return true;
  }
  auto& l = lane(which);
  ++l.done;
  // The task can acknowledge a chunk as soon as it is written, while it is hashed.
  if (which == Lane::Write) return true;
  if (ring_at_hashed_ != 0 && l.done >= ring_at_hashed_) {
    ring_at_hashed_ = 0;
    return true;
  }
  return false;
}

void UploadWriter::run(Lane which) {
  for (;;) {
    Chunk chunk;
    {
      std::lock_guard lock(mutex_);
      auto& l = lane(which);
      if (l.pending.empty() || stopped_ || error_) {
        l.pending.clear();
        l.running = false;
        // Every chunk is written: the hashing is this job's too, unless a job of its own is on it.
        if (which == Lane::Write && !hash_lane_.running && !hash_lane_.pending.empty() && !stopped_ && !error_) {
          hash_lane_.running = true;
          which = Lane::Hash;
          continue;
        }
        return;
      }
      chunk = std::move(l.pending.front());
      l.pending.pop_front();
    }
    // Full means a ring is already waiting, which covers this one too.
    if (finished_one(which, work(which, chunk))) (void)bell_.try_push(std::monostate{});
  }
}

}  // namespace agent
