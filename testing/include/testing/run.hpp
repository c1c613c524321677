#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <utility>

namespace vtest {

// Runs `task` on `io` until it ends and returns its value; fails the test and ends the process if it has
// not ended within `limit` (a guard against hangs, not a timing: the coroutine still references the
// test's objects, so the test cannot go on).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run_for(limit);
  // use_future completes on the system executor's own thread, a moment after the task's end.
  if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not end";
    io.stop();
    std::abort();
  }
  return future.get();
}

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

}  // namespace vtest
