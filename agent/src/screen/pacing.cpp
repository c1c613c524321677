#include "screen/pacing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "screen/rate_control.hpp"

namespace agent::screen {

std::uint32_t FramePacing::sent(base::MonoTime now, std::size_t bytes) {
  const auto seq = next_seq_++;
  in_flight_[seq] = now;
  if (window_frames_ < std::numeric_limits<std::uint32_t>::max()) ++window_frames_;
  window_bytes_ = bytes > std::numeric_limits<std::uint64_t>::max() - window_bytes_
                      ? std::numeric_limits<std::uint64_t>::max()
                      : window_bytes_ + bytes;
  return seq;
}

void FramePacing::acknowledged(std::uint32_t seq, base::MonoTime now, base::MonoClock::duration min_rtt_window) {
  if (const auto sample = in_flight_.find(seq); sample != in_flight_.end()) {
    const auto rtt = whole_ms(now - sample->second);
    if (!min_rtt_window_start_) min_rtt_window_start_ = now;
    if (now - *min_rtt_window_start_ < min_rtt_window) {
      min_rtt_cur_ = min_rtt_cur_ ? std::min(*min_rtt_cur_, rtt) : rtt;
    } else {
      min_rtt_prev_ = min_rtt_cur_;
      min_rtt_window_start_ = now;
      min_rtt_cur_ = rtt;
    }
    rtt_samples_.push_back(rtt);
    while (rtt_samples_.size() > RTT_SAMPLES) rtt_samples_.pop_front();
  }
  in_flight_.erase(in_flight_.begin(), in_flight_.upper_bound(seq));
}

std::uint32_t FramePacing::median_rtt() const {
  if (rtt_samples_.empty()) return 0;
  std::vector<std::uint32_t> sorted(rtt_samples_.begin(), rtt_samples_.end());
  std::sort(sorted.begin(), sorted.end());
  const auto n = sorted.size();
  if (n % 2 == 1) return sorted[n / 2];
  return static_cast<std::uint32_t>((std::uint64_t(sorted[n / 2 - 1]) + sorted[n / 2]) / 2);
}

std::optional<base::MonoTime> FramePacing::oldest_send() const {
  std::optional<base::MonoTime> oldest;
  for (const auto& [seq, at] : in_flight_) {
    if (!oldest || at < *oldest) oldest = at;
  }
  return oldest;
}

std::uint32_t FramePacing::room() const {
  return in_flight_.size() >= FRAME_WINDOW ? 0 : static_cast<std::uint32_t>(FRAME_WINDOW - in_flight_.size());
}

WindowStats FramePacing::end_window(float seconds) {
  const auto stats = window_stats(window_bytes_, window_frames_, seconds);
  window_bytes_ = 0;
  window_frames_ = 0;
  return stats;
}

namespace {

std::uint32_t round_u32(double value) {
  const double r = std::round(value);  // halves away from zero
  if (!(r > 0)) return 0;
  if (r >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

WindowStats window_stats(std::uint64_t bytes, std::uint32_t frames, float seconds) {
  const double w = std::max(double(seconds), 0.001);
  const auto kbps = round_u32(double(bytes) * 8 / 1000 / w);
  const auto fps = std::min(round_u32(double(frames) / w), FPS_CEILING);
  return {static_cast<std::uint8_t>(fps), kbps};
}

float seconds_of(base::MonoClock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
  return float(secs.count()) + float(nanos) / 1e9f;
}

}  // namespace agent::screen
