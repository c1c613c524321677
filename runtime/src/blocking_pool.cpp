#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "runtime/blocking.hpp"
#include "thread_name.hpp"

namespace rt {

struct BlockingPool::State {
  explicit State(BlockingPoolOptions o) : options(std::move(o)) {
    if (options.max_threads == 0) options.max_threads = 1;
  }

  BlockingPoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable wake;     // jobs or stopping, for idle threads
  std::condition_variable stopped;  // a thread ended, for shutdown
  std::deque<Job> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(BlockingPoolOptions options)
    : state_(std::make_shared<State>(std::move(options))), gate_(std::make_shared<detail::DeliveryGate>()) {}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

bool BlockingPool::submit(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->jobs.push_back(std::move(job));
    // Each idle thread takes one queued job, so a job needs a new thread once the queue outgrows them.
    if (state_->jobs.size() > state_->idle) {
      if (state_->threads < state_->options.max_threads && !start_thread_locked() && state_->threads == 0) {
        // Nothing could run the job; it stays queued for the next thread that does start.
        base::log::error("runtime", "blocking pool has no thread and cannot start one");
      }
      return true;
    }
  }
  // Woken after the lock is let go, the thread takes the job at once instead of waiting for the lock.
  state_->wake.notify_one();
  return true;
}

bool BlockingPool::start_thread_locked() {
  try {
    std::thread(worker, state_).detach();
  } catch (const std::system_error& e) {
    base::log::error("runtime", "cannot start a blocking thread: {}", e.what());
    return false;
  }
  ++state_->threads;
  return true;
}

void BlockingPool::worker(std::shared_ptr<State> state) {
  detail::set_thread_name(state->options.thread_name);
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->jobs.empty()) {
      Job job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        detail::fatal(fmt::format("blocking job failed: {}", e.what()));
      } catch (...) {
        detail::fatal("blocking job failed with an unknown exception");
      }
      job = nullptr;  // its captures are released outside the lock
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    const bool woken = state->wake.wait_for(lock, state->options.idle_timeout,
                                            [&] { return !state->jobs.empty() || state->stopping; });
    --state->idle;
    if (!woken) break;  // idle for the whole timeout
  }
  --state->threads;
  state->stopped.notify_all();
}

bool BlockingPool::shutdown(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  return state_->stopped.wait_for(lock, wait, [&] { return state_->threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

}  // namespace rt
