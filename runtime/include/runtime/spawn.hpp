#pragma once

// Starting tasks. A task that ends by throwing is a programming failure: the exception is logged at
// error level (target "runtime") and the process ends. Asio's plain `detached` would swallow it.
// Ending with operation_aborted is how a cancelled task unwinds, so that one is ignored.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <exception>
#include <memory>

namespace rt {

// A task that ends at once: the route of a message that has nothing to wait for.
inline asio::awaitable<void> nothing() { co_return; }

namespace detail {

// Ends the process for an exception other than operation_aborted.
void check_task_end(std::exception_ptr error);

struct TaskEnd {
  void operator()(std::exception_ptr error) const { check_task_end(error); }
  template <class T>
  void operator()(std::exception_ptr error, T&&) const {
    check_task_end(error);
  }
};

struct AbortState {
  explicit AbortState(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // emitted only on `executor`
  std::atomic<bool> finished{false};
};

// Emits the abort on the task's own executor, the only place its signal may be used.
void post_abort(const std::shared_ptr<AbortState>& state);

struct AbortableTaskEnd {
  std::shared_ptr<AbortState> state;  // keeps the signal alive while the task runs
  void operator()(std::exception_ptr error) const {
    state->finished = true;
    check_task_end(error);
  }
  template <class T>
  void operator()(std::exception_ptr error, T&&) const {
    (*this)(error);
  }
};

}  // namespace detail

// Starts a detached task on `ex` (pass a strand to keep a connection's coroutines together).
template <class Executor, class T>
void spawn(const Executor& ex, asio::awaitable<T> task) {
  asio::co_spawn(ex, std::move(task), detail::TaskEnd{});
}

// Aborts a task started with spawn_abortable. The abort reaches the task at its current suspension
// point, where it unwinds with operation_aborted. Dropping the handle does not abort the task.
class AbortHandle {
 public:
  AbortHandle() = default;
  // Safe from any thread and after the task has ended.
  void abort() const;
  bool is_finished() const { return !state_ || state_->finished.load(); }

 private:
  template <class Executor, class T>
  friend AbortHandle spawn_abortable(const Executor& ex, asio::awaitable<T> task);
  explicit AbortHandle(std::shared_ptr<detail::AbortState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AbortState> state_;
};

// Like spawn, with a handle to abort the task. The abort is emitted on `ex`, so `ex` must be the
// executor (strand) the task runs on.
template <class Executor, class T>
AbortHandle spawn_abortable(const Executor& ex, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::AbortState>(asio::any_io_executor(ex));
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), detail::AbortableTaskEnd{state}));
  return AbortHandle(std::move(state));
}

// Aborts a task when its owner lets go of it, also when the owner itself is torn down.
class TaskGuard {
 public:
  explicit TaskGuard(AbortHandle handle) : handle_(std::move(handle)) {}
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  ~TaskGuard() { handle_.abort(); }
  void abort() const { handle_.abort(); }

 private:
  AbortHandle handle_;
};

}  // namespace rt
