#pragma once

// A bell: what a task waits on alone when several things may have news for it. A ring only wakes the
// task, which then looks at everything; a ring that finds one waiting adds nothing. Waiting on one bell
// costs a task a single parked wait, where racing each source would park one wait per source, every time.
//
//   auto [bell, rang] = rt::Bell::make(1);  // at most one ring waits
//   rt::TaskGuard watch(rt::spawn_abortable(strand, rt::ring_when_cancelled(token, bell)));
//   for (;;) {
//     (void)rang.try_pop();  // the ring first, then everything: news that comes meanwhile rings again
//     if (token.is_cancelled()) break;
//     ...
//     co_await rang.async_wait_nonempty(strand, asio::use_awaitable);
//   }

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "runtime/cancellation.hpp"
#include "runtime/queue.hpp"

namespace rt {

using Bell = AsyncQueue<std::monostate>;

// Rings `bell` once `token` is cancelled (at once when it already is). Started with spawn_abortable on the
// waiting task's strand, and aborted once that task no longer waits.
inline asio::awaitable<void> ring_when_cancelled(CancellationToken token, Bell::Sender bell) {
  co_await token.async_wait(asio::use_awaitable);
  (void)bell.try_push(std::monostate{});  // Full: a ring is waiting already
}

}  // namespace rt
