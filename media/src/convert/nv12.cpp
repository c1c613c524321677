#include "media/nv12.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "convert/kernels.hpp"
#include "media/texts.hpp"

namespace media {
namespace detail {
namespace {

// BT.709 in limited range: luma in 1/65536, chroma of a 2×2 sum in 1/262144.
inline std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint8_t>(((11966 * r + 40254 * g + 4064 * b + 0x8000) >> 16) + 16);
}
inline std::uint8_t chroma_b(int sr, int sg, int sb) {
  return static_cast<std::uint8_t>(128 + ((28785 * sb - 6596 * sr - 22189 * sg + 0x20000) >> 18));
}
inline std::uint8_t chroma_r(int sr, int sg, int sb) {
  return static_cast<std::uint8_t>(128 + ((28785 * sr - 26145 * sg - 2640 * sb + 0x20000) >> 18));
}

}  // namespace

Simd best_simd() {
  static const Simd level = [] {
    __builtin_cpu_init();
    // Each level runs every level below it, so the wide one also asks for the narrower dot product.
    const bool vnni = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
    if (vnni && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni") &&
        __builtin_cpu_supports("avx512vbmi")) {
      return Simd::Avx512;
    }
    if (vnni) return Simd::AvxVnni;
    if (__builtin_cpu_supports("avx2")) return Simd::Avx2;
    if (__builtin_cpu_supports("sse4.1")) return Simd::Sse41;
    return Simd::Scalar;
  }();
  return level;
}

void row_pair_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t x_begin, std::uint32_t w,
                     std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  for (std::uint32_t x = x_begin; x < w; x += 2) {
    const std::uint32_t xb = std::min(x + 1, w - 1);
    const std::uint8_t* a = r0 + 4 * std::size_t{x};
    const std::uint8_t* b = r0 + 4 * std::size_t{xb};
    const std::uint8_t* c = r1 + 4 * std::size_t{x};
    const std::uint8_t* d = r1 + 4 * std::size_t{xb};
    y0[x] = luma(a[2], a[1], a[0]);
    if (xb != x) y0[xb] = luma(b[2], b[1], b[0]);
    if (y1 != nullptr) {
      y1[x] = luma(c[2], c[1], c[0]);
      if (xb != x) y1[xb] = luma(d[2], d[1], d[0]);
    }
    const int sb = a[0] + b[0] + c[0] + d[0];
    const int sg = a[1] + b[1] + c[1] + d[1];
    const int sr = a[2] + b[2] + c[2] + d[2];
    uv[x] = chroma_b(sr, sg, sb);
    uv[x + 1] = chroma_r(sr, sg, sb);
  }
}

XTaps make_x_taps(std::uint32_t source, std::uint32_t target) {
  XTaps t;
  t.off0.resize(target);
  t.off1.resize(target);
  t.w0.resize(4 * std::size_t{target});
  t.w1.resize(4 * std::size_t{target});
  const auto taps = bilinear_taps(source, target);
  for (std::size_t i = 0; i < taps.size(); ++i) {
    t.off0[i] = static_cast<std::int32_t>(4 * taps[i].first);
    t.off1[i] = static_cast<std::int32_t>(4 * taps[i].second);
    for (int c = 0; c < 4; ++c) {
      t.w0[4 * i + c] = static_cast<std::uint16_t>(256 - taps[i].weight);
      t.w1[4 * i + c] = static_cast<std::uint16_t>(taps[i].weight);
    }
  }
  std::uint32_t paired = 0;
  while (paired < target && taps[paired].second == taps[paired].first + 1) ++paired;
  t.paired = paired & ~3u;
  t.pair_weights.resize(8 * std::size_t{t.paired});
  for (std::uint32_t x = 0; x < t.paired; ++x) {
    for (int k = 0; k < 8; k += 2) {
      t.pair_weights[pair_weight_index(x) + k] = static_cast<std::uint16_t>(256 - taps[x].weight);
      t.pair_weights[pair_weight_index(x) + k + 1] = static_cast<std::uint16_t>(taps[x].weight);
    }
  }
  return t;
}

