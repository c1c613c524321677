#pragma once

// Races: work against a token, against a deadline, or against other work; and all_of, which waits for
// every piece.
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
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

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

// The outcome of first_of: `winner` is the index of the argument that finished first. Every value is
// kept: the winner's is always present, a loser's too when it had completed as well before it could be
// cancelled. void work reports std::monostate.
template <class... Ts>
struct FirstOf {
  std::size_t winner;
  std::tuple<std::optional<detail::ValueOf<Ts>>...> values;
};

namespace detail {
template <class... Ts, std::size_t... I>
FirstOf<Ts...> first_of_outcome(FirstDoneN<Ts...>& r, std::index_sequence<I...>) {
  std::exception_ptr winner_error;
  ((I == r.winner ? (void)(winner_error = std::get<0>(std::get<I>(r.results))) : (void)0), ...);
  if (winner_error) std::rethrow_exception(winner_error);
  (rethrow_unless_abort(std::get<0>(std::get<I>(r.results))), ...);
  return FirstOf<Ts...>{r.winner, {std::move(std::get<1>(std::get<I>(r.results)))...}};
}
}  // namespace detail

// Runs every piece of work at once and waits for the first to finish; the others are cancelled and
// awaited. An asynchronous operation takes part as its use_awaitable form, e.g.
// `timer.async_wait(asio::use_awaitable)`; one that completes with operation_aborted because it lost is
// simply a loser. When several are ready at once, which one wins is a fresh random choice.
template <class... Ts>
  requires(sizeof...(Ts) >= 2)
asio::awaitable<FirstOf<Ts...>> first_of(asio::awaitable<Ts>... work) {
  auto ex = co_await asio::this_coro::executor;
  auto ops = std::make_tuple(detail::spawn_op(ex, std::move(work))...);
  const auto rotation = static_cast<std::size_t>(base::random_u64() % sizeof...(Ts));
  auto r = co_await detail::first_done_rotated<Ts...>(std::move(ops), rotation);
  co_return detail::first_of_outcome<Ts...>(r, std::index_sequence_for<Ts...>{});
}

// first_of for two pieces of work.
template <class A, class B>
asio::awaitable<RaceOutcome<A, B>> race(asio::awaitable<A> first, asio::awaitable<B> second) {
  auto r = co_await first_of(std::move(first), std::move(second));
  co_return RaceOutcome<A, B>{static_cast<int>(r.winner), std::move(std::get<0>(r.values)),
                              std::move(std::get<1>(r.values))};
}

namespace detail {
template <class... Ts, class R, std::size_t... I>
std::tuple<ValueOf<Ts>...> all_of_outcome(R& r, std::index_sequence<I...>) {
  std::exception_ptr failure;
  std::exception_ptr abort;
  auto note = [&](const std::exception_ptr& e) {
    if (!e) return;
    if (!is_abort(e)) {
      if (!failure) failure = e;
    } else if (!abort) {
      abort = e;
    }
  };
  (note(std::get<0>(std::get<1 + I>(r))), ...);
  if (failure) std::rethrow_exception(failure);
  if (abort) std::rethrow_exception(abort);
  return std::tuple<ValueOf<Ts>...>(std::move(*std::get<1>(std::get<1 + I>(r)))...);
}
}  // namespace detail

// Runs every piece of work at once and waits until all have finished; the values in argument order. When
// pieces throw, the others still run to their end, then the first exception that is not an abort is rethrown
// (an abort only when there is nothing else). Cancelling the wait cancels every piece.
template <class... Ts>
  requires(sizeof...(Ts) >= 1)
asio::awaitable<std::tuple<detail::ValueOf<Ts>...>> all_of(asio::awaitable<Ts>... work) {
  namespace exp = asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await exp::make_parallel_group(detail::spawn_op(ex, std::move(work))...)
               .async_wait(exp::wait_for_all(), asio::use_awaitable);
  co_return detail::all_of_outcome<Ts...>(r, std::index_sequence_for<Ts...>{});
}

// Waits until the first of several waits is ready and tells which (its argument index). A wait is given
// as what starts it from an executor and a completion token, e.g.
//   auto item = [&q](auto ex, auto done) { return q.async_wait_nonempty(ex, std::move(done)); };
// for a queue, `token.async_wait(ex, done)` for a token, `timer.async_wait(done)` for a timer. Nothing is
// spawned and the losers' cancellation throws nothing, so a loop that waits once per item pays little
// for it; use it where each side only tells that something is ready and takes nothing, and where the
// caller looks at everything again once woken: when several are ready at once the earlier argument wins.
// Cancelling the wait ends it with operation_aborted.
template <class... Starts>
  requires(sizeof...(Starts) >= 2)
asio::awaitable<std::size_t> first_ready(Starts... starts) {
  namespace exp = asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  auto group = exp::make_parallel_group(starts(ex, detail::as_group_op)...);
  auto r = co_await group.async_wait(exp::wait_for_one(), asio::use_awaitable);
  const std::size_t winner = std::get<0>(r)[0];
  // The winning wait is aborted only when this wait itself was cancelled.
  if (detail::winner_aborted(r, winner, std::index_sequence_for<Starts...>{})) detail::throw_aborted();
  co_return winner;
}

// A plain delay, for racing against a token.
asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay);

// A wait that only ends by being cancelled: the place of a contender that must not count.
asio::awaitable<void> never();

}  // namespace rt
