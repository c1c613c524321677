#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media/nv12.hpp"

namespace media {

// Parts are claimed from one counter, so a thread that starts late simply takes fewer. A worker holds
// `active` while it may still claim a part of the round it saw, and a round neither ends nor begins while
// any worker is active, so no worker can carry a round's function into the next one — even a worker that
// wakes only after its round ended.
struct ConversionPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::uint64_t round = 0;
  bool stopping = false;
  void (*part)(void*, std::uint32_t) = nullptr;
  void* context = nullptr;
  std::uint32_t parts = 0;
  std::uint32_t unfinished = 0;
  std::uint32_t active = 0;
  std::atomic<std::uint32_t> next{0};
  std::vector<std::thread> workers;

  // Runs parts until none is left; the number it ran.
  std::uint32_t drain(void (*fn)(void*, std::uint32_t), void* ctx, std::uint32_t count) {
    std::uint32_t done = 0;
    for (std::uint32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      fn(ctx, i);
      ++done;
    }
    return done;
  }

  void work() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || round != seen; });
      if (stopping) return;
      seen = round;
      const auto fn = part;
      void* const ctx = context;
      const std::uint32_t count = parts;
      ++active;
      lock.unlock();
      const std::uint32_t done = drain(fn, ctx, count);
      lock.lock();
      --active;
      unfinished -= done;
      if (active == 0) idle.notify_all();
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
  {
    std::unique_lock lock(s.mutex);
    s.idle.wait(lock, [&] { return s.active == 0; });
    s.part = part;
    s.context = context;
    s.parts = parts;
    s.unfinished = parts;
    s.next.store(0);
    ++s.round;
  }
  s.wake.notify_all();
  const std::uint32_t done = s.drain(part, context, parts);
  std::unique_lock lock(s.mutex);
  s.unfinished -= done;
  s.idle.wait(lock, [&] { return s.unfinished == 0 && s.active == 0; });
}

}  // namespace media
