// Hardware encoders through VA-API: every render node that opens as a VA-API device is a candidate, driven
// through libavcodec's h264_vaapi encoder. Its send/receive interface is presented as the event queue the
// transform logic polls: input accepted means a new input request, a packet means output is ready, the end
// of a drain means the drain is complete.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/opt.h>
}
#include <fmt/format.h>
#include <va/va.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "encode/hardware_transform.hpp"
#include "media/texts.hpp"

namespace media {
namespace {

constexpr std::uint32_t NOT_ACCEPTING = 0xC00D36B5;

MediaError av_error(const char* call, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return MediaError::os(E_FAIL_CODE, fmt::format("{}: {}", call, text));
}

class VaapiTransform final : public AsyncTransform {
 public:
  VaapiTransform(AVBufferRef* device, std::uint32_t width, std::uint32_t height)
      : device_(av_buffer_ref(device)), width_(width), height_(height) {}
  ~VaapiTransform() override { shut_down(); }

  bool is_async() override { return true; }

  MediaResult<void> configure(const EncoderSettings& s, std::optional<std::uint32_t> vbv_bits) override {
    const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
    if (codec == nullptr) return media_fail(MediaError::no_encoder(texts::NO_HARDWARE_ENCODER));
    frames_ = av_hwframe_ctx_alloc(device_);
    if (frames_ == nullptr) return media_fail(MediaError::invalid(texts::NO_NV12_TEXTURE));
    auto* frames = reinterpret_cast<AVHWFramesContext*>(frames_->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = static_cast<int>(width_);
    frames->height = static_cast<int>(height_);
    frames->initial_pool_size = static_cast<int>(POOL_SIZE) + 4;
    if (const int r = av_hwframe_ctx_init(frames_); r < 0) return media_fail(av_error("av_hwframe_ctx_init", r));

    ctx_ = avcodec_alloc_context3(codec);
    if (ctx_ == nullptr) return media_fail(MediaError::os(E_FAIL_CODE, "avcodec_alloc_context3"));
    ctx_->width = static_cast<int>(s.width);
    ctx_->height = static_cast<int>(s.height);
    ctx_->time_base = {1, 10'000'000};
    ctx_->framerate = {static_cast<int>(s.fps_num), static_cast<int>(s.fps_den)};
    ctx_->sample_aspect_ratio = {static_cast<int>(s.sar_num), static_cast<int>(s.sar_den)};
    ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
    ctx_->max_b_frames = static_cast<int>(s.b_frames);
    ctx_->gop_size = s.gop == NO_PERIODIC_KEYFRAMES ? INT_MAX : static_cast<int>(s.gop);
    ctx_->bit_rate = s.bitrate;
    ctx_->rc_max_rate = s.bitrate;
    ctx_->rc_buffer_size =
        vbv_bits ? static_cast<int>(*vbv_bits) : static_cast<int>(std::min<std::uint32_t>(s.bitrate, INT_MAX));
    ctx_->profile = FF_PROFILE_H264_MAIN;
    ctx_->colorspace = AVCOL_SPC_BT709;
    ctx_->color_primaries = AVCOL_PRI_BT709;
    ctx_->color_trc = AVCOL_TRC_BT709;
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->field_order = s.progressive ? AV_FIELD_PROGRESSIVE : AV_FIELD_UNKNOWN;
    ctx_->hw_frames_ctx = av_buffer_ref(frames_);
    av_opt_set(ctx_->priv_data, "rc_mode", "CBR", 0);
    av_opt_set_int(ctx_->priv_data, "async_depth", POOL_SIZE, 0);
    if (const int r = avcodec_open2(ctx_, codec, nullptr); r < 0) return media_fail(av_error("avcodec_open2", r));
    bitrate_ = s.bitrate;
    owed_input_ = 1;
    return {};
  }

  MediaResult<void> start_streaming() override { return {}; }

  MediaResult<std::optional<TransformEvent>> next_event() override {
    if (owed_input_ > 0) {
      --owed_input_;
      return std::optional<TransformEvent>{TransformEvent{EVENT_NEED_INPUT}};
    }
    if (packet_ == nullptr) packet_ = av_packet_alloc();
    if (packet_ == nullptr) return media_fail(MediaError::os(E_FAIL_CODE, "av_packet_alloc"));
    if (!have_packet_ && !drained_) {
      const int r = avcodec_receive_packet(ctx_, packet_);
      if (r == 0) {
        have_packet_ = true;
        return std::optional<TransformEvent>{TransformEvent{EVENT_HAVE_OUTPUT}};
      }
      if (r == AVERROR_EOF) {
        drained_ = true;
        return std::optional<TransformEvent>{TransformEvent{EVENT_DRAIN_COMPLETE}};
      }
      if (r != AVERROR(EAGAIN)) return media_fail(av_error("avcodec_receive_packet", r));
    }
    return std::optional<TransformEvent>{};
  }

  MediaResult<TransformOutput> process_output() override {
    if (!have_packet_) return TransformOutput{};
    TransformOutput out{TransformOutput::Kind::Sample,
                        std::vector<std::uint8_t>(packet_->data, packet_->data + packet_->size)};
    av_packet_unref(packet_);
    have_packet_ = false;
    return out;
  }

  MediaResult<void> renegotiate_output() override { return {}; }

  MediaResult<void> force_keyframe() override {
    force_ = true;
    return {};
  }

  MediaResult<void> process_input(std::span<const std::uint8_t> nv12, std::uint64_t time, std::uint64_t) override {
    AVFrame* sw = av_frame_alloc();
    AVFrame* hw = av_frame_alloc();
    const auto done = [&](MediaResult<void> r) {
      av_frame_free(&sw);
      av_frame_free(&hw);
      return r;
    };
    if (sw == nullptr || hw == nullptr) return done(media_fail(MediaError::os(E_FAIL_CODE, "av_frame_alloc")));
    sw->format = AV_PIX_FMT_NV12;
    sw->width = static_cast<int>(width_);
    sw->height = static_cast<int>(height_);
    sw->data[0] = const_cast<std::uint8_t*>(nv12.data());
    sw->data[1] = const_cast<std::uint8_t*>(nv12.data()) + std::size_t{width_} * height_;
    sw->linesize[0] = static_cast<int>(width_);
    sw->linesize[1] = static_cast<int>(width_);
    if (av_hwframe_get_buffer(frames_, hw, 0) < 0) return done(media_fail(MediaError::invalid(texts::NO_NV12_TEXTURE)));
    if (const int r = av_hwframe_transfer_data(hw, sw, 0); r < 0)
      return done(media_fail(av_error("av_hwframe_transfer_data", r)));
    hw->pts = static_cast<std::int64_t>(time);
    hw->pict_type = force_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int r = avcodec_send_frame(ctx_, hw);
    if (r == AVERROR(EAGAIN)) return done(media_fail(MediaError::os(NOT_ACCEPTING, "avcodec_send_frame")));
    if (r < 0) return done(media_fail(av_error("avcodec_send_frame", r)));
    force_ = false;
    ++owed_input_;
    return done({});
  }

  MediaResult<void> command_drain() override {
    if (const int r = avcodec_send_frame(ctx_, nullptr); r < 0 && r != AVERROR_EOF) {
      return media_fail(av_error("avcodec_send_frame", r));
    }
    return {};
  }

  // The encoder keeps the bitrate it was opened with; reading that back lets the facade rebuild it.
  void set_bitrate(std::uint32_t) override {}
  std::optional<std::uint32_t> read_bitrate() override { return bitrate_; }

  void shut_down() override {
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
    av_buffer_unref(&frames_);
    av_buffer_unref(&device_);
  }

 private:
  AVBufferRef* device_;
  AVBufferRef* frames_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t bitrate_ = 0;
  std::uint32_t owed_input_ = 0;
  bool have_packet_ = false;
  bool drained_ = false;
  bool force_ = false;
};

class VaapiCandidate final : public TransformCandidate {
 public:
  VaapiCandidate(AVBufferRef* device, const EncoderConfig& config) : device_(device), config_(config) {}
  ~VaapiCandidate() override { av_buffer_unref(&device_); }

