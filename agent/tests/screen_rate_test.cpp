#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screen/helper_supervisor.hpp"
#include "screen/pacing.hpp"
#include "screen/rate_control.hpp"

namespace agent::screen {
namespace {

using namespace std::chrono_literals;
using Duration = base::MonoClock::duration;
const base::MonoTime T0(std::chrono::hours(1000));

TEST(ScreenRate, CutsSeriesThenCappedRaise) {
  ScreenRateController c;
  EXPECT_EQ(c.on_feedback(0.25f, 3000, T0), (RateDecision{true, 30, 3000}));
  EXPECT_EQ(c.on_feedback(0.25f, 3000, T0 + 1s), (RateDecision{true, 30, 2250}));
  EXPECT_EQ(c.last_good_rate, 4000u);
  EXPECT_EQ(c.on_feedback(0.0f, 2250, T0 + 2s), (RateDecision{false, 30, 2250}));
  EXPECT_EQ(c.on_feedback(0.0f, 2000, T0 + 3s), (RateDecision{false, 30, 2250}));
  EXPECT_EQ(c.on_feedback(0.0f, 2250, T0 + 4s), (RateDecision{true, 30, 2587}));
  // A cut 5 s or more after the last one remembers the rate before it.
  EXPECT_EQ(c.on_feedback(0.5f, 0, T0 + 10s), (RateDecision{true, 30, 1940}));
  EXPECT_EQ(c.last_good_rate, 2587u);
}

TEST(ScreenRate, FloorCutStillMovesLastCut) {
  ScreenRateController c;
  c.rate = 300;
  c.good_streak = 2;
  EXPECT_EQ(c.on_feedback(0.9f, 0, T0), (RateDecision{false, 30, 300}));
  EXPECT_EQ(c.last_cut, T0);
  EXPECT_EQ(c.good_streak, 0);
}

TEST(ScreenRate, RatioBoundaryAndNaNAreNotCuts) {
  for (const float ratio : {0.2f, std::numeric_limits<float>::quiet_NaN()}) {
    ScreenRateController c;
    EXPECT_FALSE(c.on_feedback(ratio, 4000, T0).changed);
    EXPECT_EQ(c.rate, 4000u);
    EXPECT_EQ(c.good_streak, 1);
  }
}

TEST(ScreenRate, LowPeakRaisesOnlyBelowTheStartRate) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t after_three_windows;
  };
  for (const auto& c : {Case{4000, 4000}, Case{3000, 3450}}) {
    ScreenRateController r;
    r.rate = c.rate;
    for (int i = 0; i < 3; ++i) (void)r.on_feedback(0.0f, 1000, T0 + std::chrono::seconds(i));
    EXPECT_EQ(r.rate, c.after_three_windows) << c.rate;
  }
}

TEST(ScreenRate, MaxBitrateClampsAndLowersOnlyDownwards) {
  ScreenRateController c;
  EXPECT_EQ(c.limit(100), std::optional<std::uint32_t>(300));
  EXPECT_EQ(c.rate, 300u);
  EXPECT_EQ(c.limit(50000), std::nullopt);
  EXPECT_EQ(c.max_rate, 10000u);
  EXPECT_EQ(c.rate, 300u);
  c.rate = 9000;
  (void)c.limit(8000);
  for (int i = 0; i < 3; ++i) (void)c.on_feedback(0.0f, 8000, T0 + std::chrono::seconds(100 + i));
  EXPECT_EQ(c.rate, 8000u);
}

TEST(ScreenRate, LagThreshold) {
  struct Case {
    std::optional<std::uint32_t> prev, cur;
    std::uint32_t threshold;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 30},
      {std::nullopt, 20, 60},
      {40, 20, 60},
      {20, std::nullopt, 60},
      {500, 900, 330},
      {201, 200, 330},
      {0, 0, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(lag_threshold_ms(c.prev, c.cur), c.threshold);
}

TEST(ScreenRate, KeyframeRule) {
  struct Case {
    std::optional<Duration> last_ago, prev_before_last;
    bool explains;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {1s, std::nullopt, true}, {1999ms, 10s, true},
      {2s, std::nullopt, false},           {1s, 4999ms, false},      {1s, 5s, true},
  };
  for (const auto& c : cases) {
    const std::optional<base::MonoTime> last = c.last_ago ? std::optional(T0 - *c.last_ago) : std::nullopt;
    const std::optional<base::MonoTime> prev =
        last && c.prev_before_last ? std::optional(*last - *c.prev_before_last) : std::nullopt;
    EXPECT_EQ(keyframe_explains_stall(last, prev, T0), c.explains);
  }
}

TEST(ScreenPacing, StatsRounding) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t frames;
    float seconds;
    WindowStats stats;
  };
  const Case cases[] = {
      {0, 0, 1.0f, {0, 0}},
      {125000, 30, 1.0f, {30, 1000}},
      {62, 1, 1.0f, {1, 0}},         // 0.496 kbps
      {63, 3, 2.0f, {2, 0}},         // 1.5 frames a second rounds up
      {1000, 1000, 1.0f, {255, 8}},  // the fps ceiling
      {1, 1, 0.0f, {255, 8}},        // the window counts as 1 ms
      {std::numeric_limits<std::uint64_t>::max(), 0, 0.001f, {0, std::numeric_limits<std::uint32_t>::max()}},
  };
  for (const auto& c : cases) EXPECT_EQ(window_stats(c.bytes, c.frames, c.seconds), c.stats) << c.bytes;
}

TEST(ScreenPacing, MedianAndMinimumRoundTrip) {
  FramePacing p;
  EXPECT_EQ(p.median_rtt(), 0u);
  const std::uint32_t rtts[] = {50, 10, 40, 20};
  auto at = T0;
  for (const auto rtt : rtts) {
    const auto seq = p.sent(at, 10);
    at += std::chrono::milliseconds(rtt);
    p.acknowledged(seq, at, 15s);
  }
  EXPECT_EQ(p.median_rtt(), 30u);
  EXPECT_EQ(p.min_rtt_cur(), 10u);
  const auto seq = p.sent(at + 20s, 10);
  p.acknowledged(seq, at + 20s + 70ms, 15s);
  EXPECT_EQ(p.min_rtt_prev(), 10u);
  EXPECT_EQ(p.min_rtt_cur(), 70u);
  EXPECT_EQ(p.median_rtt(), 40u);
}

TEST(ScreenSupervisor, RelaunchDelay) {
  std::vector<Duration> delays;
  for (std::uint32_t f = 0; f < 7; ++f) delays.push_back(relaunch_delay(2s, f));
  EXPECT_EQ(delays, (std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 32s, 32s}));
  EXPECT_EQ(relaunch_delay(2s, UINT32_MAX), 32s);
}

TEST(ScreenSupervisor, SeenNamesArePrunedOnceTheyNoLongerCount) {
  SeenNames seen(30s);
  EXPECT_FALSE(seen.alert({}, T0));
  EXPECT_TRUE(seen.alert({"kim"}, T0));
  seen.mark("kim", T0);
  EXPECT_FALSE(seen.alert({"kim"}, T0 + 29s));
  EXPECT_TRUE(seen.alert({"kim"}, T0 + 30s));
  seen.mark("lee", T0 + 10s);
  seen.prune(T0 + 30s);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen.alert({"lee"}, T0 + 30s));
}

}  // namespace
}  // namespace agent::screen
