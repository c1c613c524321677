#pragma once

// Independent readings of what a viewer kept: ffprobe and ffmpeg on an H.264 file, ImageMagick on a PNG file.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vtest {

// The "key=value" lines ffprobe gives for the first stream (profile, size, colour description and the frames
// it decoded), and what ffprobe and ffmpeg printed as errors while reading and decoding every frame.
struct H264Probe {
  std::vector<std::string> stream;
  std::string errors;
  int decode_exit = -1;
  bool has(const std::string& line) const;
};
H264Probe probe_h264(const std::filesystem::path& file);

// The pixel at (x, y) of a PNG file as 8-bit R, G, B; nullopt when ImageMagick could not read it.
std::optional<std::array<int, 3>> png_pixel(const std::filesystem::path& png, int x, int y);

}  // namespace vtest