  std::optional<std::string> friendly_name() override {
    if (device_ == nullptr) return std::nullopt;
    auto* hw = reinterpret_cast<AVHWDeviceContext*>(device_->data);
    auto* va = static_cast<AVVAAPIDeviceContext*>(hw->hwctx);
    const char* vendor = vaQueryVendorString(va->display);
    if (vendor == nullptr) return std::nullopt;
    return std::string(vendor);
  }
  MediaResult<std::unique_ptr<AsyncTransform>> activate() override {
    if (device_ == nullptr) return media_fail(MediaError::os(E_FAIL_CODE, "av_hwdevice_ctx_create"));
    return std::unique_ptr<AsyncTransform>(std::make_unique<VaapiTransform>(device_, config_.width, config_.height));
  }
  void shutdown_object() override { av_buffer_unref(&device_); }

 private:
  AVBufferRef* device_;
  EncoderConfig config_;
};

}  // namespace

std::vector<std::unique_ptr<TransformCandidate>> hardware_candidates(const EncoderConfig& config,
                                                                     const std::filesystem::path& node_dir) {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(node_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD")) nodes.push_back(entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::unique_ptr<TransformCandidate>> candidates;
  for (const auto& node : nodes) {
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) == 0) {
      candidates.push_back(std::make_unique<VaapiCandidate>(device, config));
    }
  }
  return candidates;
}

}  // namespace media
