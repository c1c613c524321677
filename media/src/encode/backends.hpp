#pragma once

// The two kinds of backend the encoder facade drives, and where it gets them; tests put fakes here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/h264_encoder.hpp"

namespace media {

class HardwareBackend {
 public:
  virtual ~HardwareBackend() = default;
  [[nodiscard]] virtual MediaResult<std::vector<EncodedFrame>> encode(const FrameView& frame, bool force_keyframe,
                                                                      std::uint64_t time, std::uint64_t duration) = 0;
  [[nodiscard]] virtual MediaResult<std::vector<EncodedFrame>> poll() = 0;
  [[nodiscard]] virtual MediaResult<std::vector<EncodedFrame>> drain() = 0;
  // A failure to apply is ignored.
  virtual void set_bitrate(std::uint32_t bps) = 0;
  // The bitrate the encoder reports it uses; none when it cannot tell.
  [[nodiscard]] virtual std::optional<std::uint32_t> read_bitrate() = 0;
};

class SoftwareBackend {
 public:
  virtual ~SoftwareBackend() = default;
  [[nodiscard]] virtual MediaResult<std::vector<EncodedFrame>> encode(const FrameView& frame, bool force_keyframe,
                                                                      std::uint64_t time, std::uint64_t duration) = 0;
  // A failure to apply is ignored.
  virtual void set_rate(std::uint8_t fps, std::uint32_t bps) = 0;
};

struct HardwareCreation {
  std::unique_ptr<HardwareBackend> backend;
  std::string name;
};

class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  virtual bool runtime_present() = 0;
  [[nodiscard]] virtual MediaResult<HardwareCreation> create_hardware(const EncoderConfig& config) = 0;
  [[nodiscard]] virtual MediaResult<std::unique_ptr<SoftwareBackend>> create_software(const EncoderConfig& config) = 0;
};

[[nodiscard]] MediaResult<H264Encoder> new_h264_encoder_with(std::shared_ptr<BackendFactory> factory,
                                                             const base::Clock& clock, const EncoderConfig& config);

// The software backend over libx264; NoMediaFoundation when the runtime has no table.
[[nodiscard]] MediaResult<std::unique_ptr<SoftwareBackend>> create_x264_backend(const CodecRuntime& runtime,
                                                                                const EncoderConfig& config,
                                                                                std::uint32_t threads);

}  // namespace media
