#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <set>
#include <stdexcept>

#include "runtime/queue.hpp"
#include "runtime/race.hpp"
#include "test_support.hpp"
#include "testing/run.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using testing::ready_value;
using testing::sleep_then;

asio::awaitable<std::string> ready_text(std::string s) { co_return s; }

asio::awaitable<int> throws_text(std::string text) {
  throw std::runtime_error(text);
  co_return 0;
}

TEST(FirstOf, TheFirstToFinishWinsAndTheOthersAreUnwoundBeforeItReturns) {
  asio::io_context io;
  std::atomic<bool> a_gone{false}, c_gone{false};
  auto r = vtest::run(io, first_of(sleep_then(10s, 1, DropFlag(a_gone)), ready_text("two"),
                                   sleep_then(10s, 3, DropFlag(c_gone)), sleep(10s)));
  EXPECT_EQ(r.winner, 1u);
  EXPECT_EQ(std::get<0>(r.values), std::nullopt);
  EXPECT_EQ(std::get<1>(r.values), "two");
  EXPECT_EQ(std::get<2>(r.values), std::nullopt);
  EXPECT_EQ(std::get<3>(r.values), std::nullopt);
  EXPECT_TRUE(a_gone);
  EXPECT_TRUE(c_gone);
}

asio::awaitable<std::set<std::size_t>> winners_when_all_are_ready(int runs, bool& lost_a_value) {
  std::set<std::size_t> winners;
  for (int i = 0; i < runs; ++i) {
    auto r = co_await first_of(ready_value(0), ready_value(1), ready_value(2));
    // All three had finished, so no value may be lost.
    if (std::get<0>(r.values) != 0 || std::get<1>(r.values) != 1 || std::get<2>(r.values) != 2) lost_a_value = true;
    winners.insert(r.winner);
  }
  co_return winners;
}

TEST(FirstOf, KeepsEveryValueAndAnyOfThemMayWinWhenAllAreReady) {
  asio::io_context io;
  bool lost_a_value = false;
  // 300 runs: a fixed order would give one winner; a fair rotation misses one with odds below 1e-50.
  EXPECT_EQ(vtest::run(io, winners_when_all_are_ready(300, lost_a_value)), (std::set<std::size_t>{0, 1, 2}));
  EXPECT_FALSE(lost_a_value);
}

asio::awaitable<std::size_t> token_against_timer(CancellationToken token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
  auto r = co_await first_of(timer.async_wait(asio::use_awaitable), token.async_wait(asio::use_awaitable));
  co_return r.winner;
}

TEST(FirstOf, AsynchronousOperationsTakePartAsAwaitables) {
  asio::io_context io;
  CancellationToken token;
  asio::post(io, [&] { token.cancel(); });
  EXPECT_EQ(vtest::run(io, token_against_timer(token)), 1u);
}

TEST(FirstOf, TheWinnersExceptionAndALosersFailureAreRethrown) {
  asio::io_context io;
  std::atomic<bool> gone{false};
  const struct {
    const char* name;
    asio::awaitable<FirstOf<int, int>> (*make)(std::atomic<bool>&);
    const char* expected;
  } cases[] = {
      {"winner throws",
       [](std::atomic<bool>& g) { return first_of(throws_text("winner"), sleep_then(10s, 1, DropFlag(g))); }, "winner"},
      {"loser throws while winning ready",
       [](std::atomic<bool>&) { return first_of(ready_value(1), throws_text("loser")); }, "loser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)vtest::run(io, c.make(gone));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
}

TEST(FirstOf, ACancelledWaitEndsWithAbortAndUnwindsEveryContender) {
  asio::io_context io;
  CancellationToken outer;
  std::atomic<bool> a_gone{false}, b_gone{false};
  asio::post(io, [&] { outer.cancel(); });
  auto inner = first_of(sleep_then(10s, 1, DropFlag(a_gone)), sleep_then(10s, 2, DropFlag(b_gone)));
  EXPECT_EQ(vtest::run(io, race(outer, std::move(inner))).has_value(), false);
  EXPECT_TRUE(a_gone);
  EXPECT_TRUE(b_gone);
}

// first_ready: which of a queue, a token and a distant timer is ready, taking nothing from the queue.
asio::awaitable<std::size_t> queue_or_token(AsyncQueue<int>::Receiver& queue, CancellationToken token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
  auto item = [&queue](auto ex, auto done) { return queue.async_wait_nonempty(ex, std::move(done)); };
  auto stopped = [token](auto ex, auto done) { return token.async_wait(ex, std::move(done)); };
  auto late = [&timer](auto, auto done) { return timer.async_wait(std::move(done)); };
  co_return co_await first_ready(std::move(item), std::move(stopped), std::move(late));
}

TEST(FirstReady, TellsWhichWaitIsReadyAndTakesNothing) {
  struct Case {
    const char* name;
    bool push, close, cancel;
    std::size_t expected;
  };
  const Case cases[] = {
      {"an item", true, false, false, 0},
      {"the queue's end", false, true, false, 0},
      {"the token", false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [queue, queue_rx] = AsyncQueue<int>::make();
    CancellationToken token;
    asio::post(io, [&] {
      if (c.push) (void)queue.try_push(7);
      if (c.close) queue.close();
      if (c.cancel) token.cancel();
    });
    EXPECT_EQ(vtest::run(io, queue_or_token(queue_rx, token)), c.expected);
    EXPECT_EQ(queue_rx.try_pop(), c.push ? std::optional<int>(7) : std::nullopt);
  }
}

TEST(FirstReady, ACancelledWaitEndsWithAbort) {
  asio::io_context io;
  auto [queue, queue_rx] = AsyncQueue<int>::make();
  CancellationToken outer, never_cancelled;
  asio::post(io, [&] { outer.cancel(); });
  EXPECT_EQ(vtest::run(io, race(outer, queue_or_token(queue_rx, never_cancelled))).has_value(), false);
  EXPECT_EQ(queue.try_push(1), PushResult::Pushed);  // the abandoned wait left the queue as it was
}

}  // namespace
}  // namespace rt
