// H.264 output normalisation: the first byte picks how the rest is cut into encoder buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/h264_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  media::H264OutputState state;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const auto buffer = in.subspan(at, std::min(piece, in.size() - at));
    const auto sets_before = state.parameter_sets;
    const auto frame = media::normalize_h264_output(state, buffer);
    if (!frame) {
      if (state.parameter_sets != sets_before) std::abort();
      continue;
    }
    if (!frame->data.empty() && frame->data.back() == 0) std::abort();
    // The flag says whether an IDR unit is in the output.
    const auto units = media::split_nal_units(frame->data);
    const auto types = media::nal_types(frame->data, units);
    if ((std::find(types.begin(), types.end(), media::NAL_IDR) != types.end()) != frame->keyframe) std::abort();
    for (const auto& u : units) {
      if (u.length == 0 || u.start + u.length > frame->data.size()) std::abort();
    }
  }
  return 0;
}
