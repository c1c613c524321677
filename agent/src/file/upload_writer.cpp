#include "upload_writer.hpp"

#include "base/fd_write.hpp"
#include "file_error.hpp"

namespace agent {

UploadWriter::UploadWriter(UniqueFd fd, std::shared_ptr<rt::BlockingPool> pool, UploadBell::Sender bell)
    : fd_(std::move(fd)), pool_(std::move(pool)), bell_(std::move(bell)) {}

UploadWriter::Progress UploadWriter::progress() const {
  std::lock_guard lock(mutex_);
  return Progress{written_, hashed_, error_};
}

void UploadWriter::add(Chunk chunk) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || error_) return;
    pending_.push_back(std::move(chunk));
  }
  start();
}

bool UploadWriter::ring_when_hashed(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (hashed_ >= count || error_ || stopped_) return false;
  ring_at_hashed_ = count;
  return true;
}

void UploadWriter::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  pending_.clear();
}

Digest UploadWriter::digest() { return hash_.finish(); }

base::Result<void> UploadWriter::flush_and_close() {
  auto synced = sync_file(fd_.get());
  if (synced) synced = fd_.close();
  return synced;
}

void UploadWriter::start() {
  {
    std::lock_guard lock(mutex_);
    if (running_ || pending_.empty()) return;
    running_ = true;
  }
  auto job = [self = shared_from_this()] { self->run(); };
  if (rt::spawn_blocking(*pool_, std::move(job))) return;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    if (!error_) error_ = background_task_failed();
  }
  (void)bell_.try_push(std::monostate{});
}

void UploadWriter::run() {
  for (;;) {
    Chunk chunk;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty() || stopped_ || error_) {
        pending_.clear();
        running_ = false;
        return;
      }
      chunk = std::move(pending_.front());
      pending_.pop_front();
    }
    // The job alone touches the file and the digest while it runs.
    auto written = base::write_all(fd_.get(), chunk->data());
    {
      std::lock_guard lock(mutex_);
      if (written) {
        ++written_;
      } else if (!error_) {
        error_ = std::move(written.error());
      }
    }
    // The task can acknowledge the chunk while it is hashed. Full means a ring is already waiting, which
    // covers this one too.
    (void)bell_.try_push(std::monostate{});
    if (!written) continue;
    hash_.update(chunk->data());
    bool ring = false;
    {
      std::lock_guard lock(mutex_);
      ++hashed_;
      if (ring_at_hashed_ != 0 && hashed_ >= ring_at_hashed_) {
        ring_at_hashed_ = 0;
        ring = true;
      }
    }
    if (ring) (void)bell_.try_push(std::monostate{});
  }
}

}  // namespace agent
