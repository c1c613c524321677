#include "runtime/task_scope.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <stdexcept>
#include <vector>

#include "runtime/handoff.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"
#include "testing/run.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using testing::wait_holding;

asio::awaitable<void> sleep_and_count(std::chrono::milliseconds d, std::atomic<int>& ended) {
  co_await sleep(d);
  ++ended;
}

asio::awaitable<std::size_t> cancel_and_join_reporting(const TaskScope& scope) {
  co_await scope.cancel_and_join();
  co_return scope.size();
}

TEST(TaskScope, CancelUnwindsEveryTaskAndJoinReturnsOnlyAfterAll) {
  asio::io_context io;
  TaskScope scope;
  std::vector<std::atomic<bool>> gone(3);
  for (auto& g : gone) EXPECT_TRUE(scope.spawn(io.get_executor(), wait_holding(CancellationToken(), DropFlag(g))));
  vtest::settle(io);
  EXPECT_EQ(scope.size(), 3u);
  EXPECT_EQ(vtest::run(io, cancel_and_join_reporting(scope)), 0u);
  for (auto& g : gone) EXPECT_TRUE(g);
  EXPECT_TRUE(scope.is_cancelled());
  EXPECT_TRUE(scope.token().is_cancelled());
  // A cancelled scope starts nothing more.
  std::atomic<bool> late{false};
  EXPECT_FALSE(scope.spawn(io.get_executor(), wait_holding(CancellationToken(), DropFlag(late))));
  EXPECT_TRUE(late);  // the refused task's frame was released unrun
  EXPECT_EQ(scope.size(), 0u);
}

TEST(TaskScope, JoinWaitsForTasksThatEndOnTheirOwn) {
  asio::io_context io;
  TaskScope scope;
  vtest::run(io, scope.join());  // nothing in it: at once
  std::atomic<int> ended{0};
  EXPECT_TRUE(scope.spawn(io.get_executor(), sleep_and_count(1ms, ended)));
  EXPECT_TRUE(scope.spawn(io.get_executor(), sleep_and_count(3ms, ended)));
  vtest::run(io, scope.join());
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(scope.is_cancelled());
  EXPECT_TRUE(scope.spawn(io.get_executor(), sleep_and_count(0ms, ended)));  // still open
  vtest::run(io, scope.join());
  EXPECT_EQ(ended, 3);
}

TEST(TaskScope, DestroyingTheScopeCancelsItsTasks) {
  asio::io_context io;
  std::atomic<bool> gone{false};
  {
    TaskScope scope;
    EXPECT_TRUE(scope.spawn(io.get_executor(), wait_holding(CancellationToken(), DropFlag(gone))));
    vtest::settle(io);
  }
  io.restart();
  io.run();  // returns once the aborted task has unwound
  EXPECT_TRUE(gone);
}

