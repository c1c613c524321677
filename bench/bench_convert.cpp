// BGRA to NV12: 1920×1080 at equal size against libyuv and libswscale (nearest, BT.709 limited range) and
// against `memcpy`, a pass that only reads the source and writes as many bytes as the conversion does (the
// speed of memory); the same with a fresh source, a different frame each time from a set larger than the
// processor's caches, as captured frames arrive; and 3840×2160 to 1920×1080 against libyuv's bilinear
// scaler followed by its conversion and against libswscale's bilinear scaler. Each anchor in the same run,
// on one thread; run with --benchmark_repetitions for medians.
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <immintrin.h>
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

// Enough 1080p frames to pass through every cache level between two uses of the same frame.
constexpr int FRESH_FRAMES = 10;

// One source frame, or a rotating set of fresh ones.
struct Sources {
  Sources(std::uint32_t w, std::uint32_t h, bool fresh) {
    frames.reserve(fresh ? FRESH_FRAMES : 1);
    frames.push_back(make_picture(w, h));
    for (int i = 1; fresh && i < FRESH_FRAMES; ++i) frames.push_back(frames[0]);
  }
  const Bytes& next() {
    const Bytes& f = frames[at];
    at = (at + 1) % frames.size();
    return f;
  }
  std::vector<Bytes> frames;
  std::size_t at = 0;
};

void ours(benchmark::State& state, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th,
          media::detail::Simd simd, bool fresh) {
  Sources src(sw, sh, fresh);
  Bytes out(media::nv12_size(tw, th));
  for (auto _ : state) {
    if (!media::detail::convert_with(simd, src.next(), sw, sh, 4 * sw, tw, th, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void libyuv_anchor(benchmark::State& state, bool fresh) {
  const std::uint32_t w = 1920;
  const std::uint32_t h = 1080;
  Sources src(w, h, fresh);
  Bytes out(media::nv12_size(w, h));
  for (auto _ : state) {
    // libyuv's ARGB is B, G, R, A in memory; its coefficients are BT.601, so this is a speed reference only.
    libyuv::ARGBToNV12(src.next().data(), static_cast<int>(4 * w), out.data(), static_cast<int>(w), out.data() + w * h,
                       static_cast<int>(w), static_cast<int>(w), static_cast<int>(h));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// Reads every source byte once and writes the bytes of an NV12 image, with ordinary stores like the
// conversion's: per 32 pixels of two rows, 256 bytes in, 96 out.
__attribute__((target("avx2"))) void stream_pass(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                                                 std::uint8_t* out) {
  std::uint8_t* uv = out + std::size_t{w} * h;
  for (std::uint32_t r = 0; r + 1 < h; r += 2) {
    const auto* a = reinterpret_cast<const __m256i*>(src + std::size_t{4} * w * r);
    const auto* b = reinterpret_cast<const __m256i*>(src + std::size_t{4} * w * (r + 1));
    for (std::uint32_t x = 0; x + 32 <= w; x += 32) {
      const std::size_t v = x / 8;
      const __m256i ya = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(a + v), _mm256_loadu_si256(a + v + 1)),
                                         _mm256_or_si256(_mm256_loadu_si256(a + v + 2), _mm256_loadu_si256(a + v + 3)));
      const __m256i yb = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(b + v), _mm256_loadu_si256(b + v + 1)),
                                         _mm256_or_si256(_mm256_loadu_si256(b + v + 2), _mm256_loadu_si256(b + v + 3)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{w} * r + x), ya);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{w} * (r + 1) + x), yb);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + std::size_t{w} * (r / 2) + x), _mm256_xor_si256(ya, yb));
    }
  }
}

void memcpy_anchor(benchmark::State& state, bool fresh) {
  const std::uint32_t w = 1920;
  const std::uint32_t h = 1080;
  Sources src(w, h, fresh);
  Bytes out(media::nv12_size(w, h));
  for (auto _ : state) {
    stream_pass(src.next().data(), w, h, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// libyuv's bilinear scaler into a 1920×1080 BGRA picture, then its conversion to NV12.
void libyuv_scale_anchor(benchmark::State& state) {
  const Bytes src = make_picture(3840, 2160);
  Bytes scaled(std::size_t{1920} * 1080 * 4);
  Bytes out(media::nv12_size(1920, 1080));
  for (auto _ : state) {
    libyuv::ARGBScale(src.data(), 4 * 3840, 3840, 2160, scaled.data(), 4 * 1920, 1920, 1080, libyuv::kFilterBilinear);
    libyuv::ARGBToNV12(scaled.data(), 4 * 1920, out.data(), 1920, out.data() + 1920 * 1080, 1920, 1920, 1080);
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
  for (const bool fresh : {false, true}) {
    const std::string name = fresh ? "convert_1080p_fresh" : "convert_1080p";
    benchmark::RegisterBenchmark((name + "/vantreska").c_str(), ours, 1920, 1080, 1920, 1080, best, fresh)->Unit(ms);
    if (best > Simd::Avx2) {
      benchmark::RegisterBenchmark((name + "/avx2").c_str(), ours, 1920, 1080, 1920, 1080, Simd::Avx2, fresh)->Unit(ms);
    }
    benchmark::RegisterBenchmark((name + "/libyuv").c_str(), libyuv_anchor, fresh)->Unit(ms);
    benchmark::RegisterBenchmark((name + "/memcpy").c_str(), memcpy_anchor, fresh)->Unit(ms);
  }
  benchmark::RegisterBenchmark("convert_1080p/scalar", ours, 1920, 1080, 1920, 1080, Simd::Scalar, false)->Unit(ms);
  benchmark::RegisterBenchmark("convert_1080p/swscale", swscale_anchor, 1920, 1080, 1920, 1080, SWS_POINT)->Unit(ms);
  benchmark::RegisterBenchmark("scale_2160p_1080p/vantreska", ours, 3840, 2160, 1920, 1080, best, false)->Unit(ms);
  benchmark::RegisterBenchmark("scale_2160p_1080p/scalar", ours, 3840, 2160, 1920, 1080, Simd::Scalar, false)->Unit(ms);
  benchmark::RegisterBenchmark("scale_2160p_1080p/libyuv", libyuv_scale_anchor)->Unit(ms);
  benchmark::RegisterBenchmark("scale_2160p_1080p/swscale", swscale_anchor, 3840, 2160, 1920, 1080, SWS_BILINEAR)
      ->Unit(ms);
  return bench::run_with_ratios(argc, argv);
}
