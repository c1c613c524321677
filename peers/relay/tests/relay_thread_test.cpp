// The relay's own state checks, in debug builds, that it is used on the relay's thread.

#include <gtest/gtest.h>

#include "relay_impl.hpp"
#include "runtime/runtime.hpp"

namespace peers::test {
namespace {

using relay_detail::RelayThread;

TEST(RelayThreadCheck, PassesOnTheRelaysThreadAndEndsTheProcessElsewhere) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rt::Runtime runtime(rt::RuntimeOptions{1, "relay-check", {}});
  const RelayThread thread(runtime.executor());
  runtime.block_on([](const RelayThread& t) -> asio::awaitable<void> {
    t.check();
    co_return;
  }(thread));
  EXPECT_DEATH(thread.check(), "relay state used off the relay's thread");
  runtime.shutdown(std::chrono::milliseconds(0));
#endif
}

}  // namespace
}  // namespace peers::test
