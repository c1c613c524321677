// SSE4.1 and AVX2 forms of the conversion loops. Each function carries its own target attribute, so no
// inline helper compiled for a wider level can leak into code that runs on a narrower processor.

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstring>

#include "convert/kernels.hpp"

namespace media::detail {
namespace {

// Coefficient pairs for _mm_madd_epi16, low word first.
constexpr int pair(int lo, int hi) {
  return static_cast<int>((static_cast<unsigned>(hi) << 16) | (static_cast<unsigned>(lo) & 0xFFFF));
}
constexpr int LUMA_BR = pair(4064, 11966);
constexpr int LUMA_GG = pair(20127, 20127);  // 2 × 20127 = 40254, which does not fit a signed word
constexpr int LUMA_BIAS = 0x8000 + (16 << 16);
constexpr long long quad(int a, int b, int c, int d) {
  return static_cast<long long>((static_cast<unsigned long long>(static_cast<std::uint16_t>(d)) << 48) |
                                (static_cast<unsigned long long>(static_cast<std::uint16_t>(c)) << 32) |
                                (static_cast<unsigned long long>(static_cast<std::uint16_t>(b)) << 16) |
                                static_cast<std::uint16_t>(a));
}
// Over the sums (ΣB, ΣG, ΣR, 0) of one 2×2 block.
constexpr long long CB = quad(28785, -22189, -6596, 0);
constexpr long long CR = quad(-2640, -26145, 28785, 0);
constexpr int CHROMA_BIAS = 0x20000 + (128 << 18);  // adding a multiple of 2^18 commutes with the shift

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// ---- SSE4.1: 16 pixels per step.

__attribute__((target("sse4.1"))) static inline __m128i luma4_sse(__m128i p) {
  const __m128i br = _mm_setr_epi8(0, -1, 2, -1, 4, -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1);
  const __m128i gg = _mm_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1);
  const __m128i s = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi8(p, br), _mm_set1_epi32(LUMA_BR)),
                                  _mm_madd_epi16(_mm_shuffle_epi8(p, gg), _mm_set1_epi32(LUMA_GG)));
  return _mm_srli_epi32(_mm_add_epi32(s, _mm_set1_epi32(LUMA_BIAS)), 16);
}

// Four pixels of two rows (two blocks) to Cb0 Cr0 Cb1 Cr1 as 32-bit values.
__attribute__((target("sse4.1"))) static inline __m128i chroma4_sse(__m128i a, __m128i b) {
  const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, -1, -1, 8, 12, 9, 13, 10, 14, -1, -1);
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i s = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(a, pairs), ones),
                                  _mm_maddubs_epi16(_mm_shuffle_epi8(b, pairs), ones));
  const __m128i h = _mm_hadd_epi32(_mm_madd_epi16(s, _mm_set1_epi64x(CB)), _mm_madd_epi16(s, _mm_set1_epi64x(CR)));
  const __m128i v = _mm_srai_epi32(_mm_add_epi32(h, _mm_set1_epi32(CHROMA_BIAS)), 18);
  return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
}

__attribute__((target("sse4.1"))) void row_pair_sse41(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t w,
                                                      std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  std::uint32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    __m128i a[4];
    __m128i b[4];
    for (int i = 0; i < 4; ++i) {
      a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 4 * (x + 4 * i)));
      b[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 4 * (x + 4 * i)));
    }
    const __m128i ya = _mm_packus_epi16(_mm_packus_epi32(luma4_sse(a[0]), luma4_sse(a[1])),
                                        _mm_packus_epi32(luma4_sse(a[2]), luma4_sse(a[3])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), ya);
    if (y1 != nullptr) {
      const __m128i yb = _mm_packus_epi16(_mm_packus_epi32(luma4_sse(b[0]), luma4_sse(b[1])),
                                          _mm_packus_epi32(luma4_sse(b[2]), luma4_sse(b[3])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), yb);
    }
    const __m128i c = _mm_packus_epi16(_mm_packs_epi32(chroma4_sse(a[0], b[0]), chroma4_sse(a[1], b[1])),
                                       _mm_packs_epi32(chroma4_sse(a[2], b[2]), chroma4_sse(a[3], b[3])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), c);
  }
  row_pair_scalar(r0, r1, x, w, y0, y1, uv);
}

