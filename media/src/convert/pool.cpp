#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/nv12.hpp"

namespace media {

namespace {

// The processors this process may run on, in order.
std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace

// Parts are claimed from one word that holds the round and the next part, so a thread that starts late simply
// takes fewer, and one that wakes only after its round ended finds the round changed and claims nothing. A
// round ends when every part has run, and a claimed part holds its round open, so the function and context
// read after a successful claim are that round's. The owner never waits for a thread that has claimed nothing:
// under load a woken thread may not run for a long time.
//
// A woken thread may be placed on the processor of the thread that woke it, and the two then take turns there
// while other processors idle; it stays there from round to round. So, where the process may run on enough
// processors, each worker keeps to a processor of its own, one more worker than a round needs is made, and
// each round wakes the workers of every processor but the owner's.
struct ConversionPool::Shared {
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::uint32_t epoch = 0;  // the last round it was asked to help with
    int cpu = -1;             // the processor it keeps to, or −1
    std::thread thread;
  };

  std::atomic<std::uint64_t> claim{0};  // round << 32 | next part
  std::atomic<std::uint64_t> limit{0};  // round << 32 | parts, published before the round's claim word
  std::atomic<void (*)(void*, std::uint32_t)> part{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::uint32_t> done{0};
  std::atomic<bool> stopping{false};
  // The owner sleeps on this until the last part is done; the claims themselves take no lock.
  std::mutex mutex;
  std::condition_variable finished;
  std::uint32_t round = 0;    // the owner's
  std::uint32_t helpers = 0;  // workers woken per round
  std::vector<std::unique_ptr<Worker>> workers;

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

  void work(Worker& w) {
    if (w.cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(w.cpu, &set);
      // Without it the worker only shares processors as before.
      (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    std::uint32_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(w.mutex);
        w.wake.wait(lock, [&] { return stopping.load() || w.epoch != seen; });
        if (stopping.load()) return;
        seen = w.epoch;
      }
      drain();
    }
  }

  void wake_helpers(std::uint32_t epoch) {
    std::size_t skip = workers.size();  // none
    if (workers.size() > helpers) {
      const int here = sched_getcpu();
      skip = workers.size() - 1;
      for (std::size_t i = 0; i < workers.size(); ++i) {
        if (workers[i]->cpu == here) skip = i;
      }
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
      if (i == skip) continue;
      Worker& w = *workers[i];
      {
        std::lock_guard lock(w.mutex);
        w.epoch = epoch;
      }
      w.wake.notify_one();
    }
  }
};

ConversionPool::ConversionPool(std::uint32_t threads)
    : threads_(threads == 0 ? 1 : threads), shared_(std::make_unique<Shared>()) {
  Shared& s = *shared_;
  s.helpers = threads_ - 1;
  if (s.helpers == 0) return;
  const std::vector<int> cpus = allowed_cpus();
  const bool pinned = cpus.size() >= threads_;
  const std::uint32_t count = pinned ? threads_ : s.helpers;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto w = std::make_unique<Shared::Worker>();
    w->cpu = pinned ? cpus[i] : -1;
    s.workers.push_back(std::move(w));
  }
  for (auto& w : s.workers) {
    w->thread = std::thread([&s, &worker = *w] { s.work(worker); });
    pthread_setname_np(w->thread.native_handle(), "convert");
  }
}

ConversionPool::~ConversionPool() {
  Shared& s = *shared_;
  s.stopping.store(true);
  for (auto& w : s.workers) {
    // Through the worker's lock, so that it is either before its check or asleep.
    {
      std::lock_guard lock(w->mutex);
    }
    w->wake.notify_one();
  }
  for (auto& w : s.workers) w->thread.join();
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
  s.wake_helpers(static_cast<std::uint32_t>(round));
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
