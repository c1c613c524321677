#pragma once

// H.264 encoding of desktop frames: a hardware encoder where one works, else the software one, behind one
// object whose description names the backend in use.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "media/codec_runtime.hpp"
#include "media/h264_output.hpp"
#include "media/media_error.hpp"
#include "media/nv12.hpp"

namespace media {

struct EncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t kbps = 0;
  std::uint8_t fps = 0;
  bool operator==(const EncoderConfig&) const = default;
};

// Where the encoder's backends come from; the defaults are the process's own.
struct EncoderOptions {
  const CodecRuntime* runtime = nullptr;            // null: CodecRuntime::process()
  const base::Clock* clock = nullptr;               // null: the system's monotonic clock
  std::uint32_t software_threads = 0;               // 0: the software encoder picks
  std::filesystem::path render_nodes = "/dev/dri";  // where the hardware encoders are looked for
};

class BackendFactory;
class HardwareBackend;
class SoftwareBackend;

class H264Encoder {
 public:
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  // "hardware: {name}" or "software (하드웨어 실패: {error})"; the caller announces a new stream when it changes.
  const std::string& description() const { return description_; }
  const EncoderConfig& config() const { return config_; }
  std::uint64_t frame_count() const { return frame_count_; }
  std::uint64_t next_time() const { return next_time_; }
  bool rebuild_requested() const { return rebuild_requested_; }
  bool is_hardware() const { return hardware_ != nullptr; }

 private:
  H264Encoder(std::shared_ptr<BackendFactory> factory, const base::Clock& clock, EncoderConfig config);

  friend MediaResult<H264Encoder> new_h264_encoder_with(std::shared_ptr<BackendFactory>, const base::Clock&,
                                                        const EncoderConfig&);
  friend MediaResult<std::vector<EncodedFrame>> encode_frame(H264Encoder&, const FrameView&, bool);
  friend MediaResult<std::vector<EncodedFrame>> poll_encoded_frames(H264Encoder&);
  friend void set_encoder_rate(H264Encoder&, std::uint8_t, std::uint32_t);

  std::shared_ptr<BackendFactory> factory_;
  const base::Clock* clock_;
  std::string description_;
  std::unique_ptr<HardwareBackend> hardware_;
  std::unique_ptr<SoftwareBackend> software_;
  std::optional<base::MonoTime> last_rebuild_;
  EncoderConfig config_;
  std::uint64_t frame_count_ = 0;
  std::uint64_t next_time_ = 0;  // 100 ns units
  bool rebuild_requested_ = false;
};

[[nodiscard]] MediaResult<H264Encoder> new_h264_encoder(const EncoderConfig& config,
                                                        const EncoderOptions& options = {});
// One BGRA frame; an input of another size than the encoded one is scaled.
[[nodiscard]] MediaResult<std::vector<EncodedFrame>> encode_frame(H264Encoder& encoder, const FrameView& frame,
                                                                  bool force_keyframe);
// Frames a hardware encoder finished without new input; always empty in software.
[[nodiscard]] MediaResult<std::vector<EncodedFrame>> poll_encoded_frames(H264Encoder& encoder);
// 0 keeps the stored value. Never fails.
void set_encoder_rate(H264Encoder& encoder, std::uint8_t fps, std::uint32_t kbps);

}  // namespace media
