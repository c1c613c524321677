#include "runtime/handoff.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> answer_from_the_pool(RuntimeHandle handle) {
  auto job = [] { return 6 * 7; };
  co_return co_await run_blocking(*handle.pool, job);
}

TEST(Call, APlainThreadGetsTheAnswerOfACoroutineOrAFunction) {
  Runtime rt({.workers = 1, .thread_name = "handoff-w"});
  std::optional<int> from_task;
  std::optional<std::string> from_function;
  std::thread window([&, handle = rt.handle()] {
    auto task = call(handle.executor, answer_from_the_pool(handle));
    auto function = call(handle.executor, [] { return rt::testing::current_thread_name(); });
    from_task = task.wait_for(20s);
    from_function = function.wait_for(20s);
  });
  window.join();
  EXPECT_EQ(from_task, 42);
  EXPECT_EQ(from_function, "handoff-w");  // ran on the runtime, not on the window thread
}

asio::awaitable<int> answer_when_cancelled(CancellationToken token) {
  co_await token.async_wait();
  co_return 7;
}

TEST(Call, AnAnswerLateForOneDeadlineIsThereForTheNextAndIsTakenOnce) {
  Runtime rt({.workers = 1});
  CancellationToken go;
  auto reply = call(rt.executor(), answer_when_cancelled(go));
  EXPECT_EQ(reply.wait_for(1ms), std::nullopt);
  EXPECT_FALSE(reply.abandoned());
  go.cancel();
  EXPECT_EQ(reply.wait_for(20s), 7);
  EXPECT_EQ(reply.wait_for(0ms), std::nullopt);
  EXPECT_FALSE(reply.abandoned());
}

asio::awaitable<int> aborted() {
  throw std::system_error(asio::error::operation_aborted);
  co_return 0;
}

TEST(Call, WorkThatIsCancelledOrNeverRunsIsAbandonedAndTheWaitEndsAtOnce) {
  {
    Runtime rt({.workers = 1});
    auto reply = call(rt.executor(), aborted());
    EXPECT_EQ(reply.wait_for(20s), std::nullopt);
    EXPECT_TRUE(reply.abandoned());
  }
  std::optional<Reply<int>> reply;
  {
    Runtime rt({.workers = 1});
    reply.emplace(call(rt.executor(), answer_when_cancelled(CancellationToken())));
    EXPECT_FALSE(reply->abandoned());
  }
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(reply->wait_for(20s), std::nullopt);
  EXPECT_TRUE(reply->abandoned());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // no wait for the deadline
}

asio::awaitable<int> throws_from_call() {
  throw std::logic_error("window state broken");
  co_return 0;
}

void call_that_throws() {
  Runtime rt({.workers = 1});
  auto reply = call(rt.executor(), throws_from_call());
  (void)reply.wait_for(20s);
}

TEST(CallDeathTest, AnEscapedExceptionEndsTheProcessAsForSpawn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(call_that_throws(), "task ended with an exception: window state broken");
}

asio::awaitable<void> push_numbers(ThreadQueue<int>& out, int n) {
  for (int i = 0; i < n; ++i) {
    out.push(i);
    co_await sleep(0ms);
  }
  out.close();
}

TEST(ThreadQueue, ValuesFromTheRuntimeReachAPlainThreadInOrderThenTheEnd) {
  Runtime rt({.workers = 2});
  ThreadQueue<int> queue;
  spawn(rt.executor(), push_numbers(queue, 100));
  std::vector<int> got;
  while (auto item = queue.pop_for(20s)) got.push_back(*item);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_TRUE(queue.wait_closed(0ms));
}

TEST(ThreadQueue, ClosingKeepsQueuedItemsAndRefusesNewOnes) {
  ThreadQueue<std::string> queue;
  EXPECT_EQ(queue.pop_for(1ms), std::nullopt);  // nothing yet: the deadline ends the wait
  EXPECT_FALSE(queue.wait_closed(1ms));
  EXPECT_TRUE(queue.push("a"));
  EXPECT_TRUE(queue.push("b"));
  queue.close();
  EXPECT_FALSE(queue.push("c"));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.pop_for(0ms), "a");
  EXPECT_EQ(queue.pop_for(0ms), "b");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.pop_for(20s), std::nullopt);  // closed and empty: at once
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(ThreadQueue, TakeAllMovesEverythingWaitingThenTellsTheEnd) {
  using Taken = ThreadQueue<std::string>::Taken;
  struct Case {
    std::string name;
    std::vector<std::string> queued;
    bool closed;
    Taken taken;
    std::vector<std::string> out;  // after "x", which was there before
  };
  const std::vector<Case> cases{
      {"nothing yet: the deadline ends the wait", {}, false, Taken::TimedOut, {"x"}},
      {"everything waiting, in order, after what `out` held",
       {"a", "b", "c"},
       false,
       Taken::Items,
       {"x", "a", "b", "c"}},
      {"closed: what is queued still comes", {"a"}, true, Taken::Items, {"x", "a"}},
      {"closed and empty: the end", {}, true, Taken::Ended, {"x"}},
  };
  for (const auto& c : cases) {
    ThreadQueue<std::string> queue;
    for (const auto& item : c.queued) ASSERT_TRUE(queue.push(item));
    if (c.closed) queue.close();
    std::vector<std::string> out{"x"};
    EXPECT_EQ(queue.take_all(c.closed ? 20s : 1ms, out), c.taken) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(queue.size(), 0u) << c.name;
  }
}

TEST(ThreadQueue, TakeAllWakesForAnItemFromTheRuntime) {
  Runtime rt({.workers = 1});
  ThreadQueue<int> queue;
  spawn(rt.executor(), push_numbers(queue, 3));
  std::vector<int> got;
  while (queue.take_all(20s, got) != ThreadQueue<int>::Taken::Ended) {
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(ThreadQueueSender, ItsEndClosesTheQueueAndAClosedQueueRefusesIt) {
  auto queue = std::make_shared<ThreadQueue<std::string>>();
  {
    ThreadQueueSender<std::string> sender(queue);
    EXPECT_TRUE(sender.push("last"));
    EXPECT_FALSE(queue->wait_closed(0ms));
  }
  EXPECT_TRUE(queue->wait_closed(0ms));  // the sender is gone
  EXPECT_EQ(queue->pop_for(0ms), "last");

  auto refused = std::make_shared<ThreadQueue<std::string>>();
  ThreadQueueSender<std::string> sender(refused);
  refused->close();  // the receiving thread left
  EXPECT_FALSE(sender.push("late"));
  EXPECT_EQ(refused->size(), 0u);
}

}  // namespace
}  // namespace rt
