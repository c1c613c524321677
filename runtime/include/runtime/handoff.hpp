#pragma once

// Hand-offs between a plain thread (a window thread, a capture thread) and the runtime.
//
// - Into the runtime: call() runs a coroutine or a function on a runtime executor and gives the plain
//   thread a Reply to wait on with a deadline. Work that needs no answer is rt::spawn; items for a
//   coroutine go through an AsyncQueue, whose try_push is safe from any thread and whose push_until makes
//   a plain thread wait, with a deadline, for room in a bounded one.
// - Out of the runtime: a ThreadQueue, which coroutines push into without ever blocking and a plain thread
//   pops with a deadline, one item or everything waiting. A ThreadQueueSender is its sending end that closes
//   it when it goes, so that the thread learns the sender is gone.
//
// What crosses is a value that belongs to the receiver once handed over: a plain thread never locks or
// reads what a coroutine holds, and a coroutine never waits on a plain thread. Waiting on a Reply from a
// runtime worker for work queued on that same runtime can deadlock it; only plain threads wait.

#include <asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/detail/value_of.hpp"
#include "runtime/spawn.hpp"

namespace rt {

// Items from the runtime to one plain thread; unbounded, so that a push never blocks a worker.
template <class T>
class ThreadQueue {
 public:
  // Queues `item`; false, with the item dropped, once the queue is closed.
  bool push(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    // Inside the lock: once the receiver sees the item (or the end) it may destroy the queue at once.
    changed_.notify_all();
    return true;
  }

  // Ends the queue; items already queued are still handed out.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // The next item; nullopt when none came within `wait`, or at once when closed and empty.
  [[nodiscard]] std::optional<T> pop_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::in_place, std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  enum class Taken { Items, TimedOut, Ended };

  // Waits up to `wait` for an item, then moves every waiting item to the end of `out`, in order. Ended,
  // at once, when the queue is closed and nothing is left.
  [[nodiscard]] Taken take_all(std::chrono::milliseconds wait, std::vector<T>& out) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return closed_ ? Taken::Ended : Taken::TimedOut;
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    return Taken::Items;
  }

  // True once the queue is closed, waiting up to `wait` for that.
  [[nodiscard]] bool wait_closed(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return closed_; });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

// The sending end of a queue shared with the thread that receives: dropping it closes the queue, so the
// thread takes what is left and then sees the end. The thread closes the queue itself when it leaves
// early, which makes every later push fail.
template <class T>
class ThreadQueueSender {
 public:
  explicit ThreadQueueSender(std::shared_ptr<ThreadQueue<T>> queue) : queue_(std::move(queue)) {}
  ThreadQueueSender(ThreadQueueSender&&) noexcept = default;
  ThreadQueueSender& operator=(ThreadQueueSender&&) = delete;
  ~ThreadQueueSender() {
    if (queue_) queue_->close();
  }

  // False, with the item dropped, once the queue is closed.
  bool push(T item) const { return queue_->push(std::move(item)); }

 private:
  std::shared_ptr<ThreadQueue<T>> queue_;
};

// The answer of work handed to the runtime with call(). void work answers std::monostate.
template <class T>
class Reply {
 public:
  using value_type = detail::ValueOf<T>;

  // The answer if it is there within `limit`; it can be taken once. nullopt when the time passed (the
  // work goes on, a later wait may still get it), when the answer was taken already, or when the work
  // ended without one (abandoned()).
  [[nodiscard]] std::optional<value_type> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->value || state_->abandoned; });
    return std::exchange(state_->value, std::nullopt);
  }

  // True when the work will never answer: it was cancelled (operation_aborted), or the runtime was
  // shut down before it ran.
  [[nodiscard]] bool abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
  }

 private:
  template <class Executor, class U>
  friend Reply<U> call(const Executor& ex, asio::awaitable<U> task);

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<value_type> value;  // guarded by `mutex`, like the flags
    bool delivered = false;
    bool abandoned = false;

    void finish(std::optional<value_type> v) {
      {
        std::lock_guard lock(mutex);
        if (delivered) return;
        delivered = true;
        if (v) {
          value = std::move(v);
        } else {
          abandoned = true;
        }
      }
      changed.notify_all();
    }
  };

  // Owned by the completion: abandons the reply if the completion is destroyed without running.
  struct Delivery {
    explicit Delivery(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Delivery() { state->finish(std::nullopt); }
    std::shared_ptr<State> state;
  };

  struct End {
    std::shared_ptr<Delivery> delivery;
    void operator()(std::exception_ptr error, std::optional<value_type> value) const {
      detail::check_task_end(error);  // anything but an abort ends the process, as for spawn
      delivery->state->finish(error ? std::nullopt : std::move(value));
    }
  };

  Reply() : state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state_;
};

namespace detail {
template <class F>
asio::awaitable<std::invoke_result_t<F&>> invoke_as_task(F fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

// Runs `task` on `ex` (a runtime executor or strand) from any thread. An exception other than
// operation_aborted ends the process, as for spawn.
template <class Executor, class T>
[[nodiscard]] Reply<T> call(const Executor& ex, asio::awaitable<T> task) {
  Reply<T> reply;
  auto end = typename Reply<T>::End{std::make_shared<typename Reply<T>::Delivery>(reply.state_)};
  asio::co_spawn(ex, detail::boxed(std::move(task)), std::move(end));
  return reply;
}

// Runs the function `fn` on `ex` and answers with its result.
template <class Executor, class F>
  requires std::is_invocable_v<F&>
[[nodiscard]] auto call(const Executor& ex, F fn) {
  return call(ex, detail::invoke_as_task(std::move(fn)));
}

}  // namespace rt