void hscale_scalar(const std::uint8_t* src, const XTaps& taps, std::uint32_t tw, std::uint16_t* out) {
  hscale_range(src, taps, 0, tw, out);
}

void hscale_range(const std::uint8_t* src, const XTaps& taps, std::uint32_t x_begin, std::uint32_t tw,
                  std::uint16_t* out) {
  for (std::uint32_t x = x_begin; x < tw; ++x) {
    const std::uint8_t* p = src + taps.off0[x];
    const std::uint8_t* q = src + taps.off1[x];
    const unsigned a = taps.w0[4 * x];
    const unsigned b = taps.w1[4 * x];
    for (int c = 0; c < 3; ++c) out[4 * x + c] = static_cast<std::uint16_t>(p[c] * a + q[c] * b);
    out[4 * x + 3] = 0;
  }
}

void halve_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t x_begin, std::uint32_t tw,
                  std::uint8_t* out) {
  for (std::size_t i = 4 * std::size_t{x_begin}; i < 4 * std::size_t{tw}; ++i) {
    const std::size_t j = 2 * i - i % 4;  // byte c of pixel x is at 4x + c; its source pair at 8x + c, 8x + 4 + c
    out[i] = static_cast<std::uint8_t>((r0[j] + r0[j + 4] + r1[j] + r1[j + 4] + 2) >> 2);
  }
}

void vblend_scalar(const std::uint16_t* h0, const std::uint16_t* h1, std::uint32_t wy, std::size_t n,
                   std::uint8_t* out) {
  const std::uint32_t a = 256 - wy;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((a * h0[i] + wy * h1[i] + 0x8000) >> 16);
}

namespace {

struct Kernels {
  void (*row_pair)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint8_t*,
                   std::uint8_t*);
  void (*hscale)(const std::uint8_t*, const XTaps&, std::uint32_t, std::uint16_t*);
  void (*vblend)(const std::uint16_t*, const std::uint16_t*, std::uint32_t, std::size_t, std::uint8_t*);
  // Null where the level has no faster form than the general scaler.
  void (*halve)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*) = nullptr;
  // Whether row_pair asks for its source lines ahead of itself; otherwise the rows are asked for whole.
  bool row_pair_prefetches = false;
};

void row_pair_plain(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1,
                    std::uint8_t* uv) {
  row_pair_scalar(r0, r1, 0, w, y0, y1, uv);
}

Kernels kernels_for(Simd simd) {
  switch (simd) {
    case Simd::Avx512: return {row_pair_avx512, hscale_avx2, vblend_avx2, halve_avx2, true};
    case Simd::AvxVnni: return {row_pair_vnni, hscale_avx2, vblend_avx2, halve_avx2};
    case Simd::Avx2: return {row_pair_avx2, hscale_avx2, vblend_avx2, halve_avx2, true};
    case Simd::Sse41: return {row_pair_sse41, hscale_sse41, vblend_sse41};
    case Simd::Scalar: break;
  }
  return {row_pair_plain, hscale_scalar, vblend_scalar};
}

// Two rows of horizontal sums, kept by source row so that an upscale computes each source row once.
class HRows {
 public:
  HRows(std::size_t n) : rows_{std::vector<std::uint16_t>(n), std::vector<std::uint16_t>(n)} {}

  const std::uint16_t* get(std::uint64_t y, std::uint64_t keep, const Kernels& k, const std::uint8_t* src,
                           std::uint64_t stride, const XTaps& taps, std::uint32_t tw) {
    for (int i = 0; i < 2; ++i) {
      if (valid_[i] && index_[i] == y) return rows_[i].data();
    }
    const int slot = (valid_[0] && index_[0] == keep) ? 1 : 0;
    k.hscale(src + stride * y, taps, tw, rows_[slot].data());
    valid_[slot] = true;
    index_[slot] = y;
    return rows_[slot].data();
  }

