#pragma once

// Turns each output buffer of an H.264 encoder into one Annex B frame with a keyframe flag, repeating the
// latest parameter sets in front of IDR pictures that come without them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/media_error.hpp"

namespace media {

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // Annex B with start codes
  bool keyframe = false;           // holds an IDR picture
  bool operator==(const EncodedFrame&) const = default;
};

enum class Framing { Unknown, AnnexB, LengthPrefixed };

// One per encoder instance.
struct H264OutputState {
  std::vector<std::uint8_t> parameter_sets;  // latest SPS and PPS units, each behind 00 00 00 01
  Framing framing = Framing::Unknown;        // decided by the first buffer, then kept
};

struct NalUnit {
  std::size_t start = 0;  // first byte after the start code
  std::size_t length = 0;
  bool operator==(const NalUnit&) const = default;
};

inline constexpr std::uint8_t NAL_IDR = 5;
inline constexpr std::uint8_t NAL_SPS = 7;
inline constexpr std::uint8_t NAL_PPS = 8;

// Fails only on a length-prefixed buffer whose lengths do not add up; the parameter sets stay as they were.
[[nodiscard]] MediaResult<EncodedFrame> normalize_h264_output(H264OutputState& state,
                                                              std::span<const std::uint8_t> buffer);

[[nodiscard]] std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::vector<std::uint8_t> nal_types(std::span<const std::uint8_t> bytes,
                                                  const std::vector<NalUnit>& units);

}  // namespace media