// Two neighbouring source pixels per load, bytes regrouped to (p, q) per channel, then one multiply-add
// with (256 − w, w) gives p·(256 − w) + q·w for all four channels; the sums fit unsigned 16 bits.
__attribute__((target("sse4.1"))) void hscale_sse41(const std::uint8_t* src, const XTaps& taps, std::uint32_t tw,
                                                    std::uint16_t* out) {
  const __m128i regroup = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i zero = _mm_setzero_si128();
  std::uint32_t x = 0;
  for (; x < taps.paired; x += 2) {
    const __m128i v = _mm_shuffle_epi8(_mm_set_epi64x(static_cast<long long>(load64(src + taps.off0[x + 1])),
                                                      static_cast<long long>(load64(src + taps.off0[x]))),
                                       regroup);
    const __m128i a = _mm_madd_epi16(
        _mm_unpacklo_epi8(v, zero),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps.pair_weights.data() + pair_weight_index(x))));
    const __m128i b = _mm_madd_epi16(
        _mm_unpackhi_epi8(v, zero),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps.pair_weights.data() + pair_weight_index(x + 1))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}), _mm_packus_epi32(a, b));
  }
  hscale_range(src, taps, x, tw, out);
}

// Words h − 32768 fit the signed multiply: a·(h0−32768) + b·(h1−32768) + 32768·256 = a·h0 + b·h1.
__attribute__((target("sse4.1"))) static inline __m128i vblend8_sse(__m128i h0, __m128i h1, __m128i ab) {
  const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i bias = _mm_set1_epi32((1 << 23) + 0x8000);
  const __m128i x0 = _mm_xor_si128(h0, flip);
  const __m128i x1 = _mm_xor_si128(h1, flip);
  const __m128i lo = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x0, x1), ab), bias), 16);
  const __m128i hi = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x0, x1), ab), bias), 16);
  return _mm_packus_epi32(lo, hi);
}

__attribute__((target("sse4.1"))) void vblend_sse41(const std::uint16_t* h0, const std::uint16_t* h1, std::uint32_t wy,
                                                    std::size_t n, std::uint8_t* out) {
  const __m128i ab = _mm_set1_epi32(pair(static_cast<int>(256 - wy), static_cast<int>(wy)));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i lo = vblend8_sse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h0 + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(h1 + i)), ab);
    const __m128i hi = vblend8_sse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h0 + i + 8)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(h1 + i + 8)), ab);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
  vblend_scalar(h0 + i, h1 + i, wy, n - i, out + i);
}

// ---- AVX2: 32 pixels of two rows per step, each source byte loaded once.
//
// The shuffle and shift units are the scarce ones (two of the four vector pipes, shared with every pack), and
// the multiply units are the other two, so the loops spend as few of either as the exact formulas allow. Each
// pixel's bytes are regrouped once, to B G R G, and both luma and chroma take byte dot products of that:
// - Luma is one byte and one word dot product, with the coefficients split so that both steps are exact,
//   v = 11966R + 40254G + 4064B = 508·(8B + 80G) + 386·(31R − G). The word step takes twice those, which leaves
//   ⌊v / 2^15⌋ in the upper 16 bits, and an average with 32 rounds it: (⌊v / 2^15⌋ + 33) >> 1 is Y with its
//   offset, so no add is needed for the rounding.
// - Chroma takes B − G and G − R per pixel, sums them over each 2×2 block, and needs one word dot product per
//   value: Cb's 28785ΣB − 22189ΣG − 6596ΣR = 28785(ΣB − ΣG) + 6596(ΣG − ΣR), and Cr's
//   28785ΣR − 26145ΣG − 2640ΣB = −2640(ΣB − ΣG) − 28785(ΣG − ΣR).
// Each register holds pixels 4k … 4k+3 in its low half and 4k+16 … 4k+19 in its high half, so every pack stays
// within a half and no result needs a cross-half permute.

