#include "encode/encoder_settings.hpp"

#include <algorithm>
#include <limits>

#include "media/texts.hpp"

namespace media {

EncoderSettings encoder_settings(const EncoderConfig& config) {
  EncoderSettings s;
  s.width = config.width;
  s.height = config.height;
  s.bitrate = bitrate_bps(config.kbps);
  s.fps_num = config.fps;
  return s;
}

std::uint32_t bitrate_bps(std::uint32_t kbps) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{kbps} * 1000, std::numeric_limits<std::uint32_t>::max()));
}

std::size_t output_buffer_size(std::size_t announced) { return std::max<std::size_t>(announced, 65536); }

MediaResult<void> check_sample_size(std::uint64_t bytes) {
  if (bytes >= (std::uint64_t{1} << 32)) return media_fail(MediaError::invalid(texts::SAMPLE_TOO_LARGE));
  return {};
}

}  // namespace media
