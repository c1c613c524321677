// libswscale as an independent check of the colour formulas: nearest sampling, BT.709, full-range RGB in and
// limited-range NV12 out. It samples chroma differently, so chroma is compared only on 2×2-flat pictures.
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "media/nv12.hpp"

namespace media {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes swscale_nv12(const Bytes& bgra, int w, int h) {
  SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  EXPECT_NE(ctx, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  Bytes out(nv12_size(w, h));
  const std::uint8_t* in_planes[1] = {bgra.data()};
  const int in_strides[1] = {4 * w};
  std::uint8_t* out_planes[2] = {out.data(), out.data() + w * h};
  const int out_strides[2] = {w, w};
  sws_scale(ctx, in_planes, in_strides, 0, h, out_planes, out_strides);
  sws_freeContext(ctx);
  return out;
}

int max_difference(const Bytes& a, const Bytes& b, std::size_t from, std::size_t to) {
  int worst = 0;
  for (std::size_t i = from; i < to; ++i) worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

TEST(Swscale, LumaOnAnyPictureChromaOnFlatBlocks) {
  const int w = 96;
  const int h = 64;
  std::mt19937 gen(3);
  Bytes noise(std::size_t{w} * h * 4);
  for (auto& b : noise) b = static_cast<std::uint8_t>(gen());
  Bytes blocks(noise.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) blocks[(y * w + x) * 4 + c] = noise[((y & ~1) * w + (x & ~1)) * 4 + c];
    }
  }
  const std::size_t luma = std::size_t{w} * h;
  {
    const Bytes ours = bgra_to_nv12(noise, w, h, 4 * w, w, h);
    EXPECT_LE(max_difference(ours, swscale_nv12(noise, w, h), 0, luma), 1);
  }
  {
    const Bytes ours = bgra_to_nv12(blocks, w, h, 4 * w, w, h);
    const Bytes theirs = swscale_nv12(blocks, w, h);
    EXPECT_LE(max_difference(ours, theirs, 0, luma), 1);
    EXPECT_LE(max_difference(ours, theirs, luma, ours.size()), 1);
  }
}

}  // namespace
}  // namespace media