__attribute__((target("avx2"))) static inline __m256i unscramble(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

__attribute__((target("avx2"))) static inline __m256i load8(const std::uint8_t* row, std::uint32_t x) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * std::size_t{x}));
}

constexpr int bytes4(int b0, int b1, int b2, int b3) {
  return static_cast<int>((static_cast<unsigned>(b0) & 0xFF) | ((static_cast<unsigned>(b1) & 0xFF) << 8) |
                          ((static_cast<unsigned>(b2) & 0xFF) << 16) | ((static_cast<unsigned>(b3) & 0xFF) << 24));
}
constexpr int LUMA_BYTES = bytes4(8, 80, 31, -1);  // over B G R G: 8B + 80G, 31R − G (never saturating)
constexpr int LUMA_WORDS = pair(508, 386);
constexpr int LUMA_WORDS_TWICE = pair(2 * 508, 2 * 386);
constexpr int CHROMA_BYTES = bytes4(1, -1, -1, 1);  // over B G R G: B − G, G − R
constexpr int CB_WORDS = pair(28785, 6596);         // over (ΣB − ΣG, ΣG − ΣR)
constexpr int CR_WORDS = pair(-2640, -28785);

// Pixels 4k … 4k+3 of `lo` and of `hi` (16 bytes each) as one register, through two loads and a blend: the
// load ports have room, the cross-half insert would take a shuffle pipe.
__attribute__((target("avx2"))) static inline __m256i load_halves(const std::uint8_t* lo, const std::uint8_t* hi) {
  return _mm256_blend_epi32(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi))), 0xF0);
}

// Each of eight pixels' bytes as B G R G.
__attribute__((target("avx2"))) static inline __m256i bgrg8(__m256i p) {
  const __m256i bgrg = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1, 2, 1, 4, 5, 6, 5, 8,
                                        9, 10, 9, 12, 13, 14, 13);
  return _mm256_shuffle_epi8(p, bgrg);
}

// Eight regrouped pixels to eight 32-bit values 2·(11966R + 40254G + 4064B), below 2^25.
__attribute__((target("avx2"))) static inline __m256i luma8_dot(__m256i bgrg) {
  const __m256i t = _mm256_maddubs_epi16(bgrg, _mm256_set1_epi32(LUMA_BYTES));
  return _mm256_madd_epi16(t, _mm256_set1_epi32(LUMA_WORDS_TWICE));
}

// Four registers of luma values (pixel groups 0 … 3 of each half) to 32 bytes in order. The blend puts two
// registers' upper halves in one word each, cheaper than shifting all four and packing twice.
__attribute__((target("avx2"))) static inline __m256i luma_bytes(__m256i s0, __m256i s1, __m256i s2, __m256i s3) {
  const __m256i order = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6, 1, 3, 5, 7,
                                         8, 10, 12, 14, 9, 11, 13, 15);
  const __m256i round = _mm256_set1_epi16(32);
  const __m256i a = _mm256_avg_epu16(_mm256_blend_epi16(_mm256_srli_epi32(s0, 16), s1, 0xAA), round);
  const __m256i b = _mm256_avg_epu16(_mm256_blend_epi16(_mm256_srli_epi32(s2, 16), s3, 0xAA), round);
  return _mm256_shuffle_epi8(_mm256_packus_epi16(a, b), order);
}

