#pragma once

// Per-viewer frame accounting: which frames are unacknowledged, round trips, and the statistics window.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "base/clock.hpp"

namespace agent::screen {

inline constexpr std::size_t FRAME_WINDOW = 4;  // unacknowledged VideoFrames per viewer
inline constexpr std::size_t RTT_SAMPLES = 10;
inline constexpr std::size_t CONTROL_QUEUE = 8;  // VideoMsg waiting for room in a viewer's queue
inline constexpr std::uint32_t FPS_CEILING = 255;

struct FramePacing {
  std::map<std::uint32_t, base::MonoTime> in_flight;  // seq → send time
  std::deque<std::uint32_t> rtt_samples;              // ms, newest last
  std::optional<std::uint32_t> min_rtt_prev;
  std::optional<std::uint32_t> min_rtt_cur;
  std::optional<base::MonoTime> min_rtt_window_start;
  std::uint64_t window_bytes = 0;
  std::uint32_t window_frames = 0;
  std::uint32_t next_seq = 1;  // runs on for the whole connection, across helper restarts

  // Takes the next sequence number for a frame that was just queued.
  std::uint32_t sent(base::MonoTime now, std::size_t bytes);
  // A cumulative acknowledgement: drops every frame up to `seq`, and samples the round trip when `seq` itself
  // was in flight. `min_rtt_window` is the length of one minimum-round-trip window.
  void acknowledged(std::uint32_t seq, base::MonoTime now, base::MonoClock::duration min_rtt_window);
  // 0 without samples; the lower middle's and upper middle's mean, rounded down, for an even count.
  std::uint32_t median_rtt() const;
  std::optional<base::MonoTime> oldest_send() const;
  // Frames this viewer can still take.
  std::uint32_t room() const;
};

struct WindowStats {
  std::uint8_t fps = 0;
  std::uint32_t kbps = 0;
  bool operator==(const WindowStats&) const = default;
};
// One viewer's rates over a window of `seconds` (at least 1 ms counts), halves rounded away from zero.
WindowStats window_stats(std::uint64_t bytes, std::uint32_t frames, float seconds);

// A duration as the statistics measure it: whole seconds plus nanoseconds, in seconds as a float.
float seconds_of(base::MonoClock::duration d);

}  // namespace agent::screen