 private:
  std::vector<std::uint16_t> rows_[2];
  std::uint64_t index_[2] = {0, 0};
  bool valid_[2] = {false, false};
};

}  // namespace

namespace {

// One conversion's fixed inputs, shared by the bands of rows that threads convert side by side.
struct Job {
  Kernels k;
  const std::uint8_t* src;
  std::uint64_t stride;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t tw;
  std::uint32_t th;
  std::uint8_t* y_plane;
  std::uint8_t* uv_plane;
  std::size_t uv_stride;
  const XTaps* xt = nullptr;
  const std::vector<Tap>* yt = nullptr;
  std::uint32_t pairs_per_band = 0;
};

// Asks for a source row ahead of its use: a frame fresh from capture is in none of the caches, and the
// processor's own prefetching follows the rows of a pair too late to keep the loops fed.
void prefetch_row(const std::uint8_t* row, std::size_t bytes) {
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(row + at, 0, 2);
}

// Target rows 2·pair_begin … 2·pair_end − 1 (and the chroma rows they make), at equal size.
void copy_band(const Job& j, std::uint64_t pair_begin, std::uint64_t pair_end) {
  const std::size_t row_bytes = 4 * std::size_t{j.tw};
  for (std::uint64_t r = 2 * pair_begin; r < j.th && r < 2 * pair_end; r += 2) {
    for (std::uint64_t next = r + 2; !j.k.row_pair_prefetches && next < r + 4 && next < j.th && next < 2 * pair_end;
         ++next) {
      prefetch_row(j.src + j.stride * next, row_bytes);
    }
    const bool pair = r + 1 < j.th;
    const std::uint8_t* r0 = j.src + j.stride * r;
    const std::uint8_t* r1 = pair ? r0 + j.stride : r0;
    j.k.row_pair(r0, r1, j.tw, j.y_plane + std::size_t{j.tw} * r,
                 pair ? j.y_plane + std::size_t{j.tw} * (r + 1) : nullptr, j.uv_plane + j.uv_stride * (r / 2));
  }
}

// The same with scaling. Separable: the horizontal pass keeps its sums unrounded so that the one rounding
// after the vertical pass gives exactly the four-term formula. Each band keeps its own rows of sums.
void scale_band(const Job& j, std::uint64_t pair_begin, std::uint64_t pair_end) {
  const std::size_t n = 4 * std::size_t{j.tw};
  HRows hrows(n + 32);
  std::vector<std::uint8_t> pixels[2] = {std::vector<std::uint8_t>(n + 32), std::vector<std::uint8_t>(n + 32)};
  const bool halving =
      j.k.halve != nullptr && j.width == 2 * std::uint64_t{j.tw} && j.height == 2 * std::uint64_t{j.th};
  for (std::uint64_t r = 2 * pair_begin; r < j.th && r < 2 * pair_end; r += 2) {
    const bool pair = r + 1 < j.th;
    for (std::uint64_t i = 0; i < (pair ? 2u : 1u); ++i) {
      if (halving) {
        const std::uint8_t* s0 = j.src + j.stride * (2 * (r + i));
        j.k.halve(s0, s0 + j.stride, j.tw, pixels[i].data());
        continue;
      }
      const Tap& t = (*j.yt)[r + i];
      const std::uint16_t* h0 = hrows.get(t.first, t.second, j.k, j.src, j.stride, *j.xt, j.tw);
      const std::uint16_t* h1 =
          (t.weight == 0 || t.second == t.first) ? h0 : hrows.get(t.second, t.first, j.k, j.src, j.stride, *j.xt, j.tw);
      j.k.vblend(h0, h1, t.weight, n, pixels[i].data());
    }
    const std::uint8_t* r0 = pixels[0].data();
    j.k.row_pair(r0, pair ? pixels[1].data() : r0, j.tw, j.y_plane + std::size_t{j.tw} * r,
                 pair ? j.y_plane + std::size_t{j.tw} * (r + 1) : nullptr, j.uv_plane + j.uv_stride * (r / 2));
  }
}

void run_band(void* context, std::uint32_t band) {
  const Job& j = *static_cast<const Job*>(context);
  const std::uint64_t begin = std::uint64_t{band} * j.pairs_per_band;
  const std::uint64_t end = begin + j.pairs_per_band;
  if (j.xt == nullptr) {
    copy_band(j, begin, end);
  } else {
    scale_band(j, begin, end);
  }
}

// Below this many row pairs a band costs more to hand over than it saves.
constexpr std::uint32_t MIN_PAIRS_PER_BAND = 16;
constexpr std::uint32_t BANDS_PER_THREAD = 4;

}  // namespace

