#pragma once

// Blocking work off the async workers.
//
// The pool cannot starve: a job goes to an idle thread when there is one, otherwise a new thread is
// started, up to `max_threads`; only beyond that do jobs queue. Jobs that block without limit therefore
// cost a thread each but never hold up the others. Idle threads end after `idle_timeout`.
//
// run_blocking's await can be abandoned: cancelling it (a lost race, an aborted task) completes the
// await at once with operation_aborted, while the job runs on to its end unobserved and its result is
// discarded. So a job must own everything it touches (copies, shared handles, permits).

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "runtime/detail/park.hpp"
#include "runtime/detail/value_of.hpp"

namespace rt {

struct BlockingPoolOptions {
  std::size_t max_threads = 64;
  std::chrono::milliseconds idle_timeout{10'000};
  std::string thread_name = "rt-blocking";  // at most 15 bytes are kept
};

namespace detail {

// Lets the owner of an io_context stop job completions before the context is destroyed; a job that
// ends later then touches nothing of it.
class DeliveryGate {
 public:
  template <class F>
  void run(F&& deliver) {
    std::lock_guard lock(mutex_);
    if (open_) deliver();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
};

}  // namespace detail

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(BlockingPoolOptions options = {});
  // Stops taking jobs and lets idle threads go; running jobs finish on their own threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; false after shutdown. A job that throws ends the process, as a task's escaped
  // exception does.
  [[nodiscard]] bool submit(Job job);

  // Stops taking jobs and waits up to `wait` for every thread to end. True when none is left.
  bool shutdown(std::chrono::milliseconds wait);

  std::size_t thread_count() const;
  std::size_t idle_count() const;

  const std::shared_ptr<detail::DeliveryGate>& delivery_gate() const { return gate_; }

 private:
  struct State;
  static void worker(std::shared_ptr<State> state);
  bool start_thread_locked();
  std::shared_ptr<State> state_;
  std::shared_ptr<detail::DeliveryGate> gate_;
};

namespace detail {

template <class V>
struct JobState : Parking {
  WaitSet waits;
  // Guarded by `mutex`.
  bool done = false;
  std::optional<V> value;
  std::exception_ptr error;
  static bool finished(JobState& j) { return j.done; }
};

}  // namespace detail

namespace detail {

// What a job left: nothing when the pool refused it, else its value or its exception.
template <class V>
struct JobOutcome {
  bool refused = false;
  std::optional<V> value;
  std::exception_ptr error;
};

template <class F>
asio::awaitable<JobOutcome<ValueOf<std::invoke_result_t<F&>>>> run_job(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using V = ValueOf<R>;
  auto job = std::make_shared<JobState<V>>();
  auto ex = co_await asio::this_coro::executor;
  const bool queued = pool.submit([job, gate = pool.delivery_gate(), fn = std::move(fn)]() mutable {
    std::optional<V> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    gate->run([&] {
      std::lock_guard lock(job->mutex);
      job->value = std::move(value);
      job->error = error;
      job->done = true;
      job->waits.wake_all();
    });
  });
  JobOutcome<V> out;
  if (!queued) {
    out.refused = true;
    co_return out;
  }
  co_await async_park(asio::use_awaitable, job, &JobState<V>::waits, ex, &JobState<V>::finished);
  // Moved out, so that nothing of the result is left for the pool thread to release.
  {
    std::lock_guard lock(job->mutex);
    out.error = std::move(job->error);
    out.value = std::move(job->value);
  }
  co_return out;
}

}  // namespace detail

// Runs `fn` on the pool and resumes with its result; an exception it throws is rethrown here. If the
// pool has been shut down the await ends with operation_aborted. The pool must outlive the start of
// the await.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  auto out = co_await detail::run_job(pool, std::move(fn));
  if (out.refused) throw std::system_error(asio::error::operation_aborted);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*out.value);
}

// Like run_blocking for work whose failure is an answer of its own: nullopt when the job threw or the
// pool refused it. A cancelled await still unwinds with operation_aborted; it never passes for a job
// that failed.
template <class F>
asio::awaitable<std::optional<detail::ValueOf<std::invoke_result_t<F&>>>> try_blocking(
    std::shared_ptr<BlockingPool> pool, F fn) {
  auto out = co_await detail::run_job(*pool, std::move(fn));
  if (out.refused) co_return std::nullopt;
  if (out.error) {
    // An exception that is no std::exception is a programming failure and goes on up.
    try {
      std::rethrow_exception(out.error);
    } catch (const std::exception&) {
      out.value.reset();
    }
  }
  co_return std::move(out.value);
}

// Runs `fn` on the pool without waiting for it. False if the pool has been shut down.
template <class F>
[[nodiscard]] bool spawn_blocking(BlockingPool& pool, F fn) {
  return pool.submit(BlockingPool::Job(std::move(fn)));
}

}  // namespace rt
