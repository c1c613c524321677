#include "base/log.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace lg = base::log;

TEST(Log, DurationText) {
  EXPECT_EQ(base::duration_text(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(base::duration_text(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(base::duration_text(std::chrono::milliseconds(1500)), "1500ms");
}

TEST(Log, DroppedWithoutSinkAndFilteredByLevel) {
  lg::clear_sink();
  EXPECT_FALSE(lg::enabled(lg::Level::Error));
  int formatted = 0;
  lg::info("t", "{}", [&] { return ++formatted; }());  // arguments are evaluated, but nothing is written
  {
    lg::ScopedCapture cap(lg::Level::Info);
    lg::info("qx_host", "a {} b", 1);
    lg::debug("qx_host", "hidden");
    lg::error("accounts", "e");
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "a 1 b");
    EXPECT_EQ(lines[0].target, "qx_host");
    EXPECT_EQ(lines[0].level, lg::Level::Info);
    EXPECT_EQ(lines[1].level, lg::Level::Error);
    lg::set_max_level(lg::Level::Trace);
    lg::trace("x", "now visible");
    EXPECT_TRUE(cap.contains("now visible"));
  }
  EXPECT_FALSE(lg::enabled(lg::Level::Error));
}
