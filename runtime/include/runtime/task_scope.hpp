#pragma once

// A task scope: spawn many tasks, cancel them all, wait until all have ended.
//
// One scope per family of tasks that ends together (the connections of a server, the bridges of a relay
// session), in place of a hand-made tracker. Tasks are started as with spawn: one that ends by throwing
// anything but operation_aborted ends the process. cancel() aborts every task at its current suspension
// point, where it unwinds with operation_aborted, and closes the scope to new tasks; join() completes once
// no task is left. Destroying the scope cancels its tasks but does not wait for them, so whatever they
// reference must outlive them: co_await cancel_and_join() before the owner goes away.
//
// The abort of a task is emitted on the executor it was spawned on, so that must be the strand (or the
// single-threaded context) the task runs on, as for spawn_abortable.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "runtime/cancellation.hpp"
#include "runtime/detail/park.hpp"
#include "runtime/detail/value_of.hpp"
#include "runtime/spawn.hpp"

namespace rt {

class TaskScope {
  struct State;

 public:
  TaskScope();
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts `task` on `ex` inside the scope. False, with the task never started, once the scope has been
  // cancelled.
  template <class Executor, class T>
  [[nodiscard]] bool spawn(const Executor& ex, asio::awaitable<T> task) {
    auto abort = std::make_shared<detail::AbortState>(asio::any_io_executor(ex));
    const auto id = add(abort);
    if (!id) return false;
    asio::co_spawn(
        ex, detail::boxed(std::move(task)),
        asio::bind_cancellation_slot(abort->signal.slot(), TaskEnd{std::make_shared<Member>(state_, *id), abort}));
    return true;
  }

  // Aborts every task in the scope and refuses new ones. Safe from any thread, and more than once.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once no task is left in the scope (at once when none is). Cancelling the join takes nothing
  // from the scope.
  asio::awaitable<void> join() const { return wait_empty(state_); }
  // cancel(), then join().
  asio::awaitable<void> cancel_and_join() const {
    cancel();
    return wait_empty(state_);
  }

  // Tasks started and not yet ended.
  std::size_t size() const;

  // Cancelled together with the scope, for work that waits on a token rather than being aborted (a
  // blocking job, a loop that checks between steps).
  const CancellationToken& token() const;

 private:
  // A task's place in the scope. Left when the task ends, or when its completion is destroyed unrun (its
  // context went away), so that no entry outlives the task.
  struct Member {
    Member(std::shared_ptr<State> s, std::uint64_t i) : state(std::move(s)), id(i) {}
    ~Member() { leave(false); }
    void leave(bool wake);
    std::shared_ptr<State> state;
    std::uint64_t id;
  };

  struct TaskEnd {
    std::shared_ptr<Member> member;
    std::shared_ptr<detail::AbortState> abort;  // keeps the signal alive while the task runs
    void operator()(std::exception_ptr error) const;
    template <class V>
    void operator()(std::exception_ptr error, V&&) const {
      (*this)(error);
    }
  };

  std::optional<std::uint64_t> add(std::shared_ptr<detail::AbortState> abort) const;
  static asio::awaitable<void> wait_empty(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace rt
