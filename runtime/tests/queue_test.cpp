#include "runtime/queue.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/race.hpp"
#include "test_support.hpp"
#include "testing/run.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using vtest::run_to_end;
using vtest::settle;
using IntQueue = AsyncQueue<int>;

asio::awaitable<std::vector<int>> drain(IntQueue::Receiver rx) {
  std::vector<int> got;
  while (auto item = co_await rx.async_pop()) got.push_back(*item);
  co_return got;
}

TEST(AsyncQueue, CloseDeliversEveryQueuedItemBeforeTheEnd) {
  asio::io_context io;
  auto [tx, rx] = IntQueue::make();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_push(i), PushResult::Pushed);
  tx.close();
  EXPECT_EQ(tx.try_push(9), PushResult::Closed);
  EXPECT_FALSE(rx.is_ended());
  EXPECT_EQ(run_to_end(io, drain(std::move(rx))), (std::vector<int>{0, 1, 2}));
}

TEST(AsyncQueue, LastSenderGoneEndsTheQueueAfterItsItems) {
  asio::io_context io;
  auto [tx, rx] = IntQueue::make();
  {
    auto copy = tx;
    ASSERT_EQ(copy.try_push(1), PushResult::Pushed);
    auto moved = std::move(tx);
  }
  EXPECT_EQ(rx.try_pop(), 1);
  EXPECT_TRUE(rx.is_ended());
}

TEST(AsyncQueue, ReceiverDropFreesItemsAndDiscardsLaterPushes) {
  auto [tx, rx] = AsyncQueue<std::shared_ptr<int>>::make();
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  ASSERT_EQ(tx.try_push(std::move(item)), PushResult::Pushed);
  rx.drop();
  EXPECT_TRUE(watch.expired());
  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> late_watch = late;
  EXPECT_EQ(tx.try_push(std::move(late)), PushResult::Closed);
  EXPECT_TRUE(late_watch.expired());
  EXPECT_TRUE(tx.is_closed());
}

asio::awaitable<std::vector<bool>> push_three(IntQueue::Sender tx) {
  std::vector<bool> results;
  for (int i = 0; i < 3; ++i) results.push_back(co_await tx.async_push(i));
  co_return results;
}

