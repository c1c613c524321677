#include "runtime/race.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <stdexcept>
#include <string>

#include "test_support.hpp"
#include "testing/run.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using testing::ready_value;
using testing::sleep_then;
using vtest::run_to_end;

asio::awaitable<int> sleep_value(std::chrono::steady_clock::duration d, int v) {
  co_await sleep(d);
  co_return v;
}

asio::awaitable<int> throws_boom() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(Race, WorkWinsWhenItFinishesFirstAndTheTokenWaitLeavesAtOnce) {
  asio::io_context io;
  CancellationToken never;
  EXPECT_EQ(run_to_end(io, race(never, ready_value(7))), 7);
  EXPECT_FALSE(never.is_cancelled());
}

asio::awaitable<std::optional<int>> race_and_check_unwound(CancellationToken token, std::atomic<bool>& work_gone,
                                                           std::optional<bool>& gone_at_return) {
  auto r = co_await race(token, sleep_then(10s, 1, DropFlag(work_gone)));
  gone_at_return = work_gone.load();
  co_return r;
}

TEST(Race, TokenWinsAndTheWorkIsUnwoundBeforeTheRaceReturns) {
  asio::io_context io;
  CancellationToken token;
  std::atomic<bool> work_gone{false};
  std::optional<bool> gone_at_return;
  asio::post(io, [&] { token.cancel(); });
  EXPECT_EQ(run_to_end(io, race_and_check_unwound(token, work_gone, gone_at_return)), std::nullopt);
  EXPECT_EQ(gone_at_return, true);
}

TEST(Race, WorkExceptionIsRethrown) {
  asio::io_context io;
  CancellationToken never;
  try {
    run_to_end(io, race(never, throws_boom()));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

asio::awaitable<void> inner_race(CancellationToken inner, std::string& seen) {
  try {
    auto r = co_await race(inner, sleep_value(10s, 1));
    seen = r ? "work" : "inner token";
  } catch (const std::system_error& e) {
    seen = e.code() == asio::error::operation_aborted ? "aborted" : "other";
  }
}

TEST(Race, CancelledRaceEndsWithAbortNotWithAMadeUpWinner) {
  asio::io_context io;
  CancellationToken outer, inner;
  std::string seen;
  asio::post(io, [&] { outer.cancel(); });
  EXPECT_FALSE(run_to_end(io, race(outer, inner_race(inner, seen))));
  EXPECT_EQ(seen, "aborted");
  EXPECT_FALSE(inner.is_cancelled());
}

TEST(WithTimeout, DeadlineDropsSlowWorkAndPromptWorkKeepsItsValue) {
  asio::io_context io;
  std::atomic<bool> slow_gone{false}, fast_gone{false};
  EXPECT_EQ(run_to_end(io, with_timeout(2ms, sleep_then(10s, 1, DropFlag(slow_gone)))), std::nullopt);
  EXPECT_TRUE(slow_gone);
  EXPECT_EQ(run_to_end(io, with_timeout(10s, sleep_then(0ms, 5, DropFlag(fast_gone)))), 5);
  EXPECT_TRUE(run_to_end(io, with_timeout(10s, sleep(0ms))));
}

// Both contenders ready at the start: the coin must decide, not the argument order.
constexpr int RUNS = 400;
constexpr int LOW = 120;  // 30 %, more than six standard deviations from an even split
constexpr int HIGH = RUNS - LOW;

asio::awaitable<int> count_pair_race_first_wins() {
  int first_wins = 0;
  for (int i = 0; i < RUNS; ++i) {
    auto r = co_await race(ready_value(1), ready_value(2));
    // Both had finished, so neither value may be lost.
    if (r.first != 1 || r.second != 2) co_return -1;
    if (r.winner == 0) ++first_wins;
  }
  co_return first_wins;
}

TEST(Race, FairWhenBothSidesAreReady) {
  asio::io_context io;
  const int token_race = run_to_end(io, testing::count_token_race_wins(RUNS));
  EXPECT_GE(token_race, LOW);
  EXPECT_LE(token_race, HIGH);
  const int pair_race = run_to_end(io, count_pair_race_first_wins());
  EXPECT_GE(pair_race, LOW);
  EXPECT_LE(pair_race, HIGH);
}

TEST(Race, PairRaceDropsTheSlowLoser) {
  asio::io_context io;
  std::atomic<bool> slow_gone{false};
  auto r = run_to_end(io, race(sleep_then(10s, 1, DropFlag(slow_gone)), ready_value(2)));
  EXPECT_EQ(r.winner, 1);
  EXPECT_EQ(r.first, std::nullopt);
  EXPECT_EQ(r.second, 2);
  EXPECT_TRUE(slow_gone);
}

}  // namespace
}  // namespace rt
