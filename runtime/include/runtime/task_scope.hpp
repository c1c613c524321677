#pragma once

// A task scope: spawn many tasks, cancel them all, wait until all have ended.
//
// One scope per family of tasks that ends together (the connections of a server, the bridges of a relay
// session), in place of a hand-made tracker. Tasks are started as with spawn: one that ends by throwing
// anything but operation_aborted ends the process. cancel() closes the scope to new tasks and stops every
// task in it; join() completes once no task is left. Destroying the scope cancels its tasks but does not wait
// for them, so whatever they reference must outlive them: co_await cancel_and_join() before the owner goes
// away.
//
// A task is stopped in one of two ways. One spawned without a token is aborted at its current suspension
// point, where it unwinds with operation_aborted; the abort is emitted on the executor it was spawned on, so
// that must be the strand (or the single-threaded context) the task runs on, as for spawn_abortable. One
// spawned with a token of its own races its work against that token, and cancel() cancels the token: such a
// task runs its own ending (a last message, a log line) instead of being cut off, and can be cancelled alone
// through its token as well.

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

// A task started with a token of its own. Copies share it; dropping it changes nothing for the task.
class TaskHandle {
 public:
  // A handle of nothing, finished from the start.
  TaskHandle() = default;

  // True once the task has ended (or was never started, or its context went away with it).
  bool is_finished() const;
  // Completes once the task has ended; cancelling the wait takes nothing from the task.
  asio::awaitable<void> join() const { return wait_finished(state_); }

 private:
  friend class TaskScope;
  struct State : detail::Parking {
    bool finished = false;  // guarded by `mutex`
    detail::WaitSet joiners;
    static bool is_finished(State& s) { return s.finished; }
    void finish();
  };
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static asio::awaitable<void> wait_finished(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class TaskScope {
  struct State;

 public:
  TaskScope();
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts `task` on `ex` inside the scope; cancel() aborts it. False, with the task never started, once the
  // scope has been cancelled.
  template <class Executor, class T>
  [[nodiscard]] bool spawn(const Executor& ex, asio::awaitable<T> task) {
    auto abort = std::make_shared<detail::AbortState>(asio::any_io_executor(ex));
    auto member = join_scope(Entry{abort, std::nullopt}, nullptr);
    if (!member) return false;
    asio::co_spawn(ex, detail::boxed(std::move(task)),
                   asio::bind_cancellation_slot(abort->signal.slot(), TaskEnd{std::move(member), abort}));
    return true;
  }

  // Starts `task` on `ex` inside the scope; the task stops by watching `own_token`, which cancel() cancels
  // too. Once the scope has been cancelled the task is never started: the token is cancelled and the handle
  // is finished at once.
  template <class Executor, class T>
  [[nodiscard]] TaskHandle spawn(const Executor& ex, asio::awaitable<T> task, CancellationToken own_token) {
    auto end = std::make_shared<TaskHandle::State>();
    auto member = join_scope(Entry{nullptr, own_token}, end);
    if (!member) {
      own_token.cancel();
      end->finish();
      return TaskHandle(std::move(end));
    }
    asio::co_spawn(ex, detail::boxed(std::move(task)), TaskEnd{std::move(member), nullptr});
    return TaskHandle(std::move(end));
  }

  // Stops every task in the scope and refuses new ones. Safe from any thread, and more than once.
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
  // How cancel() stops a task: its abort, or its own token.
  struct Entry {
    std::shared_ptr<detail::AbortState> abort;
    std::optional<CancellationToken> token;
  };

  // A task's place in the scope. Left when the task ends, or when its completion is destroyed unrun (its
  // context went away), so that no entry outlives the task.
  struct Member {
    Member(std::shared_ptr<State> s, std::uint64_t i, std::shared_ptr<TaskHandle::State> e)
        : state(std::move(s)), id(i), end(std::move(e)) {}
    ~Member() { leave(false); }
    void leave(bool wake);
    std::shared_ptr<State> state;
    std::uint64_t id;
    std::shared_ptr<TaskHandle::State> end;  // the handle's, when the task has one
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

  // The new member, or null once the scope has been cancelled.
  std::shared_ptr<Member> join_scope(Entry entry, std::shared_ptr<TaskHandle::State> end) const;
  static asio::awaitable<void> wait_empty(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace rt