bool convert_with(Simd simd, std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                  std::uint32_t stride, std::uint32_t target_width, std::uint32_t target_height,
                  std::span<std::uint8_t> out, ConversionPool* pool) {
  if (width == 0 || height == 0 || target_width == 0 || target_height == 0) return false;
  const std::uint64_t row_bytes = 4 * std::uint64_t{width};
  if (stride < row_bytes) return false;
  const unsigned __int128 needed =
      static_cast<unsigned __int128>(stride) * (height - 1) + static_cast<unsigned __int128>(row_bytes);
  if (source.size() < needed) return false;
  const std::size_t size = nv12_size(target_width, target_height);
  if (size == 0 || out.size() != size) return false;

  Job job{kernels_for(simd),
          source.data(),
          stride,
          width,
          height,
          target_width,
          target_height,
          out.data(),
          out.data() + std::size_t{target_width} * target_height,
          2 * ((std::size_t{target_width} + 1) / 2)};
  XTaps xt;
  std::vector<Tap> yt;
  if (width != target_width || height != target_height) {
    xt = make_x_taps(width, target_width);
    yt = bilinear_taps(height, target_height);
    job.xt = &xt;
    job.yt = &yt;
  }
  const std::uint32_t pairs = (target_height + 1) / 2;
  // A few bands per thread, so that a thread the system holds back for a while delays the frame by less.
  std::uint32_t bands = pool == nullptr || pool->threads() == 1
                            ? 1
                            : std::min(BANDS_PER_THREAD * pool->threads(), pairs / MIN_PAIRS_PER_BAND);
  bands = std::max(bands, 1u);
  job.pairs_per_band = (pairs + bands - 1) / bands;
  bands = (pairs + job.pairs_per_band - 1) / job.pairs_per_band;
  if (bands == 1) {
    run_band(&job, 0);
  } else {
    pool->run(bands, run_band, &job);
  }
  return true;
}

}  // namespace detail

std::vector<Tap> bilinear_taps(std::uint64_t source, std::uint64_t target) {
  std::vector<Tap> taps;
  if (source == 0 || target == 0) return taps;
  taps.reserve(target);
  const double s = static_cast<double>(source);
  const double t = static_cast<double>(target);
  for (std::uint64_t i = 0; i < target; ++i) {
    double pos = s * (static_cast<double>(i) + 0.5) / t - 0.5;
    pos = std::clamp(pos, 0.0, s - 1.0);
    const double first = std::floor(pos);
    const double w = std::clamp(std::round((pos - first) * 256.0), 0.0, 4294967295.0);  // halves away from 0
    const auto f = static_cast<std::uint64_t>(first);
    taps.push_back(Tap{f, std::min(f + 1, source - 1), static_cast<std::uint32_t>(w)});
  }
  return taps;
}

std::size_t nv12_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return 0;
  const unsigned __int128 total =
      static_cast<unsigned __int128>(width) * height +
      static_cast<unsigned __int128>(2 * ((std::uint64_t{width} + 1) / 2)) * ((std::uint64_t{height} + 1) / 2);
  if (total > std::numeric_limits<std::size_t>::max()) return 0;
  return static_cast<std::size_t>(total);
}

