#include "screen/rate_control.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "screen/pacing.hpp"

namespace agent::screen {

namespace {

using std::chrono::seconds;

constexpr float CUT_RATIO = 0.2f;
constexpr std::uint32_t CUT_PERCENT = 75;
constexpr std::uint32_t RAISE_PERCENT = 115;
constexpr std::uint32_t AFTER_CUT_PERCENT = 85;
constexpr std::uint8_t CALM_WINDOWS = 3;
constexpr auto CUT_SERIES = seconds(5);
constexpr auto CUT_MEMORY = seconds(60);
constexpr auto KEYFRAME_BURST = seconds(2);
constexpr auto KEYFRAME_PAIR = seconds(5);
constexpr std::uint32_t LAG_MIN_RTT_CAP = 200;
constexpr std::uint32_t LAG_SLACK_MS = 30;

std::uint32_t percent(std::uint32_t value, std::uint32_t pct) {
  return static_cast<std::uint32_t>(std::uint64_t(value) * pct / 100);
}

}  // namespace

RateDecision ScreenRateController::on_feedback(float ratio, std::uint32_t peak, base::MonoTime now) {
  if (ratio > CUT_RATIO) {  // false for NaN
    if (!last_cut || now - *last_cut >= CUT_SERIES) last_good_rate = rate;
    last_cut = now;
    const auto next = std::max(percent(rate, CUT_PERCENT), MIN_KBPS);
    good_streak = 0;
    if (next == rate) return {false, STREAM_FPS, rate};
    rate = next;
    return {true, STREAM_FPS, rate};
  }
  // A stream that already overshoots, or uses less than half of a large target, is not raised.
  if (peak > rate || (rate >= START_KBPS && std::uint64_t(peak) * 2 < rate)) {
    good_streak = 0;
    return {false, STREAM_FPS, rate};
  }
  if (good_streak < 255) ++good_streak;
  if (good_streak < CALM_WINDOWS) return {false, STREAM_FPS, rate};
  const auto cap = (!last_cut || now - *last_cut >= CUT_MEMORY) ? MAX_KBPS : percent(last_good_rate, AFTER_CUT_PERCENT);
  const auto target = std::min({percent(rate, RAISE_PERCENT), max_rate, cap});
  good_streak = 0;
  if (target <= rate) return {false, STREAM_FPS, rate};
  rate = target;
  return {true, STREAM_FPS, rate};
}

std::optional<std::uint32_t> ScreenRateController::limit(std::uint32_t kbps) {
  max_rate = std::clamp(kbps, MIN_KBPS, MAX_KBPS);
  if (max_rate >= rate) return std::nullopt;
  rate = max_rate;
  return rate;
}

void StallWindow::restart(base::MonoTime now) {
  start_ = now;
  stalled_ = {};
  open_.reset();
}

void StallWindow::account(bool stalled, base::MonoTime now) {
  if (stalled) {
    if (!open_) open_ = now;
  } else if (open_) {
    stalled_ += now - *open_;
    open_.reset();
  }
}

float StallWindow::seconds(base::MonoTime now) const { return seconds_of(now - start_); }

float StallWindow::end(base::MonoTime now) {
  const float window = seconds(now);
  if (open_) {
    stalled_ += now - *open_;
    open_ = now;
  }
  const float ratio = window > 0 ? seconds_of(stalled_) / window : 0.0f;
  stalled_ = {};
  start_ = now;
  return ratio;
}

std::uint32_t lag_threshold_ms(std::optional<std::uint32_t> min_prev, std::optional<std::uint32_t> min_cur) {
  std::optional<std::uint32_t> base;
  for (const auto& m : {min_prev, min_cur}) {
    if (m && (!base || *m < *base)) base = m;
  }
  if (!base) return LAG_SLACK_MS;
  const auto m = std::min(*base, LAG_MIN_RTT_CAP);
  return m + m / 2 + LAG_SLACK_MS;
}

bool keyframe_explains_stall(std::optional<base::MonoTime> last_keyframe, std::optional<base::MonoTime> prev_keyframe,
                             base::MonoTime now) {
  if (!last_keyframe || now - *last_keyframe >= KEYFRAME_BURST) return false;
  return !(prev_keyframe && *last_keyframe - *prev_keyframe < KEYFRAME_PAIR);
}

std::uint32_t whole_ms(base::MonoClock::duration d) {
  if (d.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
  return static_cast<std::uint32_t>(std::uint64_t(secs.count()) * 1000 + std::uint64_t(nanos) / 1000000);
}

}  // namespace agent::screen
