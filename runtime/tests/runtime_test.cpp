#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <asio/strand.hpp>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/cancellation.hpp"
#include "runtime/handoff.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "test_support.hpp"
#include "testing/eventually.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using vtest::eventually;

using rt::testing::current_thread_name;

asio::awaitable<std::string> name_of_worker() { co_return current_thread_name(); }

TEST(Runtime, BlockOnRunsOnWorkersNamedWithinTheLinuxLimit) {
  Runtime rt({.workers = 1, .thread_name = "vt-worker-thread-long"});
  EXPECT_EQ(rt.block_on(name_of_worker()), "vt-worker-threa");  // 15 bytes kept
}

// Two tasks that each hold their worker until the other has arrived: they meet only on two real workers.
// The wait has a deadline, so a runtime with one worker fails the test instead of hanging it.
struct Meeting {
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
};

asio::awaitable<std::thread::id> meet(Meeting& m) {
  std::unique_lock lock(m.mutex);
  ++m.arrived;
  m.arrived_cv.notify_all();
  const bool met = m.arrived_cv.wait_for(lock, 10s, [&] { return m.arrived == 2; });
  co_return met ? std::this_thread::get_id() : std::thread::id();
}

TEST(Runtime, HasTheRequestedNumberOfWorkers) {
  Runtime rt({.workers = 2});
  Meeting meeting;
  auto first = call(rt.executor(), meet(meeting));
  auto second = call(rt.executor(), meet(meeting));
  const auto a = first.wait_for(30s);
  const auto b = second.wait_for(30s);
  ASSERT_TRUE(a && b) << "a task did not end";
  ASSERT_NE(*a, std::thread::id()) << "the first task waited alone: fewer than two workers";
  ASSERT_NE(*b, std::thread::id()) << "the second task waited alone: fewer than two workers";
  EXPECT_NE(*a, *b);
}

asio::awaitable<void> throws_from_task() {
  throw std::runtime_error("bad state");
  co_return;
}

TEST(Runtime, BlockOnRethrowsTheTasksException) {
  Runtime rt({.workers = 1});
  try {
    rt.block_on(throws_from_task());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad state");
  }
}

asio::awaitable<int> blocking_on_handle(RuntimeHandle handle) {
  auto job = [] { return 6 * 7; };
  co_return co_await run_blocking(*handle.pool, job);
}

asio::awaitable<void> deliver(std::promise<int>& out, RuntimeHandle handle) {
  out.set_value(co_await blocking_on_handle(handle));
}

TEST(Runtime, OtherThreadsStartWorkThroughTheHandle) {
  Runtime rt;
  std::promise<int> result;
  std::thread window([handle = rt.handle(), &result] { spawn(handle.executor, deliver(result, handle)); });
  window.join();
  EXPECT_EQ(result.get_future().get(), 42);
}

asio::awaitable<void> nested_block_on(Runtime& rt) {
  rt.block_on(name_of_worker());
  co_return;
}

void block_on_from_worker() {
  Runtime rt({.workers = 1});
  rt.block_on(nested_block_on(rt));
}

TEST(RuntimeDeathTest, BlockOnFromAWorkerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(block_on_from_worker(), "block_on called from a runtime worker");
}

asio::awaitable<int> await_stuck_job(RuntimeHandle handle, std::shared_future<void> release, DropFlag) {
  auto job = [release] {
    release.wait();
    return 1;
  };
  co_return co_await run_blocking(*handle.pool, std::move(job));
}

TEST(Runtime, ShutdownDropsWaitingTasksAndGivesUpOnStuckJobs) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> waiter_gone{false}, parked_gone{false};
  std::shared_ptr<BlockingPool> pool;
  {
    Runtime rt({.workers = 2});
    pool = rt.handle().pool;
    spawn(rt.executor(), await_stuck_job(rt.handle(), released, DropFlag(waiter_gone)));
    spawn(rt.executor(), testing::wait_holding(CancellationToken(), DropFlag(parked_gone)));
    ASSERT_TRUE(eventually([&] { return pool->thread_count() == 1; }));
    EXPECT_FALSE(rt.shutdown(5ms));  // the job is still blocked
    EXPECT_FALSE(waiter_gone);
  }
  EXPECT_TRUE(waiter_gone);  // frames unwound with the context
  EXPECT_TRUE(parked_gone);
  release.set_value();  // the job ends after its runtime: its result must touch nothing
  EXPECT_TRUE(pool->shutdown(10s));
}

TEST(Runtime, RaceOnAStrandOfTwoWorkersIsFair) {
  Runtime rt({.workers = 2});
  auto strand = asio::make_strand(rt.executor());
  // Same bounds as on one thread: 30 % to 70 % of 400.
  auto wins = asio::co_spawn(strand, testing::count_token_race_wins(400), asio::use_future).get();
  EXPECT_GE(wins, 120);
  EXPECT_LE(wins, 280);
}

TEST(IgnoreSigpipe, WriteToAClosedPipeFailsInsteadOfKilling) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
}  // namespace rt