bool bgra_to_nv12_into(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                       std::uint32_t stride, std::uint32_t target_width, std::uint32_t target_height,
                       std::span<std::uint8_t> out, ConversionPool* pool) {
  return detail::convert_with(detail::best_simd(), source, width, height, stride, target_width, target_height, out,
                              pool);
}

std::vector<std::uint8_t> bgra_to_nv12(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t stride, std::uint32_t target_width, std::uint32_t target_height) {
  if (width == 0 || height == 0 || target_width == 0 || target_height == 0) return {};
  if (stride < 4 * std::uint64_t{width}) return {};
  if (source.size() < static_cast<unsigned __int128>(stride) * (height - 1) + 4 * std::uint64_t{width}) return {};
  std::vector<std::uint8_t> out(nv12_size(target_width, target_height));
  if (!bgra_to_nv12_into(source, width, height, stride, target_width, target_height, out)) return {};
  return out;
}

MediaResult<FrameConverter> FrameConverter::create(std::uint32_t in_width, std::uint32_t in_height,
                                                   PixelFormat in_format, std::uint32_t out_width,
                                                   std::uint32_t out_height, PixelFormat out_format) {
  if (in_width == 0 || in_height == 0 || out_width == 0 || out_height == 0) {
    return media_fail(MediaError::invalid(texts::PROCESSOR_SIZE_ZERO));
  }
  if (in_format != PixelFormat::Bgra || out_format != PixelFormat::Nv12) {
    return media_fail(MediaError::invalid(texts::PROCESSOR_FORMAT));
  }
  return FrameConverter(in_width, in_height, out_width, out_height);
}

MediaResult<void> FrameConverter::check_input(const FrameView& input) const {
  const bool rows_fit = input.stride >= 4 * std::uint64_t{input.width} &&
                        input.bytes.size() >= static_cast<unsigned __int128>(input.stride) * (input.height - 1) +
                                                  4 * std::uint64_t{input.width};
  if (input.width != in_width_ || input.height != in_height_ || input.format != PixelFormat::Bgra || !rows_fit) {
    return media_fail(MediaError::invalid(texts::INPUT_MISMATCH));
  }
  return {};
}

MediaResult<void> FrameConverter::convert(const FrameView& input, std::uint32_t out_width, std::uint32_t out_height,
                                          PixelFormat out_format, std::span<std::uint8_t> out,
                                          ConversionPool* pool) const {
  if (auto ok = check_input(input); !ok) return ok;
  if (out_width != out_width_ || out_height != out_height_ || out_format != PixelFormat::Nv12 ||
      out.size() != nv12_size(out_width_, out_height_)) {
    return media_fail(MediaError::invalid(texts::OUTPUT_MISMATCH));
  }
  // A short buffer or a stride below the row length is an input that does not match its own size.
  if (!bgra_to_nv12_into(input.bytes, input.width, input.height, input.stride, out_width_, out_height_, out, pool)) {
    return media_fail(MediaError::invalid(texts::INPUT_MISMATCH));
  }
  return {};
}

MediaResult<void> prepare_nv12_converter(std::optional<FrameConverter>& converter, const FrameView& frame,
                                         std::uint32_t width, std::uint32_t height) {
  if (!converter || converter->in_width() != frame.width || converter->in_height() != frame.height) {
    auto made = FrameConverter::create(frame.width, frame.height, PixelFormat::Bgra, width, height, PixelFormat::Nv12);
    if (!made) return media_fail(made.error());
    converter = *made;
  }
  return converter->check_input(frame);
}

MediaResult<void> convert_to_nv12(std::optional<FrameConverter>& converter, const FrameView& frame, std::uint32_t width,
                                  std::uint32_t height, std::span<std::uint8_t> out, ConversionPool* pool) {
  if (auto ok = prepare_nv12_converter(converter, frame, width, height); !ok) return ok;
  return converter->convert(frame, width, height, PixelFormat::Nv12, out, pool);
}

}  // namespace media
