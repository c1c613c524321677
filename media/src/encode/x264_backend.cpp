// The software backend: libx264 through its own interface, reached through the loaded entry points.
#include <stdint.h>  // x264.h needs it first
#include <x264.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <thread>

#include "encode/backends.hpp"
#include "encode/encoder_settings.hpp"
#include "encode/x264_api.hpp"
#include "media/texts.hpp"

namespace media {
namespace {

static_assert(X264_BUILD == 164, "the entry-point table names the open function of build 164");

int kbps_of(std::uint32_t bps) { return static_cast<int>(std::min<std::uint32_t>(bps / 1000, INT_MAX)); }

void apply_rate(x264_param_t& p, std::uint32_t bps) {
  const int kbps = std::max(kbps_of(bps), 1);
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps;  // one second, as the usual command-line setting of bufsize = maxrate
}

class X264Backend final : public SoftwareBackend {
 public:
  X264Backend(const X264Api& api, x264_t* encoder, const EncoderConfig& config, std::uint32_t convert_threads)
      : api_(api),
        encoder_(encoder),
        width_(config.width),
        height_(config.height),
        opened_fps_(config.fps),
        pool_(convert_threads) {
    nv12_.resize(nv12_size(width_, height_));
  }
  ~X264Backend() override { api_.encoder_close(encoder_); }

  MediaResult<std::vector<EncodedFrame>> encode(const FrameView& frame, bool force_keyframe, std::uint64_t time,
                                                std::uint64_t) override {
    if (frame.format != PixelFormat::Bgra) return media_fail(MediaError::invalid(texts::INPUT_NOT_BGRA));
    if (auto ok = convert_to_nv12(converter_, frame, width_, height_, nv12_, &pool_); !ok)
      return media_fail(ok.error());
    if (auto ok = check_sample_size(nv12_.size()); !ok) return media_fail(ok.error());

    x264_picture_t in;
    x264_picture_t out;
    api_.picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = nv12_.data();
    in.img.plane[1] = nv12_.data() + std::size_t{width_} * height_;
    in.img.i_stride[0] = static_cast<int>(width_);
    in.img.i_stride[1] = static_cast<int>(width_);
    in.i_pts = static_cast<std::int64_t>(time);
    in.i_type = force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = api_.encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) return media_fail(MediaError::os(E_FAIL_CODE, "x264_encoder_encode"));
    std::vector<EncodedFrame> frames;
    if (size > 0 && count > 0) {
      // One picture's units are contiguous from the first payload on.
      auto normalised = normalize_h264_output(output_, std::span<const std::uint8_t>(nals[0].p_payload, size));
      if (!normalised) return media_fail(normalised.error());
      frames.push_back(std::move(*normalised));
    }
    return frames;
  }

  void set_rate(std::uint8_t fps, std::uint32_t bps) override {
    x264_param_t p;
    api_.encoder_parameters(encoder_, &p);
    // The frame rate is fixed once the encoder is open, and its rate control gives each frame bitrate / that
    // rate; a new rate is met by scaling the bitrate instead.
    const std::uint64_t scaled = std::uint64_t{bps} * opened_fps_ / std::max<std::uint8_t>(fps, 1);
    apply_rate(p, static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, UINT32_MAX)));
    (void)api_.encoder_reconfig(encoder_, &p);
  }

 private:
  const X264Api& api_;
  x264_t* encoder_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t opened_fps_;
  H264OutputState output_;
  std::optional<FrameConverter> converter_;
  std::vector<std::uint8_t> nv12_;
  // The conversion runs between two encoder calls, when the encoder's own threads wait; as many threads
  // convert, so that the conversion does not set the pace.
  ConversionPool pool_;
};

std::uint32_t conversion_threads(std::uint32_t encoder_threads) {
  if (encoder_threads != 0) return encoder_threads;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

}  // namespace

MediaResult<x264_t*> open_x264_encoder(const X264Api& api, const EncoderConfig& config, std::uint32_t threads) {
  const EncoderSettings s = encoder_settings(config);

  x264_param_t p;
  // Superfast rather than ultrafast: ultrafast turns CABAC off and the stream can no longer be Main.
  if (api.param_default_preset(&p, "superfast", s.low_latency ? "zerolatency" : nullptr) < 0) {
    return media_fail(MediaError::os(E_FAIL_CODE, "x264_param_default_preset"));
  }
  p.i_threads = threads == 0 ? X264_THREADS_AUTO : static_cast<int>(threads);
  p.i_width = static_cast<int>(s.width);
  p.i_height = static_cast<int>(s.height);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = s.fps_num;
  p.i_fps_den = s.fps_den;
  p.i_timebase_num = 1;
  p.i_timebase_den = 10'000'000;  // sample times are in 100 ns units
  p.b_vfr_input = 0;
  p.i_bframe = static_cast<int>(s.b_frames);
  if (s.gop == NO_PERIODIC_KEYFRAMES) {
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
  }
  apply_rate(p, s.bitrate);
  p.vui.i_sar_width = static_cast<int>(s.sar_num);
  p.vui.i_sar_height = static_cast<int>(s.sar_den);
  // The conversion is BT.709 in limited range; say so, or decoders assume BT.601.
  p.vui.i_colmatrix = 1;
  p.vui.i_colorprim = 1;
  p.vui.i_transfer = 1;
  p.vui.b_fullrange = 0;
  p.b_interlaced = s.progressive ? 0 : 1;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.i_log_level = X264_LOG_NONE;  // it would print to stderr, and the helper writes no log
  if (s.profile == PROFILE_MAIN && api.param_apply_profile(&p, "main") < 0) {
    return media_fail(MediaError::os(E_FAIL_CODE, "x264_param_apply_profile"));
  }
  x264_t* encoder = api.encoder_open(&p);
  if (encoder == nullptr) return media_fail(MediaError::os(E_FAIL_CODE, "x264_encoder_open"));
  return encoder;
}

MediaResult<std::unique_ptr<SoftwareBackend>> create_x264_backend(const CodecRuntime& runtime,
                                                                  const EncoderConfig& config, std::uint32_t threads) {
  const X264Api* api = runtime.software();
  if (api == nullptr) return media_fail(MediaError::no_media_foundation());
  auto encoder = open_x264_encoder(*api, config, threads);
  if (!encoder) return media_fail(encoder.error());
  return std::unique_ptr<SoftwareBackend>(
      std::make_unique<X264Backend>(*api, *encoder, config, conversion_threads(threads)));
}

}  // namespace media
