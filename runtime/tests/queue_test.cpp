#include "runtime/queue.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/race.hpp"
#include "test_support.hpp"
#include "testing/eventually.hpp"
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

TEST(AsyncQueue, APlainThreadWaitsForRoomUntilItsDeadlineAndKeepsItsItemWhenItPasses) {
  auto [tx, rx] = AsyncQueue<std::string>::make(1);
  ASSERT_EQ(tx.try_push("first"), PushResult::Pushed);
  std::string item = "second";
  EXPECT_EQ(tx.push_until(item, std::chrono::steady_clock::now() + 1ms), PushResult::Full);
  EXPECT_EQ(item, "second") << "kept for the next try";

  std::atomic<int> result{-1};
  std::thread pusher([&, tx = tx] {
    std::string late = "third";
    // Far beyond the test's own wait: only the room made below can end it in time.
    result = int(tx.push_until(late, std::chrono::steady_clock::now() + 1h));
  });
  EXPECT_EQ(rx.try_pop(), "first");
  EXPECT_TRUE(vtest::eventually([&] { return result != -1; }));
  pusher.join();
  EXPECT_EQ(result, int(PushResult::Pushed));
  EXPECT_EQ(rx.try_pop(), "third");
}

TEST(AsyncQueue, APlainThreadWaitingForRoomLearnsAtOnceThatTheReceiverWent) {
  auto [tx, rx] = IntQueue::make(1);
  ASSERT_EQ(tx.try_push(0), PushResult::Pushed);
  std::atomic<int> result{-1};
  std::thread pusher([&, tx = tx] {
    int item = 1;
    result = int(tx.push_until(item, std::chrono::steady_clock::now() + 1h));
  });
  rx.drop();
  EXPECT_TRUE(vtest::eventually([&] { return result != -1; }));
  pusher.join();
  EXPECT_EQ(result, int(PushResult::Closed));
}

// Producers on their own threads, each pushing 0..n-1 into its queue, then closing it. They wait for room in
// a bounded queue as a capture thread does.
struct Producers {
  static constexpr int ITEMS = 2000;
  explicit Producers(std::vector<IntQueue::Sender> senders) {
    for (auto& sender : senders) {
      threads.emplace_back([tx = std::move(sender)] {
        for (int i = 0; i < ITEMS; ++i) {
          int item = i;
          ASSERT_EQ(tx.push_until(item, std::chrono::steady_clock::now() + 1h), PushResult::Pushed);
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
  }
  Producers(IntQueue::Sender a, IntQueue::Sender b) : Producers(both(std::move(a), std::move(b))) {}
  static std::vector<IntQueue::Sender> both(IntQueue::Sender a, IntQueue::Sender b) {
    std::vector<IntQueue::Sender> out;
    out.push_back(std::move(a));
    out.push_back(std::move(b));
    return out;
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

asio::awaitable<std::vector<int>> count_each_of_three(IntQueue::Receiver& a, IntQueue::Receiver& b,
                                                      IntQueue::Receiver& c, int turns) {
  std::vector<int> from(3, 0);
  for (int i = 0; i < turns; ++i) {
    auto next = co_await select_fair(a, b, c);
    ++from[next.index()];
  }
  co_return from;
}

TEST(SelectFair, NoneOfThreeFullQueuesStarves) {
  asio::io_context io;
  auto [tx_a, rx_a] = IntQueue::make();
  auto [tx_b, rx_b] = IntQueue::make();
  auto [tx_c, rx_c] = IntQueue::make();
  constexpr int TURNS = 600;
  for (int i = 0; i < TURNS; ++i) {
    for (auto* tx : {&tx_a, &tx_b, &tx_c}) ASSERT_EQ(tx->try_push(i), PushResult::Pushed);
  }
  const auto from = run_to_end(io, count_each_of_three(rx_a, rx_b, rx_c, TURNS));
  for (int n : from) {
    EXPECT_GE(n, 120);
    EXPECT_LE(n, 280);
  }
}

asio::awaitable<std::vector<std::vector<int>>> select_three_until_all_end(IntQueue::Receiver& a, IntQueue::Receiver& b,
                                                                          IntQueue::Receiver& c) {
  std::vector<std::vector<int>> got(3);
  // An ended queue keeps answering with its end; the others are still served beside it.
  std::set<std::size_t> ended;
  while (ended.size() < 3) {
    auto next = co_await select_fair(a, b, c);
    const auto item = std::visit([](const std::optional<int>& i) { return i; }, next);
    if (item) {
      got[next.index()].push_back(*item);
    } else {
      ended.insert(next.index());
    }
  }
  co_return got;
}

TEST(SelectFair, ThreeQueuesLoseNothingUnderConcurrentProducers) {
  asio::io_context io;
  auto [tx_a, rx_a] = IntQueue::make(4);
  auto [tx_b, rx_b] = IntQueue::make(16);
  auto [tx_c, rx_c] = IntQueue::make();
  std::vector<IntQueue::Sender> senders;
  senders.push_back(std::move(tx_a));
  senders.push_back(std::move(tx_b));
  senders.push_back(std::move(tx_c));
  std::vector<std::vector<int>> got;
  {
    Producers producers(std::move(senders));
    got = run_to_end(io, select_three_until_all_end(rx_a, rx_b, rx_c));
  }
  std::vector<int> expected(Producers::ITEMS);
  for (int i = 0; i < Producers::ITEMS; ++i) expected[i] = i;
  for (const auto& one : got) EXPECT_EQ(one, expected);
}

}  // namespace
}  // namespace rt
