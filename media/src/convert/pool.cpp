#include <immintrin.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media/nv12.hpp"

namespace media {

// Parts are claimed from one word that holds the round and the next part, so a thread that starts late simply
// takes fewer, and one that wakes only after its round ended finds the round changed and claims nothing. A
// round ends when every part has run, and a claimed part holds its round open, so the function and context
// read after a successful claim are that round's. The owner never waits for a thread that has claimed nothing:
// under load a woken thread may not run for a long time.
struct ConversionPool::Shared {
  std::atomic<std::uint64_t> claim{0};  // round << 32 | next part
  std::atomic<std::uint64_t> limit{0};  // round << 32 | parts, published before the round's claim word
  std::atomic<void (*)(void*, std::uint32_t)> part{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::uint32_t> done{0};
  // Sleeping and waking; the claims themselves take no lock.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::uint32_t epoch = 0;
  bool stopping = false;
  std::uint32_t round = 0;  // the owner's
  std::vector<std::thread> workers;

  // Claims and runs parts of the current round until none is left.
  void drain() {
    std::uint64_t c = claim.load(std::memory_order_acquire);
    for (;;) {
      const std::uint64_t l = limit.load(std::memory_order_acquire);
      if (l >> 32 != c >> 32) {  // a newer round is being published
        c = claim.load(std::memory_order_acquire);
        continue;
      }
      const auto parts = static_cast<std::uint32_t>(l);
      const auto index = static_cast<std::uint32_t>(c);
      if (index >= parts) return;
      if (!claim.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      part.load(std::memory_order_relaxed)(context.load(std::memory_order_relaxed), index);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) {
        // Through the lock, so the owner is either before its check or asleep, never in between.
        mutex.lock();
        mutex.unlock();
        finished.notify_one();
      }
      c = claim.load(std::memory_order_acquire);
    }
  }

  void work() {
    std::uint32_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || epoch != seen; });
        if (stopping) return;
        seen = epoch;
      }
      drain();
    }
  }
};

ConversionPool::ConversionPool(std::uint32_t threads)
    : threads_(threads == 0 ? 1 : threads), shared_(std::make_unique<Shared>()) {
  for (std::uint32_t i = 1; i < threads_; ++i) {
    shared_->workers.emplace_back([s = shared_.get()] { s->work(); });
    pthread_setname_np(shared_->workers.back().native_handle(), "convert");
  }
}

ConversionPool::~ConversionPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  for (auto& t : shared_->workers) t.join();
}

void ConversionPool::run(std::uint32_t parts, void (*part)(void*, std::uint32_t), void* context) {
  if (parts == 0) return;
  Shared& s = *shared_;
  if (parts == 1 || s.workers.empty()) {
    for (std::uint32_t i = 0; i < parts; ++i) part(context, i);
    return;
  }
  const std::uint64_t round = ++s.round;
  s.part.store(part, std::memory_order_relaxed);
  s.context.store(context, std::memory_order_relaxed);
  s.done.store(0, std::memory_order_relaxed);
  s.limit.store(round << 32 | parts, std::memory_order_release);
  s.claim.store(round << 32, std::memory_order_release);
  {
    std::lock_guard lock(s.mutex);
    ++s.epoch;
  }
  s.wake.notify_all();
  s.drain();
  // The last parts are short: spin a little before sleeping on them.
  for (int spin = 0; spin < 4096; ++spin) {
    if (s.done.load(std::memory_order_acquire) == parts) return;
    _mm_pause();
  }
  std::unique_lock lock(s.mutex);
  s.finished.wait(lock, [&] { return s.done.load(std::memory_order_acquire) == parts; });
}

}  // namespace media
