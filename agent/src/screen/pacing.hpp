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

struct WindowStats {
  std::uint8_t fps = 0;
  std::uint32_t kbps = 0;
  bool operator==(const WindowStats&) const = default;
};

// One viewer's frames in flight, round trips and statistics window.
class FramePacing {
 public:
  const std::map<std::uint32_t, base::MonoTime>& in_flight() const { return in_flight_; }  // seq → send time
  const std::deque<std::uint32_t>& rtt_samples() const { return rtt_samples_; }            // ms, newest last
  std::optional<std::uint32_t> min_rtt_prev() const { return min_rtt_prev_; }
  std::optional<std::uint32_t> min_rtt_cur() const { return min_rtt_cur_; }
  // Runs on for the whole connection, across helper restarts.
  std::uint32_t next_seq() const { return next_seq_; }

  // Takes the next sequence number for a frame that was just queued.
  std::uint32_t sent(base::MonoTime now, std::size_t bytes);
  // A cumulative acknowledgement: drops every frame up to `seq`, and samples the round trip when `seq` itself
  // was in flight. `min_rtt_window` is the length of one minimum-round-trip window.
  void acknowledged(std::uint32_t seq, base::MonoTime now, base::MonoClock::duration min_rtt_window);
  // The frames in flight will never be acknowledged (the stream began again).
  void forget_in_flight() { in_flight_.clear(); }
  // 0 without samples; the lower middle's and upper middle's mean, rounded down, for an even count.
  std::uint32_t median_rtt() const;
  std::optional<base::MonoTime> oldest_send() const;
  // Frames this viewer can still take.
  std::uint32_t room() const;
  // The rates of the window that ends, over `seconds`; the next window starts from nothing.
  WindowStats end_window(float seconds);

 private:
  std::map<std::uint32_t, base::MonoTime> in_flight_;
  std::deque<std::uint32_t> rtt_samples_;
  std::optional<std::uint32_t> min_rtt_prev_;
  std::optional<std::uint32_t> min_rtt_cur_;
  std::optional<base::MonoTime> min_rtt_window_start_;
  std::uint64_t window_bytes_ = 0;
  std::uint32_t window_frames_ = 0;
  std::uint32_t next_seq_ = 1;
};

// One viewer's rates over a window of `seconds` (at least 1 ms counts), halves rounded away from zero.
WindowStats window_stats(std::uint64_t bytes, std::uint32_t frames, float seconds);

// A duration as the statistics measure it: whole seconds plus nanoseconds, in seconds as a float.
float seconds_of(base::MonoClock::duration d);

}  // namespace agent::screen