// Four 2×2 blocks (eight regrouped pixels of each row) to Cb0 Cr0 … Cb3 Cr3 as 32-bit values.
__attribute__((target("avx2"))) static inline __m256i chroma8_dot(__m256i a, __m256i b) {
  const __m256i bytes = _mm256_set1_epi32(CHROMA_BYTES);
  // Per pixel column, both rows: ΣB − ΣG and ΣG − ΣR (within ±510).
  const __m256i columns = _mm256_add_epi16(_mm256_maddubs_epi16(a, bytes), _mm256_maddubs_epi16(b, bytes));
  // Each block's sums in both of its columns' places, where the even one takes Cb's coefficients and the odd
  // one Cr's.
  const __m256i blocks = _mm256_add_epi16(columns, _mm256_shuffle_epi32(columns, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m256i words =
      _mm256_setr_epi32(CB_WORDS, CR_WORDS, CB_WORDS, CR_WORDS, CB_WORDS, CR_WORDS, CB_WORDS, CR_WORDS);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(blocks, words), _mm256_set1_epi32(CHROMA_BIAS)), 18);
}

// A source frame fresh from capture is in no cache, and the processor's own prefetching starts each new row
// late. Asking for the lines 16 KiB ahead of the loads reaches, at ordinary widths, into the next rows, so they
// arrive before the loop turns to them; whole rows asked for at once only crowd the miss queue. Addresses past
// the source are harmless: a prefetch never faults.
constexpr std::size_t PREFETCH_AHEAD = 16384;

template <bool Pair>
__attribute__((target("avx2"))) static void row_pair_avx2_loop(const std::uint8_t* r0, const std::uint8_t* r1,
                                                               std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1,
                                                               std::uint8_t* uv) {
  std::uint32_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const std::uint8_t* p = r0 + 4 * std::size_t{x};
    const std::uint8_t* q = r1 + 4 * std::size_t{x};
    __builtin_prefetch(p + PREFETCH_AHEAD);
    __builtin_prefetch(p + PREFETCH_AHEAD + 64);
    if constexpr (Pair) {
      __builtin_prefetch(q + PREFETCH_AHEAD);
      __builtin_prefetch(q + PREFETCH_AHEAD + 64);
    }
    const __m256i a0 = load_halves(p, p + 64);
    const __m256i a1 = load_halves(p + 16, p + 80);
    const __m256i a2 = load_halves(p + 32, p + 96);
    const __m256i a3 = load_halves(p + 48, p + 112);
    const __m256i b0 = Pair ? load_halves(q, q + 64) : a0;
    const __m256i b1 = Pair ? load_halves(q + 16, q + 80) : a1;
    const __m256i b2 = Pair ? load_halves(q + 32, q + 96) : a2;
    const __m256i b3 = Pair ? load_halves(q + 48, q + 112) : a3;
    const __m256i ta[4] = {bgrg8(a0), bgrg8(a1), bgrg8(a2), bgrg8(a3)};
    const __m256i tb[4] = {Pair ? bgrg8(b0) : ta[0], Pair ? bgrg8(b1) : ta[1], Pair ? bgrg8(b2) : ta[2],
                           Pair ? bgrg8(b3) : ta[3]};
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x),
                        luma_bytes(luma8_dot(ta[0]), luma8_dot(ta[1]), luma8_dot(ta[2]), luma8_dot(ta[3])));
    if constexpr (Pair) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x),
                          luma_bytes(luma8_dot(tb[0]), luma8_dot(tb[1]), luma8_dot(tb[2]), luma8_dot(tb[3])));
    }
    const __m256i c = _mm256_packus_epi16(_mm256_packs_epi32(chroma8_dot(ta[0], tb[0]), chroma8_dot(ta[1], tb[1])),
                                          _mm256_packs_epi32(chroma8_dot(ta[2], tb[2]), chroma8_dot(ta[3], tb[3])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), c);
  }
  row_pair_sse41(r0 + 4 * std::size_t{x}, r1 + 4 * std::size_t{x}, w - x, y0 + x, Pair ? y1 + x : nullptr, uv + x);
}

