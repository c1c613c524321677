#pragma once

// Races: work against a token, against a deadline, or against other work.
//
// All of them run the contenders as one parallel group that waits for the first completion, with a
// fresh random initiation order on every call, so that neither side is preferred when both are ready.
// The loser is cancelled at its current suspension point (RAII releases what it held) and the race
// returns only after the loser has really finished, on the caller's executor (and so its strand).
// Never race with Asio's `a || b`: it keeps waiting when one side throws and drops the loser's result.
//
// When the work loses to a token or a deadline, whatever it produced while losing is discarded. Race
// only work whose result may be dropped (a session, a sleep, a read on a connection that is then
// closed); to wait on queues use select_fair, and to keep both results use race(a, b).
//
// An exception from the winner is rethrown; so is one from the loser unless it is the expected
// operation_aborted. If the race itself is cancelled (the caller lost an outer race), it ends with
// operation_aborted, never with a made-up winner.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <optional>

#include "runtime/cancellation.hpp"
#include "runtime/detail/fair_group.hpp"

namespace rt {

// The work's value if it finished first; nullopt if the token was cancelled first.
template <class T>
asio::awaitable<std::optional<T>> race(CancellationToken token, asio::awaitable<T> work) {
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await detail::first_done<detail::SpawnResult<T>, detail::WaitResult>(
      detail::spawn_op(ex, std::move(work)), token.async_wait(ex, detail::as_group_op));
  co_return detail::work_or_nothing<T>(r);
}

// True if the work finished first; false if the token was cancelled first.
asio::awaitable<bool> race(CancellationToken token, asio::awaitable<void> work);

// The work's value if it finished within `limit`; nullopt if the deadline passed first.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, asio::awaitable<T> work) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto r = co_await detail::first_done<detail::SpawnResult<T>, detail::WaitResult>(
      detail::spawn_op(ex, std::move(work)), timer.async_wait(detail::as_group_op));
  co_return detail::work_or_nothing<T>(r);
}

// True if the work finished within `limit`.
asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit, asio::awaitable<void> work);

// The outcome of racing two pieces of work. `winner` is 0 when `first` finished first, 1 otherwise.
// The winner's value is always present; the loser's is present too when it had completed as well,
// so nothing it produced is lost. void work reports std::monostate.
template <class A, class B>
struct RaceOutcome {
  int winner;
  std::optional<detail::ValueOf<A>> first;
  std::optional<detail::ValueOf<B>> second;
};

template <class A, class B>
asio::awaitable<RaceOutcome<A, B>> race(asio::awaitable<A> first, asio::awaitable<B> second) {
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await detail::first_done<detail::SpawnResult<A>, detail::SpawnResult<B>>(
      detail::spawn_op(ex, std::move(first)), detail::spawn_op(ex, std::move(second)));
  auto& [error_a, value_a] = r.first;
  auto& [error_b, value_b] = r.second;
  if (r.first_won) {
    if (error_a) std::rethrow_exception(error_a);
    detail::rethrow_unless_abort(error_b);
  } else {
    if (error_b) std::rethrow_exception(error_b);
    detail::rethrow_unless_abort(error_a);
  }
  co_return RaceOutcome<A, B>{r.first_won ? 0 : 1, std::move(value_a), std::move(value_b)};
}

// A plain delay, for racing against a token.
asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay);

}  // namespace rt
