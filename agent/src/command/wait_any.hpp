#pragma once

// The first of several waits. Each wait only watches (a token, a readiness, a timer) and takes nothing,
// so the ones that lose are simply cancelled; all have ended when this returns. Waits that must not
// count are given as never().

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <system_error>

#include "runtime/cancellation.hpp"

namespace agent::command {

// A wait that only ends by being cancelled.
inline asio::awaitable<void> never() {
  const rt::CancellationToken nobody_cancels;
  co_await nobody_cancels.async_wait();
}

// A lost wait ends with operation_aborted; anything else it threw is a programming failure.
inline void rethrow_unless_aborted(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

template <class... Waits>
asio::awaitable<void> wait_any(asio::awaitable<void> first, Waits... rest) {
  namespace ex = asio::experimental;
  auto exec = co_await asio::this_coro::executor;
  auto results = co_await ex::make_parallel_group(asio::co_spawn(exec, std::move(first), ex::deferred),
                                                  asio::co_spawn(exec, std::move(rest), ex::deferred)...)
                     .async_wait(ex::wait_for_one(), asio::use_awaitable);
  std::apply([](const auto&, const auto&... errors) { (rethrow_unless_aborted(errors), ...); }, results);
}

}  // namespace agent::command
