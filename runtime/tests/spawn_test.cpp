#include "runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <stdexcept>
#include <thread>

#include "runtime/blocking.hpp"
#include "runtime/cancellation.hpp"
#include "test_support.hpp"

namespace rt {
namespace {

using testing::DropFlag;

asio::awaitable<void> throws_logic_error() {
  throw std::logic_error("queue invariant broken");
  co_return;
}

asio::awaitable<int> throws_aborted() {
  throw std::system_error(asio::error::operation_aborted);
  co_return 0;
}

void run_task_that_throws() {
  asio::io_context io;
  spawn(io.get_executor(), throws_logic_error());
  io.run();
}

void run_blocking_job_that_throws() {
  BlockingPool pool;
  if (!spawn_blocking(pool, [] { throw std::runtime_error("hash failed"); })) return;  // no death: the test fails
  std::this_thread::sleep_for(std::chrono::seconds(20));                               // the job ends the process first
}

TEST(SpawnDeathTest, EscapedExceptionEndsTheProcessWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_task_that_throws(), "task ended with an exception: queue invariant broken");
  EXPECT_DEATH(run_blocking_job_that_throws(), "blocking job failed: hash failed");
}

TEST(Spawn, CancelledTaskUnwindingWithAbortIsNotAFailure) {
  asio::io_context io;
  spawn(io.get_executor(), throws_aborted());
  io.run();
  SUCCEED();
}

asio::awaitable<void> wait_forever(CancellationToken never, DropFlag) { co_await never.async_wait(); }

TEST(SpawnAbortable, AbortFromAnotherThreadUnwindsTheTaskWhereItWaits) {
  asio::io_context io;
  std::atomic<bool> frame_gone{false};
  auto handle = spawn_abortable(io.get_executor(), wait_forever(CancellationToken(), DropFlag(frame_gone)));
  io.poll();
  EXPECT_FALSE(handle.is_finished());
  std::thread([handle] { handle.abort(); }).join();
  io.run();  // returns once the task has ended
  EXPECT_TRUE(frame_gone);
  EXPECT_TRUE(handle.is_finished());
  handle.abort();  // after the end: harmless
  io.restart();
  io.run();
}

}  // namespace
}  // namespace rt
