#pragma once

// The encoder's target bit rate: cut fast when the viewers stall, raise slowly when they keep up.

#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace agent::screen {

inline constexpr std::uint8_t STREAM_FPS = 30;
inline constexpr std::uint32_t START_KBPS = 4000;
inline constexpr std::uint32_t MIN_KBPS = 300;
inline constexpr std::uint32_t MAX_KBPS = 10000;

struct RateDecision {
  bool changed = false;
  std::uint8_t fps = STREAM_FPS;
  std::uint32_t kbps = 0;
  bool operator==(const RateDecision&) const = default;
};

// Never reset: helper restarts and viewer changes keep the rate, and every Start carries it.
struct ScreenRateController {
  std::uint32_t last_good_rate = START_KBPS;  // read only after a cut has set it
  std::optional<base::MonoTime> last_cut;
  std::uint32_t rate = START_KBPS;
  std::uint32_t max_rate = MAX_KBPS;
  std::uint8_t good_streak = 0;

  // One statistics window: `ratio` of it stalled, `peak` the highest viewer bit rate in it.
  RateDecision on_feedback(float ratio, std::uint32_t peak, base::MonoTime now);
  // A viewer's ceiling, kept within MIN_KBPS … MAX_KBPS; the new rate when the current one had to come down.
  std::optional<std::uint32_t> limit(std::uint32_t kbps);
};

// How much of a statistics window the stream spent stalled, no viewer being able to take another frame.
class StallWindow {
 public:
  explicit StallWindow(base::MonoTime now) : start_(now) {}
  // Somebody starts watching: a fresh window, without a stall.
  void restart(base::MonoTime now);
  // Whether the stream is stalled at `now`: a stall opens, or one that was open closes.
  void account(bool stalled, base::MonoTime now);
  // The window so far, in seconds.
  float seconds(base::MonoTime now) const;
  // The share of the window that was stalled (0 for an empty window); the next window starts at `now`, with a
  // stall that is still open going on into it.
  float end(base::MonoTime now);

 private:
  base::MonoTime start_;
  base::MonoClock::duration stalled_{};
  std::optional<base::MonoTime> open_;
};

// Round trips above this many ms mean a viewer is behind. `min_prev` and `min_cur` are its smallest round trips
// of the previous and the current window.
std::uint32_t lag_threshold_ms(std::optional<std::uint32_t> min_prev, std::optional<std::uint32_t> min_cur);

// A stall that a single keyframe's burst explains is not congestion.
bool keyframe_explains_stall(std::optional<base::MonoTime> last_keyframe, std::optional<base::MonoTime> prev_keyframe,
                             base::MonoTime now);

// Whole milliseconds of a duration (negative gives 0), in 32-bit arithmetic as the wire carries them.
std::uint32_t whole_ms(base::MonoClock::duration d);

}  // namespace agent::screen
