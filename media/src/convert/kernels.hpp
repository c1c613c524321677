#pragma once

// The conversion's inner loops, one set per instruction-set level, all giving the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/nv12.hpp"

namespace media::detail {

enum class Simd { Scalar, Sse41, Avx2, AvxVnni, Avx512 };

// The widest level this processor runs.
Simd best_simd();

// Two rows of 4-byte pixels (blue, green, red, unused) to two luma rows and one interleaved chroma row;
// r1 equals r0 and y1 is null for an odd last row. Pixels from x_begin (even) to w are converted.
void row_pair_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t x_begin, std::uint32_t w,
                     std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv);
void row_pair_sse41(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1,
                    std::uint8_t* uv);
void row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1,
                   std::uint8_t* uv);
void row_pair_vnni(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1,
                   std::uint8_t* uv);
void row_pair_avx512(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t w, std::uint8_t* y0,
                     std::uint8_t* y1, std::uint8_t* uv);

// The horizontal taps of a scaled conversion in the form the loops read: byte offsets of both source
// pixels and both weights, each weight repeated for the four bytes of a pixel.
struct XTaps {
  std::vector<std::int32_t> off0;
  std::vector<std::int32_t> off1;
  std::vector<std::uint16_t> w0;  // 4 per target pixel: 256 − weight
  std::vector<std::uint16_t> w1;  // 4 per target pixel: weight
  // Target pixels 0 … paired − 1 (a multiple of 4) read two neighbouring source pixels, so one 8-byte load
  // fetches both. Their weights as 8 words (256 − w, w repeated), in groups of four pixels ordered 0 2 1 3.
  std::uint32_t paired = 0;
  std::vector<std::uint16_t> pair_weights;
};
// Where pixel x's 8 weights start in pair_weights.
inline std::size_t pair_weight_index(std::uint32_t x) {
  constexpr std::uint32_t ORDER[4] = {0, 2, 1, 3};
  return 8 * (std::size_t{x & ~3u} + ORDER[x & 3]);
}
XTaps make_x_taps(std::uint32_t source, std::uint32_t target);

// One source row to the unrounded horizontal sums s0·(256−wx) + s1·wx, four per target pixel (≤ 65280).
void hscale_scalar(const std::uint8_t* src, const XTaps& taps, std::uint32_t tw, std::uint16_t* out);
// The same for target pixels x_begin … tw − 1 only: the tails of the wider loops.
void hscale_range(const std::uint8_t* src, const XTaps& taps, std::uint32_t x_begin, std::uint32_t tw,
                  std::uint16_t* out);
void hscale_sse41(const std::uint8_t* src, const XTaps& taps, std::uint32_t tw, std::uint16_t* out);
void hscale_avx2(const std::uint8_t* src, const XTaps& taps, std::uint32_t tw, std::uint16_t* out);

// Two source rows to one row of pixels of half the width, for a source of exactly twice the target's
// size: the rounded mean of each 2×2 block. The scalar form covers target pixels x_begin … tw − 1. The AVX2
// form asks for the two rows after r1, at the same stride, as the next call's: the caller goes down by pairs.
void halve_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t x_begin, std::uint32_t tw,
                  std::uint8_t* out);
void halve_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t tw, std::uint8_t* out);

// Two rows of horizontal sums to one row of pixels with the single rounding ((256−wy)·h0 + wy·h1 + 0x8000) >> 16.
void vblend_scalar(const std::uint16_t* h0, const std::uint16_t* h1, std::uint32_t wy, std::size_t n,
                   std::uint8_t* out);
void vblend_sse41(const std::uint16_t* h0, const std::uint16_t* h1, std::uint32_t wy, std::size_t n, std::uint8_t* out);
void vblend_avx2(const std::uint16_t* h0, const std::uint16_t* h1, std::uint32_t wy, std::size_t n, std::uint8_t* out);

// The whole conversion at one level; false where the public function gives an empty result.
bool convert_with(Simd simd, std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                  std::uint32_t stride, std::uint32_t target_width, std::uint32_t target_height,
                  std::span<std::uint8_t> out, ConversionPool* pool = nullptr);

}  // namespace media::detail
