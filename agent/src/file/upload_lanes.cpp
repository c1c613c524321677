#include "upload_lanes.hpp"

#include "base/fd_write.hpp"
#include "file_error.hpp"

namespace agent {

UploadLanes::UploadLanes(UniqueFd fd, std::shared_ptr<rt::BlockingPool> pool, LaneChanges::Sender changes)
    : fd_(std::move(fd)), pool_(std::move(pool)), changes_(std::move(changes)) {}

UploadLanes::Progress UploadLanes::progress() const {
  std::lock_guard lock(mutex_);
  return Progress{writer_.done, hasher_.done, error_};
}

void UploadLanes::add(Chunk chunk) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || error_) return;
    writer_.pending.push_back(chunk);
    hasher_.pending.push_back(std::move(chunk));
  }
  start(&UploadLanes::writer_, &UploadLanes::write);
  start(&UploadLanes::hasher_, &UploadLanes::hash);
}

void UploadLanes::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  writer_.pending.clear();
  hasher_.pending.clear();
}

Digest UploadLanes::digest() { return hash_.finish(); }

base::Result<void> UploadLanes::flush_and_close() {
  auto synced = sync_file(fd_.get());
  if (synced) synced = fd_.close();
  return synced;
}

void UploadLanes::start(Lane UploadLanes::* lane, Step step) {
  {
    std::lock_guard lock(mutex_);
    if ((this->*lane).running || (this->*lane).pending.empty()) return;
    (this->*lane).running = true;
  }
  auto job = [self = shared_from_this(), lane, step] { self->run(lane, step); };
  if (rt::spawn_blocking(*pool_, std::move(job))) return;
  {
    std::lock_guard lock(mutex_);
    (this->*lane).running = false;
    if (!error_) error_ = background_task_failed();
  }
  (void)changes_.try_push(std::monostate{});
}

void UploadLanes::run(Lane UploadLanes::* lane, Step step) {
  for (;;) {
    Chunk chunk;
    {
      std::lock_guard lock(mutex_);
      auto& own = this->*lane;
      if (own.pending.empty() || stopped_ || error_) {
        own.pending.clear();
        own.running = false;
        return;
      }
      chunk = std::move(own.pending.front());
      own.pending.pop_front();
    }
    auto done = (this->*step)(chunk->data());
    {
      std::lock_guard lock(mutex_);
      if (done) {
        ++(this->*lane).done;
      } else if (!error_) {
        error_ = std::move(done.error());
      }
    }
    // Full means a notice is already waiting, which covers this one too.
    (void)changes_.try_push(std::monostate{});
  }
}

base::Result<void> UploadLanes::write(std::span<const std::uint8_t> bytes) { return base::write_all(fd_.get(), bytes); }

base::Result<void> UploadLanes::hash(std::span<const std::uint8_t> bytes) {
  hash_.update(bytes);
  return {};
}

}  // namespace agent
