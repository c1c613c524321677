// BGRA to NV12: 1920×1080 at equal size against libyuv and libswscale (nearest, BT.709 limited range), and
// 3840×2160 to 1920×1080 against libswscale's bilinear scaler; each anchor in the same run.
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include <cstdint>
#include <random>
#include <vector>

#include "convert/kernels.hpp"
#include "media/nv12.hpp"
#include "ratio_report.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Desktop-like content: flat areas, gradients and some noise, so no path meets only easy input.
Bytes make_picture(std::uint32_t w, std::uint32_t h) {
  Bytes img(std::size_t{w} * h * 4);
  std::mt19937 gen(1);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img[(std::size_t{y} * w + x) * 4];
      const bool window = (x / 300 + y / 200) % 3 == 0;
      p[0] = static_cast<std::uint8_t>(window ? 240 : x * 255 / w);
      p[1] = static_cast<std::uint8_t>(window ? 240 : y * 255 / h);
      p[2] = static_cast<std::uint8_t>(window ? 235 : gen());
      p[3] = 0xFF;
    }
  }
  return img;
}

void ours(benchmark::State& state, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th,
          media::detail::Simd simd) {
  const Bytes src = make_picture(sw, sh);
  Bytes out(media::nv12_size(tw, th));
  for (auto _ : state) {
    if (!media::detail::convert_with(simd, src, sw, sh, 4 * sw, tw, th, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void libyuv_anchor(benchmark::State& state) {
  const std::uint32_t w = 1920;
  const std::uint32_t h = 1080;
  const Bytes src = make_picture(w, h);
  Bytes out(media::nv12_size(w, h));
  for (auto _ : state) {
    // libyuv's ARGB is B, G, R, A in memory; its coefficients are BT.601, so this is a speed reference only.
    libyuv::ARGBToNV12(src.data(), static_cast<int>(4 * w), out.data(), static_cast<int>(w), out.data() + w * h,
                       static_cast<int>(w), static_cast<int>(w), static_cast<int>(h));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void swscale_anchor(benchmark::State& state, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th,
                    int flags) {
  const Bytes src = make_picture(sw, sh);
  Bytes out(media::nv12_size(tw, th));
  SwsContext* ctx = sws_getContext(static_cast<int>(sw), static_cast<int>(sh), AV_PIX_FMT_BGRA, static_cast<int>(tw),
                                   static_cast<int>(th), AV_PIX_FMT_NV12, flags, nullptr, nullptr, nullptr);
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext");
    return;
  }
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* in_planes[1] = {src.data()};
  const int in_strides[1] = {static_cast<int>(4 * sw)};
  std::uint8_t* out_planes[2] = {out.data(), out.data() + std::size_t{tw} * th};
  const int out_strides[2] = {static_cast<int>(tw), static_cast<int>(tw)};
  for (auto _ : state) {
    sws_scale(ctx, in_planes, in_strides, 0, static_cast<int>(sh), out_planes, out_strides);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  using media::detail::Simd;
  const Simd best = media::detail::best_simd();
  const auto ms = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("convert_1080p/vantreska", ours, 1920, 1080, 1920, 1080, best)->Unit(ms);
  benchmark::RegisterBenchmark("convert_1080p/scalar", ours, 1920, 1080, 1920, 1080, Simd::Scalar)->Unit(ms);
  benchmark::RegisterBenchmark("convert_1080p/libyuv", libyuv_anchor)->Unit(ms);
  benchmark::RegisterBenchmark("convert_1080p/swscale", swscale_anchor, 1920, 1080, 1920, 1080, SWS_POINT)->Unit(ms);
  benchmark::RegisterBenchmark("scale_2160p_1080p/vantreska", ours, 3840, 2160, 1920, 1080, best)->Unit(ms);
  benchmark::RegisterBenchmark("scale_2160p_1080p/scalar", ours, 3840, 2160, 1920, 1080, Simd::Scalar)->Unit(ms);
  benchmark::RegisterBenchmark("scale_2160p_1080p/swscale", swscale_anchor, 3840, 2160, 1920, 1080, SWS_BILINEAR)
      ->Unit(ms);
  return bench::run_with_ratios(argc, argv);
}
