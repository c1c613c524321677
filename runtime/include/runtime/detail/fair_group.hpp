#pragma once

// A two-operation parallel group that waits for the first completion and keeps every result.
// The initiation order is a fresh coin flip each time: when both operations are ready at once their
// completions are queued in initiation order, so the coin is what makes that case unbiased.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/random.hpp"
#include "runtime/detail/value_of.hpp"

namespace rt::detail {

// The completion token for operations handed to first_done.
inline constexpr auto as_group_op = asio::experimental::as_tuple(asio::experimental::deferred);

// What a spawned task leaves in a group: its exception or its value.
template <class T>
using SpawnResult = std::tuple<std::exception_ptr, std::optional<ValueOf<T>>>;
// What a wait (token, timer, queue) leaves in a group.
using WaitResult = std::tuple<std::error_code>;

template <class T, class Executor>
auto spawn_op(const Executor& ex, asio::awaitable<T> task) {
  return asio::co_spawn(ex, boxed(std::move(task)), as_group_op);
}

template <class A, class B>
struct FirstDone {
  bool first_won;  // the operation passed first completed first
  A first;
  B second;
};

template <class A, class B, class OpA, class OpB>
asio::awaitable<FirstDone<A, B>> first_done(OpA a, OpB b) {
  namespace ex = asio::experimental;
  if (base::random_bool()) {
    auto r = co_await ex::make_parallel_group(std::move(a), std::move(b))
                 .async_wait(ex::wait_for_one(), asio::use_awaitable);
    co_return FirstDone<A, B>{std::get<0>(r)[0] == 0, std::move(std::get<1>(r)), std::move(std::get<2>(r))};
  }
  auto r =
      co_await ex::make_parallel_group(std::move(b), std::move(a)).async_wait(ex::wait_for_one(), asio::use_awaitable);
  co_return FirstDone<A, B>{std::get<0>(r)[0] == 1, std::move(std::get<2>(r)), std::move(std::get<1>(r))};
}

// The N-way form for spawned work: every result in argument order, the winner as an argument index.
// The operations are initiated in a rotation chosen by the caller, so that a random rotation makes the
// case where several are ready at once unbiased.
template <class... Ts>
struct FirstDoneN {
  std::size_t winner;
  std::tuple<SpawnResult<Ts>...> results;
};

template <std::size_t R, class Ops, class... Ts, std::size_t... K>
asio::awaitable<FirstDoneN<Ts...>> rotated_group(Ops ops, std::index_sequence<K...>) {
  namespace ex = asio::experimental;
  constexpr std::size_t N = sizeof...(Ts);
  // Group position k holds argument (R + k) % N; argument i sits at position (i + N - R) % N.
  auto r = co_await ex::make_parallel_group(std::move(std::get<(R + K) % N>(ops))...)
               .async_wait(ex::wait_for_one(), asio::use_awaitable);
  co_return FirstDoneN<Ts...>{(R + std::get<0>(r)[0]) % N,
                              std::tuple<SpawnResult<Ts>...>(std::move(std::get<1 + (K + N - R) % N>(r))...)};
}

template <std::size_t R, class Ops, class... Ts>
asio::awaitable<FirstDoneN<Ts...>> rotated_entry(Ops ops) {
  return rotated_group<R, Ops, Ts...>(std::move(ops), std::index_sequence_for<Ts...>{});
}

template <class Ops, class... Ts, std::size_t... R>
constexpr auto rotation_table(std::index_sequence<R...>) {
  using Entry = asio::awaitable<FirstDoneN<Ts...>> (*)(Ops);
  return std::array<Entry, sizeof...(R)>{&rotated_entry<R, Ops, Ts...>...};
}

template <class... Ts, class Ops>
asio::awaitable<FirstDoneN<Ts...>> first_done_rotated(Ops ops, std::size_t rotation) {
  static constexpr auto table = rotation_table<Ops, Ts...>(std::index_sequence_for<Ts...>{});
  return table[rotation % sizeof...(Ts)](std::move(ops));
}

// Whether the wait that completed first in a wait_for_one group of waits ended with an error: a wait ends so
// only when the group itself was cancelled.
template <class R, std::size_t... I>
bool winner_aborted(const R& r, std::size_t winner, std::index_sequence<I...>) {
  return ((I == winner && static_cast<bool>(std::get<0>(std::get<1 + I>(r)))) || ...);
}

bool is_abort(const std::exception_ptr& e);

// A loser that was cancelled ends with operation_aborted, which is expected. Anything else it threw is
// a programming failure and must not vanish with the race.
void rethrow_unless_abort(const std::exception_ptr& e);

[[noreturn]] void throw_aborted();

// The outcome of work raced against a wait (token or deadline): the work's value if it finished first,
// nullopt if the wait did. A wait that finished first with operation_aborted means the race itself
// was cancelled.
template <class T>
std::optional<T> work_or_nothing(FirstDone<SpawnResult<T>, WaitResult>& r) {
  auto& [error, value] = r.first;
  if (r.first_won) {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  rethrow_unless_abort(error);
  if (std::get<0>(r.second)) throw_aborted();
  return std::nullopt;
}

}  // namespace rt::detail