__attribute__((target("avx2"))) void row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t w,
                                                   std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  // r1 equals r0 for a lone last row, which needs no second set of loads.
  if (y1 != nullptr) {
    row_pair_avx2_loop<true>(r0, r1, w, y0, y1, uv);
  } else {
    row_pair_avx2_loop<false>(r0, r0, w, y0, nullptr, uv);
  }
}

__attribute__((target("avx2"))) void hscale_avx2(const std::uint8_t* src, const XTaps& taps, std::uint32_t tw,
                                                 std::uint16_t* out) {
  const __m256i regroup = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                           8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i zero = _mm256_setzero_si256();
  std::uint32_t x = 0;
  for (; x < taps.paired; x += 4) {
    // Lanes hold pixels x, x+1 and x+2, x+3; the low halves are x and x+2, the high ones x+1 and x+3,
    // which is the order the weights are stored in.
    const __m256i v = _mm256_shuffle_epi8(_mm256_setr_epi64x(static_cast<long long>(load64(src + taps.off0[x])),
                                                             static_cast<long long>(load64(src + taps.off0[x + 1])),
                                                             static_cast<long long>(load64(src + taps.off0[x + 2])),
                                                             static_cast<long long>(load64(src + taps.off0[x + 3]))),
                                          regroup);
    const auto* w = reinterpret_cast<const __m256i*>(taps.pair_weights.data() + 8 * std::size_t{x});
    const __m256i a = _mm256_madd_epi16(_mm256_unpacklo_epi8(v, zero), _mm256_loadu_si256(w));
    const __m256i b = _mm256_madd_epi16(_mm256_unpackhi_epi8(v, zero), _mm256_loadu_si256(w + 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::size_t{x}), _mm256_packus_epi32(a, b));
  }
  hscale_range(src, taps, x, tw, out);
}

// Halving in both directions: every weight is 128, and the four-term formula becomes (Σ + 2) >> 2 over
// each 2×2 block of source pixels.
// Four target pixels from x on, as 16 words.
__attribute__((target("avx2"))) static inline __m256i halve4_avx(const std::uint8_t* r0, const std::uint8_t* r1,
                                                                 std::uint32_t x) {
  const __m256i regroup = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                           8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i a = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load8(r0, 2 * x), regroup), ones);
  const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load8(r1, 2 * x), regroup), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(a, b), _mm256_set1_epi16(2)), 2);
}

// A source twice the target's size, 4K for 1080p, is larger than the processor's caches and streams from
// memory each time. The rows are halved two by two, so while these two are read the lines at the same place
// in the next two (as far on again as r1 is from r0) are asked for, about a pair's time ahead of their use.
__attribute__((target("avx2"))) void halve_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t tw,
                                                std::uint8_t* out) {
  const std::ptrdiff_t stride = r1 - r0;
  const std::uint8_t* next = r1 + stride;
  std::uint32_t x = 0;
  for (; x + 8 <= tw; x += 8) {
    __builtin_prefetch(next + 8 * std::size_t{x});
    __builtin_prefetch(next + stride + 8 * std::size_t{x});
    const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(halve4_avx(r0, r1, x), halve4_avx(r0, r1, x + 4)),
                                               _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::size_t{x}), v);
  }
  halve_scalar(r0, r1, x, tw, out);
}

__attribute__((target("avx2"))) static inline __m256i vblend16_avx(__m256i h0, __m256i h1, __m256i ab) {
  const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
  const __m256i bias = _mm256_set1_epi32((1 << 23) + 0x8000);
  const __m256i x0 = _mm256_xor_si256(h0, flip);
  const __m256i x1 = _mm256_xor_si256(h1, flip);
  const __m256i lo =
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(x0, x1), ab), bias), 16);
  const __m256i hi =
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(x0, x1), ab), bias), 16);
  return _mm256_packus_epi32(lo, hi);
}

