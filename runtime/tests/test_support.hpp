#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/cancellation.hpp"
#include "runtime/race.hpp"

namespace rt::testing {

// Runs `task` on a single-threaded context until nothing is left to do and returns its result.
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// Runs whatever is ready, leaving waits that are still parked.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Sets a flag when destroyed: shows that a coroutine frame was unwound.
struct DropFlag {
  explicit DropFlag(std::atomic<bool>& f) : flag(&f) {}
  DropFlag(DropFlag&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
  ~DropFlag() {
    if (flag) *flag = true;
  }
  std::atomic<bool>* flag;
};

// Polls `done` until it holds; for states that another thread reaches eventually. Never a timing check:
// the bound only keeps a broken build from hanging.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 20'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// A task that waits on a token that nobody cancels, holding `flag` in its frame.
inline asio::awaitable<void> wait_holding(CancellationToken token, DropFlag) { co_await token.async_wait(); }

inline asio::awaitable<int> ready_value(int v) { co_return v; }

// Races a cancelled token against work that is ready at once, `runs` times; how often the work won.
inline asio::awaitable<int> count_token_race_wins(int runs) {
  int work_wins = 0;
  CancellationToken cancelled;
  cancelled.cancel();
  for (int i = 0; i < runs; ++i) {
    if (co_await race(cancelled, ready_value(i))) ++work_wins;
  }
  co_return work_wins;
}

}  // namespace rt::testing
