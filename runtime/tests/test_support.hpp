#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace rt::testing
