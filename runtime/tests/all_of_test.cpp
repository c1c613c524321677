#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <stdexcept>
#include <string>

#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "test_support.hpp"
#include "testing/run.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using testing::wait_holding;

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int v, std::atomic<int>& ended) {
  co_await sleep(d);
  ++ended;
  co_return v;
}

asio::awaitable<void> throws_after(std::chrono::milliseconds d, std::string text) {
  co_await sleep(d);
  throw std::runtime_error(text);
}

TEST(AllOf, WaitsForEveryPieceAndKeepsEveryValue) {
  asio::io_context io;
  std::atomic<int> ended{0};
  auto r = vtest::run(io, all_of(sleep_then(3ms, 1, ended), sleep_then(0ms, 2, ended), sleep(1ms)));
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(std::get<0>(r), 1);
  EXPECT_EQ(std::get<1>(r), 2);
  EXPECT_EQ(std::get<2>(r), std::monostate{});
}

asio::awaitable<std::string> failure_text(asio::awaitable<std::tuple<std::monostate, int>> all) {
  try {
    co_await std::move(all);
    co_return "no exception";
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
}

TEST(AllOf, AFailureIsRethrownOnlyAfterTheOthersEnded) {
  asio::io_context io;
  std::atomic<int> ended{0};
  auto text = vtest::run(io, failure_text(all_of(throws_after(0ms, "direction broke"), sleep_then(5ms, 1, ended))));
  EXPECT_EQ(text, "direction broke");
  EXPECT_EQ(ended, 1);
}

asio::awaitable<void> all_of_waits(std::atomic<bool>& a, std::atomic<bool>& b) {
  co_await all_of(wait_holding(CancellationToken(), DropFlag(a)), wait_holding(CancellationToken(), DropFlag(b)));
}

TEST(AllOf, ACancelledWaitUnwindsEveryPiece) {
  asio::io_context io;
  std::atomic<bool> a{false}, b{false};
  auto task = spawn_abortable(io.get_executor(), all_of_waits(a, b));
  vtest::settle(io);
  EXPECT_FALSE(task.is_finished());
  task.abort();
  io.restart();
  io.run();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

}  // namespace
}  // namespace rt
