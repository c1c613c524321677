#include "runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <thread>

#include "runtime/race.hpp"
#include "test_support.hpp"
#include "testing/run.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using vtest::run_to_end;
using vtest::settle;

TEST(Semaphore, TryAcquireNeverWaitsAndAPermitTravelsToAnotherThread) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);

  std::thread([p = std::move(*a)] {}).join();  // released where it ends
  EXPECT_EQ(sem.available(), 1u);
  b->release();
  EXPECT_FALSE(*b);
  b->release();  // holds nothing any more
  EXPECT_EQ(sem.available(), 2u);
}

asio::awaitable<void> acquire_into(Semaphore sem, std::optional<Permit>& out) { out = co_await sem.async_acquire(); }

asio::awaitable<void> acquire_unless(CancellationToken token, Semaphore sem, std::optional<Permit>& out) {
  co_await race(token, acquire_into(sem, out));
}

TEST(Semaphore, WaiterGetsTheReleasedPermit) {
  asio::io_context io;
  Semaphore sem(4);
  std::vector<Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(*sem.try_acquire());
  std::optional<Permit> fifth;
  asio::co_spawn(io, acquire_into(sem, fifth), asio::detached);
  settle(io);
  EXPECT_FALSE(fifth);
  EXPECT_FALSE(sem.try_acquire());  // no barging past a waiter
  held.pop_back();
  settle(io);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(sem.available(), 0u);
}

TEST(Semaphore, CancelledWaiterTakesNothingAndPassesNoPermitBy) {
  asio::io_context io;
  Semaphore sem(1);
  auto only = sem.try_acquire();
  CancellationToken token;
  std::optional<Permit> first, second;
  asio::co_spawn(io, acquire_unless(token, sem, first), asio::detached);
  asio::co_spawn(io, acquire_into(sem, second), asio::detached);
  settle(io);
  token.cancel();
  settle(io);
  only.reset();  // must reach the waiter still in line
  settle(io);
  EXPECT_FALSE(first);
  ASSERT_TRUE(second);
  second.reset();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, TimedOutAcquireLeavesTheCountAlone) {
  asio::io_context io;
  Semaphore sem(1);
  auto only = sem.try_acquire();
  std::optional<Permit> got;
  EXPECT_FALSE(run_to_end(io, with_timeout(1ms, acquire_into(sem, got))));
  EXPECT_FALSE(got);
  only.reset();
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_TRUE(sem.try_acquire());
}

}  // namespace
}  // namespace rt
