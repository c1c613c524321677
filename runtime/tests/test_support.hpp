#pragma once

// Pieces of the runtime tests: a flag that shows a frame was unwound, tasks to race, and thread names.

#include <pthread.h>

#include <atomic>
#include <string>

#include "runtime/cancellation.hpp"
#include "runtime/race.hpp"

namespace rt::testing {

// The calling thread's name, as the runtime set it.
inline std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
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

// A task that waits on a token that nobody cancels, holding `flag` in its frame.
inline asio::awaitable<void> wait_holding(CancellationToken token, DropFlag) { co_await token.async_wait(); }

inline asio::awaitable<int> ready_value(int v) { co_return v; }

// `v` after `d`, holding `flag` in its frame.
inline asio::awaitable<int> sleep_then(std::chrono::steady_clock::duration d, int v, DropFlag) {
  co_await sleep(d);
  co_return v;
}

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
