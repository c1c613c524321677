#pragma once

// What every backend must apply, as one record made from the requested encoding.

#include <cstddef>
#include <cstdint>

#include "media/h264_encoder.hpp"

namespace media {

enum class RateControl { Cbr };

inline constexpr std::uint32_t NO_PERIODIC_KEYFRAMES = 0x7FFFFFFF;
inline constexpr std::uint32_t PROFILE_MAIN = 77;

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool low_latency = true;
  std::uint32_t b_frames = 0;
  std::uint32_t gop = NO_PERIODIC_KEYFRAMES;  // keyframes only on request
  RateControl rate_control = RateControl::Cbr;
  std::uint32_t bitrate = 0;  // bits per second
  std::uint32_t profile = PROFILE_MAIN;
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 1;
  std::uint32_t sar_num = 1;
  std::uint32_t sar_den = 1;
  bool progressive = true;
  bool operator==(const EncoderSettings&) const = default;
};

[[nodiscard]] EncoderSettings encoder_settings(const EncoderConfig& config);

// kbps × 1000, computed in 64 bits and held at the largest 32-bit value rather than wrapped.
[[nodiscard]] std::uint32_t bitrate_bps(std::uint32_t kbps);

// An output buffer is at least 64 KiB whatever the encoder announces.
[[nodiscard]] std::size_t output_buffer_size(std::size_t announced);

// An input sample must be smaller than 2^32 bytes.
[[nodiscard]] MediaResult<void> check_sample_size(std::uint64_t bytes);

}  // namespace media
