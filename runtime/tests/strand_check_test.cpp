// Which threads count as running a strand, and the debug-build check that ends the process off it.

#include "runtime/strand_check.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

namespace rt {
namespace {

TEST(StrandCheckTest, OnlyTheStrandsOwnWorkRunsOnIt) {
  asio::io_context io;
  const asio::any_io_executor strand = asio::make_strand(io.get_executor());
  const asio::any_io_executor other = asio::make_strand(io.get_executor());
  const asio::any_io_executor plain = io.get_executor();
  EXPECT_FALSE(runs_on(strand));
  bool on_own = false, on_other = true, on_plain = false;
  asio::post(strand, [&] {
    on_own = runs_on(strand);
    on_other = runs_on(other);
    on_plain = runs_on(plain);
  });
  io.run();
  EXPECT_TRUE(on_own);
  EXPECT_FALSE(on_other);
  EXPECT_TRUE(on_plain);
  EXPECT_TRUE(runs_on(plain));  // cannot tell: between runs its thread may use what belongs to it
  EXPECT_TRUE(runs_on(asio::any_io_executor()));
}

TEST(StrandCheckTest, AnotherThreadIsOffTheStrand) {
  asio::io_context io;
  const asio::any_io_executor strand = asio::make_strand(io.get_executor());
  std::promise<bool> seen;
  asio::post(strand, [&] {
    // While the strand runs here, a second thread is still not on it.
    std::thread other([&] { seen.set_value(runs_on(strand)); });
    other.join();
  });
  io.run();
  EXPECT_FALSE(seen.get_future().get());
}

#ifdef RT_STRAND_CHECKS
TEST(StrandCheckDeathTest, DebugBuildsEndTheProcessOffTheStrand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context io;
  const asio::any_io_executor strand = asio::make_strand(io.get_executor());
  EXPECT_DEATH(RT_ASSERT_ON_STRAND(strand), "strand_check_test.cpp:[0-9]+: used off its strand");
}
#endif

}  // namespace
}  // namespace rt
