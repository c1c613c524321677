#include "runtime/bell.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>

#include "runtime/spawn.hpp"

namespace rt {
namespace {

TEST(RingWhenCancelled, RingsOnceTheTokenIsCancelledAndAlsoWhenItAlreadyWas) {
  for (const bool cancelled_first : {false, true}) {
    SCOPED_TRACE(cancelled_first ? "cancelled before" : "cancelled later");
    asio::io_context io;
    CancellationToken token;
    if (cancelled_first) token.cancel();
    auto [bell, rang] = Bell::make(1);
    TaskGuard watch(spawn_abortable(io.get_executor(), ring_when_cancelled(token, bell)));
    io.poll();
    EXPECT_EQ(rang.try_pop().has_value(), cancelled_first);
    token.cancel();
    io.poll();
    EXPECT_EQ(rang.try_pop().has_value(), !cancelled_first);
    EXPECT_FALSE(rang.try_pop());
  }
}

// A waiter that no longer waits lets go of its watch: the watch ends without ringing and gives up the bell.
TEST(RingWhenCancelled, ADroppedGuardEndsTheWatchSilently) {
  asio::io_context io;
  CancellationToken token;
  auto [bell, rang] = Bell::make(1);
  std::optional<TaskGuard> watch(spawn_abortable(io.get_executor(), ring_when_cancelled(token, std::move(bell))));
  io.poll();
  watch.reset();
  io.poll();
  EXPECT_TRUE(rang.is_ended()) << "the watch's frame, with the only sender, is gone";
  token.cancel();
  io.poll();
  EXPECT_FALSE(rang.try_pop());
}

}  // namespace
}  // namespace rt
