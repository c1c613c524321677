// Built where the libx264 header was missing at build time: the software backend is absent.
#include "encode/backends.hpp"

namespace media {

MediaResult<std::unique_ptr<SoftwareBackend>> create_x264_backend(const CodecRuntime&, const EncoderConfig&,
                                                                  std::uint32_t) {
  return media_fail(MediaError::no_media_foundation());
}

}  // namespace media