__attribute__((target("avx2"))) void vblend_avx2(const std::uint16_t* h0, const std::uint16_t* h1, std::uint32_t wy,
                                                 std::size_t n, std::uint8_t* out) {
  const __m256i ab = _mm256_set1_epi32(pair(static_cast<int>(256 - wy), static_cast<int>(wy)));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i lo = vblend16_avx(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h0 + i)),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h1 + i)), ab);
    const __m256i hi = vblend16_avx(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h0 + i + 16)),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h1 + i + 16)), ab);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  vblend_sse41(h0 + i, h1 + i, wy, n - i, out + i);
}

// ---- AVX2 with AVX-VNNI: a whole pixel's dot product in one instruction. The luma coefficients c split as
// 256·h + l; l (−32, 62, −66) multiplies the bytes as they are, h (16, 157, 47) the bytes less 128 (the
// instruction takes one signed operand), and the sum is rounded in two exact steps:
// Y − 16 = (H + ((L + 0x8000) >> 8)) >> 8, with the offsets folded into the first accumulator.

constexpr int LUMA_LOW = static_cast<int>(0x00BE3EE0u);   // bytes −32, 62, −66, 0
constexpr int LUMA_HIGH = static_cast<int>(0x002F9D10u);  // bytes 16, 157, 47, 0
// (L + 0x8000) >> 8 plus 128·(16 + 157 + 47) for the signed bytes and 16·256 for the luma offset.
constexpr int LUMA_START = 0x8000 + ((128 * (16 + 157 + 47) + 16 * 256) << 8);
// Both halves of a block's dot product carry half the rounding and offset; the pair is added later.
constexpr int HALF_CHROMA_BIAS = CHROMA_BIAS / 2;
static_assert(CHROMA_BIAS % 2 == 0);

// Eight pixels to eight 32-bit values with the luma byte in bits 8 to 15.
__attribute__((target("avx2,avxvnni"))) static inline __m256i luma8_vnni(__m256i p) {
  const __m256i low = _mm256_dpbusd_avx_epi32(_mm256_set1_epi32(LUMA_START), p, _mm256_set1_epi32(LUMA_LOW));
  return _mm256_dpbusd_avx_epi32(_mm256_srli_epi32(low, 8), _mm256_set1_epi32(LUMA_HIGH),
                                 _mm256_xor_si256(p, _mm256_set1_epi8(static_cast<char>(0x80))));
}

// 32 pixels' luma bytes, in order.
__attribute__((target("avx2,avxvnni"))) static inline __m256i luma32_vnni(const std::uint8_t* row, std::uint32_t x) {
  const __m256i lo = _mm256_packus_epi32(luma8_vnni(load8(row, x)), luma8_vnni(load8(row, x + 8)));
  const __m256i hi = _mm256_packus_epi32(luma8_vnni(load8(row, x + 16)), luma8_vnni(load8(row, x + 24)));
  return unscramble(_mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8)));
}

// Four 2×2 blocks to Cb0 Cb1 Cr0 Cr1 per lane as 32-bit values; the caller puts each Cr beside its Cb.
__attribute__((target("avx2,avxvnni"))) static inline __m256i chroma8_vnni(__m256i a, __m256i b) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, -1, -1, 8, 12, 9, 13, 10, 14, -1, -1, 0, 4, 1, 5, 2, 6, -1,
                                         -1, 8, 12, 9, 13, 10, 14, -1, -1);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pairs), ones),
                                     _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pairs), ones));
  const __m256i half = _mm256_set1_epi32(HALF_CHROMA_BIAS);
  const __m256i h = _mm256_hadd_epi32(_mm256_dpwssd_avx_epi32(half, s, _mm256_set1_epi64x(CB)),
                                      _mm256_dpwssd_avx_epi32(half, s, _mm256_set1_epi64x(CR)));
  return _mm256_srai_epi32(h, 18);
}

