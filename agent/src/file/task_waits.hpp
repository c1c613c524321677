#pragma once

// The two kinds of waiting a transfer task does: a job on the blocking pool, and a token raced against a
// queue that holds something (a wait that takes nothing, so the race loses no item).

#include <asio/any_io_executor.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/queue.hpp"

namespace agent {

// The job's result; nullopt when the job did not complete. An abort of the waiting task unwinds it.
using rt::try_blocking;

// Completes when the token fires or `queue` holds an item or has ended; the caller then looks again.
template <class Receiver>
auto token_or_nonempty(const rt::CancellationToken& token, Receiver& queue, const asio::any_io_executor& ex) {
  namespace exp = asio::experimental;
  return exp::make_parallel_group(token.async_wait(ex, exp::deferred), queue.async_wait_nonempty(ex, exp::deferred))
      .async_wait(exp::wait_for_one(), asio::use_awaitable);
}

}  // namespace agent