TEST(TaskScope, TasksOfAContextThatGoesAwayLeaveTheScope) {
  TaskScope scope;
  std::atomic<bool> gone{false};
  {
    asio::io_context io;
    EXPECT_TRUE(scope.spawn(io.get_executor(), wait_holding(CancellationToken(), DropFlag(gone))));
    vtest::settle(io);
    EXPECT_EQ(scope.size(), 1u);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(scope.size(), 0u);
  scope.cancel();  // nothing left to abort on the dead context
}

asio::awaitable<void> wait_for_scope_token(CancellationToken token, std::atomic<int>& seen) {
  co_await token.async_wait();
  ++seen;
}

asio::awaitable<void> join_on(const TaskScope& scope) { co_await scope.join(); }

TEST(TaskScope, CancelFromAnotherThreadEndsTasksOnStrandsOfTwoWorkers) {
  Runtime rt({.workers = 2});
  TaskScope scope;
  std::atomic<int> token_seen{0};
  std::vector<std::atomic<bool>> gone(40);
  for (std::size_t i = 0; i < gone.size(); ++i) {
    auto strand = asio::make_strand(rt.executor());
    if (i % 2 == 0) {
      EXPECT_TRUE(scope.spawn(strand, wait_holding(CancellationToken(), DropFlag(gone[i]))));
    } else {
      gone[i] = true;
      EXPECT_TRUE(scope.spawn(strand, wait_for_scope_token(scope.token(), token_seen)));
    }
  }
  std::thread([&scope] { scope.cancel(); }).join();
  auto joined = call(rt.executor(), join_on(scope));
  ASSERT_TRUE(joined.wait_for(20s)) << "the scope's tasks did not all end";
  for (auto& g : gone) EXPECT_TRUE(g);
  EXPECT_EQ(scope.size(), 0u);
}

// Ends once its token is cancelled, then runs an ending of its own.
asio::awaitable<void> wait_then_note_ending(CancellationToken token, std::atomic<int>& endings) {
  co_await token.async_wait();
  co_await asio::post(asio::use_awaitable);  // the ending may wait too: the task is not aborted
  ++endings;
}

asio::awaitable<void> join_handle(TaskHandle handle) { co_await handle.join(); }

TEST(TaskScope, ATaskWithItsOwnTokenEndsThroughItAloneOrWithTheScope) {
  asio::io_context io;
  TaskScope scope;
  std::atomic<int> endings{0};
  CancellationToken first, second;
  auto one = scope.spawn(io.get_executor(), wait_then_note_ending(first, endings), first);
  auto two = scope.spawn(io.get_executor(), wait_then_note_ending(second, endings), second);
  vtest::settle(io);
  EXPECT_FALSE(one.is_finished());
  EXPECT_EQ(scope.size(), 2u);

  first.cancel();  // one task alone
  auto joined = spawn_abortable(io.get_executor(), join_handle(one));
  for (int i = 0; i < 10 && !joined.is_finished(); ++i) vtest::settle(io);
  EXPECT_TRUE(joined.is_finished());
  EXPECT_TRUE(one.is_finished());
  EXPECT_EQ(endings, 1);
  EXPECT_FALSE(two.is_finished());
  EXPECT_EQ(scope.size(), 1u);
  EXPECT_FALSE(second.is_cancelled());

  vtest::run(io, scope.cancel_and_join());  // the scope's cancel reaches the task's own token
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_TRUE(two.is_finished());
  EXPECT_EQ(endings, 2);  // it ran its ending rather than being cut off

  // A cancelled scope starts nothing more: the token is cancelled and the handle is finished at once.
  CancellationToken late;
  std::atomic<bool> late_gone{false};
  auto refused = scope.spawn(io.get_executor(), wait_holding(late, DropFlag(late_gone)), late);
  EXPECT_TRUE(refused.is_finished());
  EXPECT_TRUE(late.is_cancelled());
  EXPECT_TRUE(late_gone);
  EXPECT_TRUE(TaskHandle().is_finished());
}

TEST(TaskScope, AHandleIsFinishedWhenItsContextGoesAwayWithTheTask) {
  TaskScope scope;
  TaskHandle handle;
  std::atomic<bool> gone{false};
  {
    asio::io_context io;
    CancellationToken token;
    handle = scope.spawn(io.get_executor(), wait_holding(token, DropFlag(gone)), token);
    vtest::settle(io);
    EXPECT_FALSE(handle.is_finished());
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(scope.size(), 0u);
}

asio::awaitable<void> throws_in_scope() {
  throw std::logic_error("scope invariant broken");
  co_return;
}

void run_scope_task_that_throws() {
  asio::io_context io;
  TaskScope scope;
  (void)scope.spawn(io.get_executor(), throws_in_scope());
  io.run();
}

TEST(TaskScopeDeathTest, EscapedExceptionEndsTheProcessWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_scope_task_that_throws(), "task ended with an exception: scope invariant broken");
}

}  // namespace
}  // namespace rt