__attribute__((target("avx2,avxvnni"))) void row_pair_vnni(const std::uint8_t* r0, const std::uint8_t* r1,
                                                           std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1,
                                                           std::uint8_t* uv) {
  // Each 4 bytes Cb0 Cb1 Cr0 Cr1 to Cb0 Cr0 Cb1 Cr1.
  const __m256i interleave = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0, 2, 1, 3, 4, 6, 5,
                                              7, 8, 10, 9, 11, 12, 14, 13, 15);
  std::uint32_t x = 0;
  for (; x + 32 <= w; x += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32_vnni(r0, x));
    if (y1 != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32_vnni(r1, x));
    const __m256i c = _mm256_packus_epi16(
        _mm256_packs_epi32(chroma8_vnni(load8(r0, x), load8(r1, x)), chroma8_vnni(load8(r0, x + 8), load8(r1, x + 8))),
        _mm256_packs_epi32(chroma8_vnni(load8(r0, x + 16), load8(r1, x + 16)),
                           chroma8_vnni(load8(r0, x + 24), load8(r1, x + 24))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), unscramble(_mm256_shuffle_epi8(c, interleave)));
  }
  row_pair_sse41(r0 + 4 * std::size_t{x}, r1 + 4 * std::size_t{x}, w - x, y0 + x, y1 != nullptr ? y1 + x : nullptr,
                 uv + x);
}

// ---- AVX-512 with VNNI and VBMI: 64 pixels of two rows per step in registers of 16 pixels, every row loaded
// once. Luma takes the AVX2 form's split of the coefficients, with the word dot product and the add of the
// rounding fused into one VNNI instruction, and one two-table byte permute gathers every 64 result bytes, where
// the narrower forms pack and reorder in several steps. Luma costs three instructions per register here against
// four for the whole-pixel VNNI form, which needs the bytes less 128 as well.

constexpr int LUMA_ROUND = 0x8000 + (16 << 16);  // leaves Y in bits 16 to 23
// Per block (ΣB, ΣG) and (ΣR, ΣG) against Cb's and Cr's own coefficients, then (ΣR, ΣG) and (ΣB, ΣG) against the
// third term of each.
constexpr int CHROMA_FIRST_CB = pair(28785, -22189);
constexpr int CHROMA_FIRST_CR = pair(28785, -26145);
constexpr int CHROMA_SECOND_CB = pair(-6596, 0);
constexpr int CHROMA_SECOND_CR = pair(-2640, 0);

// g++ 12 takes the undefined upper parts that the 512-bit shift, broadcast and insert intrinsics start from
// for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Byte `Offset` of each 32-bit value of a and then of b, into the low 32 bytes (indices from 64 read b).
template <int Offset>
struct ByteGather {
  static constexpr auto INDEX = [] {
    std::array<std::uint8_t, 64> index{};
    for (int j = 0; j < 32; ++j) index[j] = static_cast<std::uint8_t>(4 * j + Offset);
    return index;
  }();
};

// Byte `Offset` of each 32-bit value of four registers, in order.
template <int Offset>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) static inline __m512i bytes_of(const __m512i (&v)[4]) {
  const __m512i index = _mm512_loadu_si512(ByteGather<Offset>::INDEX.data());
  const __m512i lo = _mm512_permutex2var_epi8(v[0], index, v[1]);
  const __m512i hi = _mm512_permutex2var_epi8(v[2], index, v[3]);
  return _mm512_inserti64x4(lo, _mm512_castsi512_si256(hi), 1);
}

