#include "testing/picture_checks.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "testing/child.hpp"

namespace vtest {

bool H264Probe::has(const std::string& line) const {
  return std::find(stream.begin(), stream.end(), line) != stream.end();
}

H264Probe probe_h264(const std::filesystem::path& file) {
  H264Probe probe;
  const auto probed = run_process({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                   "stream=profile,width,height,color_space,color_transfer,color_primaries,"
                                   "nb_read_frames",
                                   "-of", "default=nw=1", file.string()});
  std::istringstream lines(probed.out);
  for (std::string line; std::getline(lines, line);) probe.stream.push_back(line);
  const auto decoded = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  probe.errors = probed.err + decoded.err;
  probe.decode_exit = decoded.exit_code;
  return probe;
}

std::optional<std::array<int, 3>> png_pixel(const std::filesystem::path& png, int x, int y) {
  // "# ImageMagick pixel enumeration: …" then "0,0: (255,0,0)  #FF0000  srgb(255,0,0)".
  const auto out = run_process(
      {"convert", png.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
  const auto at = out.out.find("\n0,0: (");
  std::array<int, 3> rgb{};
  if (at == std::string::npos || std::sscanf(out.out.c_str() + at + 7, "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) != 3) {
    return std::nullopt;
  }
  return rgb;
}

}  // namespace vtest
