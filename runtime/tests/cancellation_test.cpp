#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "test_support.hpp"

namespace rt {
namespace {

using testing::DropFlag;
using testing::wait_holding;

TEST(CancellationToken, ParentCancelsItsWholeSubtreeButNotTheOtherWayRound) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  root.cancel();  // idempotent
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
}

TEST(CancellationToken, ChildOfCancelledParentIsBornCancelled) {
  CancellationToken root;
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_TRUE(root.child().child().is_cancelled());
}

TEST(CancellationToken, CopiesShareStateAndDroppingOneCancelsNothing) {
  CancellationToken token;
  auto child = token.child();
  {
    CancellationToken copy = token;
    EXPECT_EQ(copy, token);
    auto dropped_child = token.child();
  }
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  CancellationToken(token).cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_NE(CancellationToken(), token);
}

TEST(CancellationToken, ChildDoesNotKeepItsDroppedParentAlive) {
  std::optional<CancellationToken> parent(std::in_place);
  auto child = parent->child();
  parent.reset();
  EXPECT_FALSE(child.is_cancelled());
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(DropGuard, CancelsOnceWhenTheLastOwnerGoesAndNotWhenDisarmed) {
  CancellationToken token;
  std::optional<DropGuard> moved;
  {
    auto guard = token.drop_guard();
    moved.emplace(std::move(guard));
  }  // the moved-from guard cancels nothing
  EXPECT_FALSE(token.is_cancelled());
  moved.reset();
  EXPECT_TRUE(token.is_cancelled());

  CancellationToken kept;
  {
    auto guard = kept.drop_guard();
    EXPECT_EQ(guard.disarm(), kept);
  }
  EXPECT_FALSE(kept.is_cancelled());
}

asio::awaitable<void> wait_then_lock(CancellationToken token, std::mutex& m, bool& resumed) {
  co_await token.async_wait();
  std::lock_guard lock(m);
  resumed = true;
}

TEST(CancellationToken, WaiterIsPostedNeverRunInsideCancel) {
  asio::io_context io;
  CancellationToken token;
  std::mutex m;
  bool resumed = false;
  std::optional<bool> resumed_inside_cancel;
  asio::co_spawn(io, wait_then_lock(token, m, resumed), asio::detached);
  asio::post(io, [&] {
    // Cancelling under a lock the waiter takes is safe only because the waiter runs later.
    std::lock_guard lock(m);
    token.cancel();
    resumed_inside_cancel = resumed;
  });
  io.run();
  EXPECT_EQ(resumed_inside_cancel, false);
  EXPECT_TRUE(resumed);
}

asio::awaitable<void> wait_for(CancellationToken token, std::atomic<bool>& resumed) {
  co_await token.async_wait();
  resumed = true;
}

TEST(CancellationToken, CancelFromAnotherThreadWakesEveryWaiter) {
  asio::io_context io;
  CancellationToken token;
  auto child = token.child();
  std::atomic<bool> a{false}, b{false};
  asio::co_spawn(io, wait_for(token, a), asio::detached);
  asio::co_spawn(io, wait_for(child, b), asio::detached);
  std::thread runner([&] { io.run(); });  // returns once both waiters have resumed
  std::thread([&] { token.cancel(); }).join();
  runner.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(CancellationToken, WaitOnCancelledTokenCompletesAtOnce) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  std::atomic<bool> resumed{false};
  asio::co_spawn(io, wait_for(token, resumed), asio::detached);
  io.run();
  EXPECT_TRUE(resumed);
}

TEST(CancellationToken, PerOperationCancellationAbortsOnlyThatWait) {
  asio::io_context io;
  CancellationToken token;
  asio::cancellation_signal signal;
  std::optional<std::error_code> aborted, woken;
  token.async_wait(io.get_executor(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::error_code ec) { aborted = ec; }));
  token.async_wait(io.get_executor(), [&](std::error_code ec) { woken = ec; });
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  io.run_one();
  io.run_one();
  EXPECT_EQ(aborted, asio::error::operation_aborted);
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(woken);

  token.cancel();
  signal.emit(asio::cancellation_type::terminal);  // after completion: must do nothing
  io.restart();
  io.run();
  EXPECT_EQ(woken, std::error_code());
  EXPECT_EQ(aborted, asio::error::operation_aborted);
}

TEST(CancellationToken, WaitThatNeverEndsIsFreedWithItsContext) {
  CancellationToken token;
  std::atomic<bool> frame_gone{false};
  {
    asio::io_context io;
    asio::co_spawn(io, wait_holding(token, DropFlag(frame_gone)), asio::detached);
    io.run_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(frame_gone);
  }
  EXPECT_TRUE(frame_gone);
  token.cancel();  // the token outlives the context; nothing of the context is touched
}

}  // namespace
}  // namespace rt
