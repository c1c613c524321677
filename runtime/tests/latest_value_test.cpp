#include "runtime/latest_value.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <thread>

#include "runtime/handoff.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "testing/run.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using Cell = LatestValue<std::uint64_t>;

TEST(LatestValue, KeepsTheNewestValueAndOneChangeForARunOfWrites) {
  auto [writer, reader] = Cell::make(0);
  EXPECT_EQ(reader.current(), 0u);
  EXPECT_FALSE(reader.take_change());
  writer.set(100);
  writer.set(7);
  EXPECT_EQ(reader.current(), 7u);
  EXPECT_TRUE(reader.take_change());
  EXPECT_FALSE(reader.take_change());
  EXPECT_FALSE(reader.writers_gone());
  auto copy = writer;
  {
    auto gone = std::move(writer);
  }
  EXPECT_FALSE(reader.writers_gone());  // a copy still writes
  copy.set(9);
  {
    auto gone = std::move(copy);
  }
  EXPECT_FALSE(reader.writers_gone());  // the last change is still to be taken
  EXPECT_TRUE(reader.take_change());
  EXPECT_EQ(reader.current(), 9u);
  EXPECT_TRUE(reader.writers_gone());
}

// The values a reader sees until the writer is gone, waking only on changes.
asio::awaitable<std::vector<std::uint64_t>> read_until_final(Cell::Reader reader) {
  std::vector<std::uint64_t> seen;
  for (;;) {
    if (reader.take_change()) {
      seen.push_back(reader.current());
      continue;
    }
    if (reader.writers_gone()) co_return seen;
    co_await reader.async_wait_change();
  }
}

TEST(LatestValue, TheChangeWaitWakesForWritesFromAnotherThreadAndForTheLastWritersEnd) {
  Runtime rt({.workers = 1});
  auto [writer, reader] = Cell::make(0);
  auto seen = call(rt.executor(), read_until_final(std::move(reader)));
  std::thread([w = std::move(writer)] {
    for (std::uint64_t v = 1; v <= 1000; ++v) w.set(v);
  }).join();
  auto values = seen.wait_for(20s);
  ASSERT_TRUE(values) << "the reader did not see the writer's end";
  ASSERT_FALSE(values->empty());
  EXPECT_EQ(values->back(), 1000u);  // the newest value always reaches the reader
  EXPECT_TRUE(std::is_sorted(values->begin(), values->end()));
}

asio::awaitable<bool> change_wait_raced(Cell::Reader& reader, CancellationToken token) {
  auto won = co_await race(std::move(token), reader.async_wait_change());
  co_return won;
}

TEST(LatestValue, ACancelledChangeWaitTakesNothing) {
  asio::io_context io;
  auto [writer, reader] = Cell::make(5);
  CancellationToken token;
  token.cancel();
  EXPECT_FALSE(vtest::run(io, change_wait_raced(reader, token)));
  writer.set(6);
  EXPECT_TRUE(reader.take_change());
  EXPECT_EQ(reader.current(), 6u);
}

}  // namespace
}  // namespace rt
