#pragma once

// The libx264 entry points the software encoder calls, declared with the library's own struct tags so
// that this header needs no codec header; only the backend's own file includes <x264.h>.

#include <cstdint>

#include "media/h264_encoder.hpp"

struct x264_t;
struct x264_param_t;
struct x264_picture_t;
struct x264_nal_t;

namespace media {

struct X264Api {
  int (*param_default_preset)(x264_param_t*, const char* preset, const char* tune);
  int (*param_apply_profile)(x264_param_t*, const char* profile);
  x264_t* (*encoder_open)(x264_param_t*);
  int (*encoder_headers)(x264_t*, x264_nal_t** nals, int* count);
  int (*encoder_encode)(x264_t*, x264_nal_t** nals, int* count, x264_picture_t* in, x264_picture_t* out);
  int (*encoder_reconfig)(x264_t*, x264_param_t*);
  void (*encoder_parameters)(x264_t*, x264_param_t*);
  void (*encoder_close)(x264_t*);
  void (*picture_init)(x264_picture_t*);
};

// An encoder opened with the settings every software stream uses: low latency, Main profile, constant
// bitrate, keyframes only on request, BT.709 limited range, Annex B. `threads` 0 lets libx264 choose.
[[nodiscard]] MediaResult<x264_t*> open_x264_encoder(const X264Api& api, const EncoderConfig& config,
                                                     std::uint32_t threads);

}  // namespace media