TEST(AsyncQueue, BoundedPushWaitsForRoomAndResumesAfterAPop) {
  asio::io_context io;
  auto [tx, rx] = IntQueue::make(2);
  auto pushed = asio::co_spawn(io, push_three(tx), asio::use_future);
  settle(io);  // the third push is left waiting
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(tx.try_push(7), PushResult::Full);
  EXPECT_EQ(rx.try_pop(), 0);
  settle(io);
  EXPECT_EQ(pushed.get(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(rx.try_pop(), 1);
  EXPECT_EQ(rx.try_pop(), 2);
}

TEST(AsyncQueue, WaitingPushFailsWhenTheReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = IntQueue::make(1);
  ASSERT_EQ(tx.try_push(0), PushResult::Pushed);
  auto pushed = asio::co_spawn(io, tx.async_push(1), asio::use_future);
  settle(io);
  rx.drop();
  settle(io);
  EXPECT_FALSE(pushed.get());
}

TEST(AsyncQueue, CancelledPushLeavesTheQueueUnchanged) {
  asio::io_context io;
  auto [tx, rx] = IntQueue::make(1);
  ASSERT_EQ(tx.try_push(0), PushResult::Pushed);
  EXPECT_EQ(run_to_end(io, with_timeout(1ms, tx.async_push(1))), std::nullopt);
  EXPECT_EQ(rx.try_pop(), 0);
  EXPECT_EQ(rx.try_pop(), std::nullopt);
  EXPECT_EQ(tx.try_push(2), PushResult::Pushed);  // the cancelled push left no claim on the room
}

asio::awaitable<void> wait_nonempty(IntQueue::Receiver& rx) { co_await rx.async_wait_nonempty(); }

TEST(AsyncQueue, WaitNonemptyTakesNothingAndIsCancellable) {
  asio::io_context io;
  auto [tx, rx] = IntQueue::make();
  EXPECT_FALSE(run_to_end(io, with_timeout(1ms, wait_nonempty(rx))));
  ASSERT_EQ(tx.try_push(5), PushResult::Pushed);
  EXPECT_TRUE(run_to_end(io, with_timeout(10s, wait_nonempty(rx))));
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_pop(), 5);
  tx.close();
  EXPECT_TRUE(run_to_end(io, with_timeout(10s, wait_nonempty(rx))));  // the end counts as something there
}

// Producers on their own threads, each pushing 0..n-1 into its queue, then closing it.
struct Producers {
  static constexpr int ITEMS = 2000;
  Producers(IntQueue::Sender a, IntQueue::Sender b) {
    for (auto* tx : {&a, &b}) {
      threads.emplace_back([tx = std::move(*tx)] {
        for (int i = 0; i < ITEMS; ++i) {
          PushResult r;
          while ((r = tx.try_push(i)) == PushResult::Full) std::this_thread::yield();
          ASSERT_EQ(r, PushResult::Pushed);
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
  }
  ~Producers() {
    for (auto& t : threads) t.join();
  }
  std::vector<std::thread> threads;
};

struct Received {
  std::vector<int> a, b;
};

// Both orders must be whole and in order: nothing lost, nothing reordered within a queue.
void expect_complete(const Received& got) {
  std::vector<int> expected(Producers::ITEMS);
  for (int i = 0; i < Producers::ITEMS; ++i) expected[i] = i;
  EXPECT_EQ(got.a, expected);
  EXPECT_EQ(got.b, expected);
}

asio::awaitable<Received> select_until_both_end(IntQueue::Receiver& a, IntQueue::Receiver& b) {
  Received got;
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    auto next = co_await select_fair(a, b);
    if (next.index() == 0) {
      if (auto& item = std::get<0>(next))
        got.a.push_back(*item);
      else
        a_open = false;
    } else {
      if (auto& item = std::get<1>(next))
        got.b.push_back(*item);
      else
        b_open = false;
    }
  }
  co_return got;
}

TEST(SelectFair, LosesNothingUnderConcurrentProducers) {
  asio::io_context io;
  auto [tx_a, rx_a] = IntQueue::make(16);
  auto [tx_b, rx_b] = IntQueue::make();
  Received got;
  {
    Producers producers(std::move(tx_a), std::move(tx_b));
    got = run_to_end(io, select_until_both_end(rx_a, rx_b));
  }
  expect_complete(got);
}

asio::awaitable<Received> race_pops_until_both_end(IntQueue::Receiver& a, IntQueue::Receiver& b) {
  Received got;
  while (!a.is_ended() && !b.is_ended()) {
    auto r = co_await race(a.async_pop(), b.async_pop());
    // A loser that had already taken its item reports it; both values count.
    if (r.first && *r.first) got.a.push_back(**r.first);
    if (r.second && *r.second) got.b.push_back(**r.second);
  }
  while (auto item = co_await a.async_pop()) got.a.push_back(*item);
  while (auto item = co_await b.async_pop()) got.b.push_back(*item);
  co_return got;
}

TEST(Race, TwoQueueReceivesLoseNothingUnderConcurrentProducers) {
  asio::io_context io;
  auto [tx_a, rx_a] = IntQueue::make();
  auto [tx_b, rx_b] = IntQueue::make();
  Received got;
  {
    Producers producers(std::move(tx_a), std::move(tx_b));
    got = run_to_end(io, race_pops_until_both_end(rx_a, rx_b));
  }
  expect_complete(got);
}

asio::awaitable<int> count_first_in(IntQueue::Receiver& a, IntQueue::Receiver& b, int turns) {
  int from_first = 0;
  for (int i = 0; i < turns; ++i) {
    if ((co_await select_fair(a, b)).index() == 0) ++from_first;
  }
  co_return from_first;
}

TEST(SelectFair, NeitherFullQueueStarves) {
  asio::io_context io;
  auto [tx_a, rx_a] = IntQueue::make();
  auto [tx_b, rx_b] = IntQueue::make();
  constexpr int TURNS = 400;
  for (int i = 0; i < TURNS; ++i) {
    ASSERT_EQ(tx_a.try_push(i), PushResult::Pushed);
    ASSERT_EQ(tx_b.try_push(i), PushResult::Pushed);
  }
  const int from_first = run_to_end(io, count_first_in(rx_a, rx_b, TURNS));
  EXPECT_GE(from_first, 120);
  EXPECT_LE(from_first, TURNS - 120);
}

}  // namespace
}  // namespace rt