// Sixteen pixels to sixteen 32-bit values with the luma byte in bits 16 to 23, by the AVX2 form's split of the
// coefficients: one byte dot product, then one word dot product that also adds the rounding.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) static inline __m512i luma16_avx512(__m512i p) {
  const __m512i bgrg = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13));
  const __m512i t = _mm512_maddubs_epi16(_mm512_shuffle_epi8(p, bgrg), _mm512_set1_epi32(LUMA_BYTES));
  return _mm512_dpwssd_epi32(_mm512_set1_epi32(LUMA_ROUND), t, _mm512_set1_epi32(LUMA_WORDS));
}

// Two 32-bit values as one 64-bit lane, low first.
constexpr long long two_values(int lo, int hi) {
  return static_cast<long long>((static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32) |
                                static_cast<unsigned>(lo));
}

// Eight 2×2 blocks to Cb0 Cr0 Cb1 Cr1 … as 32-bit values. The block sums come out as ΣB ΣG ΣR ΣG, so that each
// value is two chained dot products over its own 32 bits and needs no permute.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) static inline __m512i chroma16_avx512(__m512i a, __m512i b) {
  const __m512i pairs = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 1, 5, 8, 12, 9, 13, 10, 14, 9, 13));
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i sums = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(a, pairs), ones),
                                        _mm512_maddubs_epi16(_mm512_shuffle_epi8(b, pairs), ones));
  const __m512i swapped = _mm512_shuffle_epi32(sums, _MM_PERM_CDAB);
  const __m512i first = _mm512_set1_epi64(two_values(CHROMA_FIRST_CB, CHROMA_FIRST_CR));
  const __m512i second = _mm512_set1_epi64(two_values(CHROMA_SECOND_CB, CHROMA_SECOND_CR));
  const __m512i sum =
      _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(_mm512_set1_epi32(CHROMA_BIAS), sums, first), swapped, second);
  return _mm512_srai_epi32(sum, 18);
}

__attribute__((target("avx512f,avx512bw,avx512vnni,avx512vbmi"))) void row_pair_avx512(
    const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1,
    std::uint8_t* uv) {
  std::size_t x = 0;
  for (; x + 64 <= w; x += 64) {
    for (std::size_t line = 0; line < 256; line += 64) {
      __builtin_prefetch(r0 + 4 * x + PREFETCH_AHEAD + line);
      if (y1 != nullptr) __builtin_prefetch(r1 + 4 * x + PREFETCH_AHEAD + line);
    }
    const __m512i a[4] = {_mm512_loadu_si512(r0 + 4 * x), _mm512_loadu_si512(r0 + 4 * x + 64),
                          _mm512_loadu_si512(r0 + 4 * x + 128), _mm512_loadu_si512(r0 + 4 * x + 192)};
    const __m512i b[4] = {_mm512_loadu_si512(r1 + 4 * x), _mm512_loadu_si512(r1 + 4 * x + 64),
                          _mm512_loadu_si512(r1 + 4 * x + 128), _mm512_loadu_si512(r1 + 4 * x + 192)};
    const __m512i ya[4] = {luma16_avx512(a[0]), luma16_avx512(a[1]), luma16_avx512(a[2]), luma16_avx512(a[3])};
    _mm512_storeu_si512(y0 + x, bytes_of<2>(ya));
    if (y1 != nullptr) {
      const __m512i yb[4] = {luma16_avx512(b[0]), luma16_avx512(b[1]), luma16_avx512(b[2]), luma16_avx512(b[3])};
      _mm512_storeu_si512(y1 + x, bytes_of<2>(yb));
    }
    const __m512i c[4] = {chroma16_avx512(a[0], b[0]), chroma16_avx512(a[1], b[1]), chroma16_avx512(a[2], b[2]),
                          chroma16_avx512(a[3], b[3])};
    _mm512_storeu_si512(uv + x, bytes_of<0>(c));
  }
  row_pair_avx2(r0 + 4 * x, r1 + 4 * x, static_cast<std::uint32_t>(w - x), y0 + x, y1 != nullptr ? y1 + x : nullptr,
                uv + x);
}

#pragma GCC diagnostic pop

}  // namespace media::detail
