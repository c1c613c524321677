#pragma once

// A two-operation parallel group that waits for the first completion and keeps every result.
// The initiation order is a fresh coin flip each time: when both operations are ready at once their
// completions are queued in initiation order, so the coin is what makes that case unbiased.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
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
