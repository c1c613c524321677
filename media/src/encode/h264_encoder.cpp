#include "media/h264_encoder.hpp"

#include <fmt/format.h>

#include "encode/backends.hpp"
#include "encode/encoder_settings.hpp"
#include "encode/hardware_transform.hpp"
#include "media/texts.hpp"

namespace media {
namespace {

std::string software_description(const MediaError& hardware_error) {
  return fmt::format("{}{})", texts::DESCRIPTION_SOFTWARE, hardware_error.display());
}

class SystemBackends final : public BackendFactory {
 public:
  SystemBackends(const CodecRuntime& runtime, const base::Clock& clock, std::uint32_t threads,
                 std::filesystem::path render_nodes)
      : runtime_(runtime), clock_(clock), threads_(threads), render_nodes_(std::move(render_nodes)) {}

  bool runtime_present() override { return runtime_.available(); }
  MediaResult<HardwareCreation> create_hardware(const EncoderConfig& config) override {
    return create_hardware_mft(hardware_candidates(config, render_nodes_), config, PumpWaits{&clock_, {}});
  }
  MediaResult<std::unique_ptr<SoftwareBackend>> create_software(const EncoderConfig& config) override {
    return create_x264_backend(runtime_, config, threads_);
  }

 private:
  const CodecRuntime& runtime_;
  const base::Clock& clock_;
  std::uint32_t threads_;
  std::filesystem::path render_nodes_;
};

}  // namespace

H264Encoder::H264Encoder(std::shared_ptr<BackendFactory> factory, const base::Clock& clock, EncoderConfig config)
    : factory_(std::move(factory)), clock_(&clock), config_(config) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

MediaResult<H264Encoder> new_h264_encoder_with(std::shared_ptr<BackendFactory> factory, const base::Clock& clock,
                                               const EncoderConfig& config) {
  if (config.width < 2 || config.height < 2 || config.width % 2 != 0 || config.height % 2 != 0) {
    return media_fail(MediaError::invalid(texts::SIZE_NOT_EVEN));
  }
  if (config.fps == 0 || config.kbps == 0) return media_fail(MediaError::invalid(texts::RATE_ZERO));
  if (!factory->runtime_present()) return media_fail(MediaError::no_media_foundation());

  H264Encoder encoder(factory, clock, config);
  auto hardware = factory->create_hardware(config);
  if (hardware) {
    encoder.hardware_ = std::move(hardware->backend);
    encoder.description_ = fmt::format("{}{}", texts::DESCRIPTION_HARDWARE, hardware->name);
    return encoder;
  }
  auto software = factory->create_software(config);
  if (!software) {
    if (software.error().kind == MediaError::Kind::NoMediaFoundation) {
      return media_fail(MediaError::no_media_foundation());
    }
    return media_fail(
        MediaError::no_encoder(fmt::format("{}{}{}{}", texts::BOTH_FAILED_HARDWARE, hardware.error().display(),
                                           texts::BOTH_FAILED_SOFTWARE, software.error().display())));
  }
  encoder.software_ = std::move(*software);
  encoder.description_ = software_description(hardware.error());
  return encoder;
}

MediaResult<H264Encoder> new_h264_encoder(const EncoderConfig& config, const EncoderOptions& options) {
  const CodecRuntime& runtime = options.runtime != nullptr ? *options.runtime : CodecRuntime::process();
  const base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock::instance();
  return new_h264_encoder_with(
      std::make_shared<SystemBackends>(runtime, clock, options.software_threads, options.render_nodes), clock, config);
}

MediaResult<std::vector<EncodedFrame>> encode_frame(H264Encoder& e, const FrameView& frame, bool force_keyframe) {
  std::vector<EncodedFrame> result;
  bool force = force_keyframe;

  // A hardware encoder that did not follow a bitrate change is replaced, at most once in 3 seconds.
  if (e.rebuild_requested_) {
    const base::MonoTime now = e.clock_->now();
    const bool due =
        !e.last_rebuild_ || std::chrono::duration_cast<std::chrono::seconds>(now - *e.last_rebuild_).count() >= 3;
    if (due && e.software_) {
      e.rebuild_requested_ = false;
    } else if (due) {
      e.last_rebuild_ = now;
      auto fresh = e.factory_->create_hardware(e.config_);
      if (fresh) {
        // A failed drain only loses what the old encoder still held.
        if (auto drained = e.hardware_->drain(); drained) result = std::move(*drained);
        e.hardware_ = std::move(fresh->backend);
        e.description_ = fmt::format("{}{}", texts::DESCRIPTION_HARDWARE, fresh->name);
        e.rebuild_requested_ = false;
        force = true;
      }
    }
  }

  const std::uint64_t duration = 10'000'000 / (e.config_.fps == 0 ? 1u : e.config_.fps);
  const std::uint64_t time = e.next_time_;
  e.next_time_ += duration;
  ++e.frame_count_;

  if (e.software_) return e.software_->encode(frame, force, time, duration);

  auto frames = e.hardware_->encode(frame, force, time, duration);
  if (frames) {
    result.insert(result.end(), std::make_move_iterator(frames->begin()), std::make_move_iterator(frames->end()));
    return result;
  }
  const MediaError hardware_error = frames.error();
  if (e.frame_count_ < 4 && hardware_error.kind != MediaError::Kind::Invalid) {
    std::string description = software_description(hardware_error);
    auto software = e.factory_->create_software(e.config_);
    if (!software) {
      return media_fail(
          MediaError::no_encoder(fmt::format("{}{}{}{}", texts::FALLBACK_FAILED_HARDWARE, hardware_error.display(),
                                             texts::FALLBACK_FAILED_SOFTWARE, software.error().display())));
    }
    e.hardware_.reset();
    e.software_ = std::move(*software);
    e.description_ = std::move(description);
    e.rebuild_requested_ = false;
    return e.software_->encode(frame, true, time, duration);
  }
  return media_fail(hardware_error);
}

MediaResult<std::vector<EncodedFrame>> poll_encoded_frames(H264Encoder& e) {
  if (e.software_) return std::vector<EncodedFrame>{};
  return e.hardware_->poll();
}

void set_encoder_rate(H264Encoder& e, std::uint8_t fps, std::uint32_t kbps) {
  if (fps != 0) e.config_.fps = fps;
  if (kbps != 0) e.config_.kbps = kbps;
  const std::uint32_t requested = bitrate_bps(e.config_.kbps);
  if (e.software_) {
    e.software_->set_rate(e.config_.fps, requested);
    e.rebuild_requested_ = false;
    return;
  }
  e.hardware_->set_bitrate(requested);
  const std::optional<std::uint32_t> read = e.hardware_->read_bitrate();
  if (!read) {
    e.rebuild_requested_ = false;
    return;
  }
  // Left alone only within the open interval (2/3, 5/4) of the request.
  const std::uint64_t r = *read;
  const std::uint64_t q = requested;
  e.rebuild_requested_ = 3 * r <= 2 * q || 4 * r >= 5 * q;
}

}  // namespace media
