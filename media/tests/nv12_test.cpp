#include "media/nv12.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "convert/kernels.hpp"
#include "media/texts.hpp"
#include "nv12_reference.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace media {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes img(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < img.size(); i += 4) {
    img[i] = b;
    img[i + 1] = g;
    img[i + 2] = r;
    img[i + 3] = 0xFF;
  }
  return img;
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

struct Colour {
  const char* name;
  std::uint8_t r, g, b;
  std::uint8_t y, cb, cr;
};

TEST(Nv12, ColourTable) {
  const Colour table[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},  {"red", 255, 0, 0, 63, 102, 240},
      {"blue", 0, 0, 255, 32, 240, 118},       {"green", 0, 255, 0, 173, 42, 26},
  };
  for (const auto& c : table) {
    const Bytes out = bgra_to_nv12(flat(2, 2, c.r, c.g, c.b), 2, 2, 8, 2, 2);
    EXPECT_EQ(out, (Bytes{c.y, c.y, c.y, c.y, c.cb, c.cr})) << c.name;
  }
}

TEST(Nv12, Taps) {
  EXPECT_EQ(bilinear_taps(4, 2), (std::vector<Tap>{{0, 1, 128}, {2, 3, 128}}));
  EXPECT_EQ(bilinear_taps(2, 4), (std::vector<Tap>{{0, 1, 0}, {0, 1, 64}, {0, 1, 192}, {1, 1, 0}}));
  EXPECT_EQ(bilinear_taps(1, 2), (std::vector<Tap>{{0, 0, 0}, {0, 0, 0}}));
  EXPECT_TRUE(bilinear_taps(0, 2).empty());
  EXPECT_TRUE(bilinear_taps(2, 0).empty());
}

TEST(Nv12, OddTargetCountsEdgePixelsTwice) {
  // Black except a red last column and a blue last row (the corner is red).
  Bytes img = flat(3, 3, 0, 0, 0);
  for (int y = 0; y < 3; ++y) img[(y * 3 + 2) * 4 + 2] = 255;
  for (int x = 0; x < 2; ++x) img[(2 * 3 + x) * 4 + 0] = 255;
  const Bytes out = bgra_to_nv12(img, 3, 3, 12, 3, 3);
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), (Bytes{16, 16, 63, 16, 16, 63, 32, 32, 63}));
  // Blocks: top-left all black; top-right only the red column (used twice); bottom-left the blue row
  // (used twice); bottom-right the red corner four times.
  EXPECT_EQ(Bytes(out.begin() + 9, out.end()), (Bytes{128, 128, 102, 240, 240, 118, 102, 240}));
}

TEST(Nv12, ZeroSizesGiveNothing) {
  const Bytes img = flat(4, 4, 1, 2, 3);
  const std::uint32_t sizes[][4] = {{0, 4, 4, 4}, {4, 0, 4, 4}, {4, 4, 0, 4}, {4, 4, 4, 0}};
  for (const auto& s : sizes) {
    EXPECT_TRUE(bgra_to_nv12(img, s[0], s[1], 16, s[2], s[3]).empty()) << s[0] << s[1] << s[2] << s[3];
  }
  EXPECT_EQ(nv12_size(0, 5), 0u);
  EXPECT_EQ(nv12_size(3, 3), 17u);
  EXPECT_EQ(nv12_size(1920, 1080), 1920u * 1080 * 3 / 2);
}

TEST(Nv12, ShortOrMisshapenSourcesAreRefused) {
  const Bytes img = flat(4, 3, 9, 9, 9);  // exactly 48 bytes
  EXPECT_EQ(bgra_to_nv12(img, 4, 3, 16, 4, 4).size(), nv12_size(4, 4));
  // The last row needs only 4×width bytes, not a whole stride.
  EXPECT_EQ(bgra_to_nv12(std::span(img).first(16 * 2 + 16), 4, 3, 16, 2, 2).size(), 6u);
  EXPECT_TRUE(bgra_to_nv12(std::span(img).first(47), 4, 3, 16, 4, 4).empty());
  EXPECT_TRUE(bgra_to_nv12(img, 4, 3, 15, 4, 4).empty());  // stride below the row
  // A stride whose product with the height wraps 32 bits must not pass the length check.
  EXPECT_TRUE(bgra_to_nv12(img, 4, 3, 0x80000000u, 4, 4).empty());
  EXPECT_TRUE(bgra_to_nv12(img, 0x40000000u, 1, 0xFFFFFFFFu, 2, 2).empty());
  std::vector<std::uint8_t> wrong(5);
  EXPECT_FALSE(bgra_to_nv12_into(img, 4, 3, 16, 2, 2, wrong));
}

// Rows with poisoned tails: a read past 4×width fails under AddressSanitizer, and the tails hold values that
// would change the result elsewhere.
TEST(Nv12, StridePaddingIsNeverRead) {
  for (const auto& [w, h, tw, th] :
       std::vector<std::array<std::uint32_t, 4>>{{37, 5, 37, 5}, {64, 4, 64, 4}, {37, 5, 20, 3}, {9, 7, 40, 13}}) {
    const std::uint32_t stride = 4 * w + 12;
    const Bytes packed = random_bytes(std::size_t{w} * h * 4, w * 31 + tw);
    // One allocation per row so that each tail can be poisoned on its own; rows are copied to one
    // buffer in which every tail is poisoned.
    Bytes padded(std::size_t{stride} * h, 0xEE);
    for (std::uint32_t y = 0; y < h; ++y) {
      std::copy_n(packed.begin() + std::size_t{y} * 4 * w, 4 * w, padded.begin() + std::size_t{y} * stride);
    }
    for (std::uint32_t y = 0; y < h; ++y) POISON(padded.data() + std::size_t{y} * stride + 4 * w, 12);
    const auto expected = bgra_to_nv12(packed, w, h, 4 * w, tw, th);
    for (auto simd : {detail::Simd::Scalar, detail::Simd::Sse41, detail::Simd::Avx2}) {
      if (simd > detail::best_simd()) continue;
      Bytes out(nv12_size(tw, th));
      // The last row's tail lies past the slice.
      const std::span<const std::uint8_t> src(padded.data(), std::size_t{stride} * (h - 1) + 4 * w);
      ASSERT_TRUE(detail::convert_with(simd, src, w, h, stride, tw, th, out));
      EXPECT_EQ(out, expected) << w << "x" << h << " -> " << tw << "x" << th;
    }
    for (std::uint32_t y = 0; y < h; ++y) UNPOISON(padded.data() + std::size_t{y} * stride + 4 * w, 12);
  }
}

TEST(Nv12, EveryLevelMatchesTheReference) {
  const std::vector<std::array<std::uint32_t, 4>> sizes = {
      {1, 1, 1, 1},         {1, 1, 2, 2},      {2, 2, 2, 2},      {3, 3, 3, 3},         {7, 5, 7, 5},
      {4, 4, 2, 2},         {3, 2, 5, 7},      {33, 17, 33, 17},  {63, 9, 63, 9},       {64, 3, 64, 3},
      {97, 41, 97, 41},     {131, 77, 64, 33}, {131, 77, 65, 39}, {5, 3, 97, 41},       {200, 120, 199, 61},
      {250, 9, 251, 10},    {17, 250, 91, 7},  {1, 64, 70, 2},    {640, 360, 640, 360}, {640, 360, 320, 180},
      {320, 180, 640, 360}, {1000, 3, 333, 3}};
  std::uint32_t seed = 1;
  for (const auto& [w, h, tw, th] : sizes) {
    for (std::uint32_t extra : {0u, 4u, 7u}) {
      const std::uint32_t stride = 4 * w + extra;
      const Bytes src = random_bytes(std::size_t{stride} * h, seed++);
      const Bytes expected = reference::bgra_to_nv12(src, w, h, stride, tw, th);
      for (auto simd : {detail::Simd::Scalar, detail::Simd::Sse41, detail::Simd::Avx2}) {
        if (simd > detail::best_simd()) continue;
        Bytes out(nv12_size(tw, th), 0xA5);
        ASSERT_TRUE(detail::convert_with(simd, src, w, h, stride, tw, th, out));
        ASSERT_EQ(out, expected) << "level " << static_cast<int>(simd) << ": " << w << "x" << h << " stride " << stride
                                 << " -> " << tw << "x" << th;
      }
    }
  }
}

// The dot-product level splits every coefficient in two and rounds in two steps; extreme pixels (all 0, all
// 255, one channel alone) are where such a split would be off by one, so they are mixed into random rows.
TEST(Nv12, DotProductLevelMatchesTheReference) {
  if (detail::best_simd() < detail::Simd::AvxVnni) GTEST_SKIP() << "no AVX-VNNI on this processor";
  const std::vector<std::array<std::uint32_t, 4>> sizes = {{32, 2, 32, 2},   {33, 3, 33, 3},     {64, 5, 64, 5},
                                                           {95, 4, 95, 4},   {1920, 4, 1920, 4}, {130, 66, 65, 33},
                                                           {100, 7, 201, 15}};
  const std::uint8_t extremes[][4] = {{0, 0, 0, 0},   {255, 255, 255, 255}, {255, 0, 0, 0},     {0, 255, 0, 255},
                                      {0, 0, 255, 0}, {255, 255, 0, 7},     {0, 255, 255, 128}, {255, 0, 255, 0}};
  std::uint32_t seed = 500;
  for (const auto& [w, h, tw, th] : sizes) {
    const std::uint32_t stride = 4 * w + 8;
    Bytes src = random_bytes(std::size_t{stride} * h, seed++);
    for (std::size_t i = 0; i + 4 <= src.size(); i += 4 * 3) std::copy_n(extremes[(i / 12) % 8], 4, &src[i]);
    const Bytes expected = reference::bgra_to_nv12(src, w, h, stride, tw, th);
    Bytes out(nv12_size(tw, th), 0xA5);
    ASSERT_TRUE(detail::convert_with(detail::Simd::AvxVnni, src, w, h, stride, tw, th, out));
    EXPECT_EQ(out, expected) << w << "x" << h << " -> " << tw << "x" << th;
  }
}

using Sizes = std::vector<std::array<std::uint32_t, 4>>;

// Random pixels with runs of extreme ones (all 0, all 255, one channel alone), so that whole blocks and whole
// groups of 16 pixels are extreme too; one level against the reference on each size, rows `pad` bytes apart
// beyond their pixels.
void expect_level_matches_on_extreme_runs(detail::Simd simd, const Sizes& sizes, std::uint32_t pad,
                                          std::uint32_t seed) {
  const std::uint8_t extremes[][4] = {{0, 0, 0, 0},     {255, 255, 255, 255}, {255, 0, 0, 9},   {0, 255, 0, 255},
                                      {0, 0, 255, 200}, {255, 255, 0, 0},     {0, 255, 255, 1}, {255, 0, 255, 77}};
  for (const auto& [w, h, tw, th] : sizes) {
    const std::uint32_t stride = 4 * w + pad;
    Bytes src = random_bytes(std::size_t{stride} * h, seed++);
    for (std::size_t i = 0; i + 4 <= src.size(); i += 4) {
      if ((i / 4) % 37 < 18) std::copy_n(extremes[(i / 4 / 3) % 8], 4, &src[i]);
    }
    const Bytes expected = reference::bgra_to_nv12(src, w, h, stride, tw, th);
    Bytes out(nv12_size(tw, th), 0xA5);
    ASSERT_TRUE(detail::convert_with(simd, src, w, h, stride, tw, th, out));
    EXPECT_EQ(out, expected) << w << "x" << h << " -> " << tw << "x" << th;
  }
}

// The 512-bit level converts 64 pixels of a row pair per step and hands the rest to the 256-bit loops: widths
// around the step, odd heights (a last row alone), scaled rows, and extreme pixels where a split coefficient
// or the gathered result bytes would show.
TEST(Nv12, WideLevelMatchesTheReference) {
  if (detail::best_simd() < detail::Simd::Avx512) GTEST_SKIP() << "no AVX-512 VNNI and VBMI on this processor";
  const Sizes sizes = {{64, 2, 64, 2},    {63, 3, 63, 3},     {65, 3, 65, 3},     {128, 5, 128, 5},
                       {191, 4, 191, 4},  {1920, 3, 1920, 3}, {1921, 2, 1921, 2}, {260, 66, 130, 33},
                       {100, 7, 201, 15}, {3840, 4, 1920, 2}};
  expect_level_matches_on_extreme_runs(detail::Simd::Avx512, sizes, 4, 700);
}

// The 256-bit level splits the luma coefficients over a byte and a word dot product (a saturating sum would be
// off at extreme pixels), converts 32 pixels of a row pair per step from registers holding pixels 16 apart, and
// takes a lone last row without its second set of loads: widths around the step, odd heights, scaled rows.
TEST(Nv12, Avx2LevelMatchesTheReferenceOnExtremePixels) {
  if (detail::best_simd() < detail::Simd::Avx2) GTEST_SKIP() << "no AVX2 on this processor";
  const Sizes sizes = {{32, 2, 32, 2},    {31, 3, 31, 3},    {33, 1, 33, 1},     {64, 5, 64, 5},
                       {95, 4, 95, 4},    {97, 3, 97, 3},    {1920, 3, 1920, 3}, {1921, 2, 1921, 2},
                       {130, 66, 65, 33}, {100, 7, 201, 15}, {3840, 6, 1920, 3}, {70, 9, 96, 5}};
  expect_level_matches_on_extreme_runs(detail::Simd::Avx2, sizes, 8, 800);
}

// The fast levels round luma by other steps than the formula's add and shift, and a rounding off by one shows
// only at some colours: every one of the 2^24 colours, one per pixel, against the reference.
TEST(Nv12, EveryColourMatchesTheReference) {
  constexpr std::uint32_t SIDE = 4096;
  Bytes src(std::size_t{SIDE} * SIDE * 4);
  for (std::uint32_t colour = 0; colour < SIDE * SIDE; ++colour) {
    src[4 * std::size_t{colour}] = static_cast<std::uint8_t>(colour);
    src[4 * std::size_t{colour} + 1] = static_cast<std::uint8_t>(colour >> 8);
    src[4 * std::size_t{colour} + 2] = static_cast<std::uint8_t>(colour >> 16);
    src[4 * std::size_t{colour} + 3] = static_cast<std::uint8_t>(colour * 7);
  }
  const Bytes expected = reference::bgra_to_nv12(src, SIDE, SIDE, 4 * SIDE, SIDE, SIDE);
  for (auto simd : {detail::Simd::Sse41, detail::Simd::Avx2, detail::Simd::AvxVnni, detail::Simd::Avx512}) {
    if (simd > detail::best_simd()) continue;
    Bytes out(nv12_size(SIDE, SIDE), 0xA5);
    ASSERT_TRUE(detail::convert_with(simd, src, SIDE, SIDE, 4 * SIDE, SIDE, SIDE, out));
    EXPECT_TRUE(out == expected) << "level " << static_cast<int>(simd);
  }
}

// Bands of rows on several threads give the bytes of one thread: band edges fall inside chroma rows' pairs,
// on odd last rows and on upscaled rows that two bands both read; one pool serves many conversions.
TEST(Nv12, BandsOnAPoolMatchTheReference) {
  ConversionPool pool(3);
  EXPECT_EQ(pool.threads(), 3u);
  const std::vector<std::array<std::uint32_t, 4>> sizes = {
      {64, 200, 64, 200}, {70, 199, 70, 199},   {33, 97, 33, 97}, {160, 300, 80, 150},
      {50, 61, 100, 193}, {640, 360, 320, 181}, {40, 4, 40, 4},   {3, 3, 3, 3}};
  std::uint32_t seed = 900;
  for (int round = 0; round < 3; ++round) {
    for (const auto& [w, h, tw, th] : sizes) {
      const std::uint32_t stride = 4 * w + 4;
      const Bytes src = random_bytes(std::size_t{stride} * h, seed++);
      const Bytes expected = reference::bgra_to_nv12(src, w, h, stride, tw, th);
      for (auto simd : {detail::Simd::Scalar, detail::best_simd()}) {
        Bytes out(nv12_size(tw, th), 0xA5);
        ASSERT_TRUE(detail::convert_with(simd, src, w, h, stride, tw, th, out, &pool));
        ASSERT_EQ(out, expected) << w << "x" << h << " -> " << tw << "x" << th;
      }
      Bytes out(nv12_size(tw, th));
      ASSERT_TRUE(bgra_to_nv12_into(src, w, h, stride, tw, th, out, &pool));
      ASSERT_EQ(out, expected);
    }
  }
}

// Every part runs exactly once per round, whatever the number of parts against the threads; with more threads
// than processors the workers cannot each keep to a processor of their own.
TEST(ConversionPool, RunsEachPartOnce) {
  for (std::uint32_t threads : {1u, 2u, 5u, std::thread::hardware_concurrency() + 1}) {
    ConversionPool pool(threads);
    for (std::uint32_t parts : {0u, 1u, 2u, 7u, 64u}) {
      std::vector<std::atomic<int>> hits(parts);
      pool.run(
          parts,
          [](void* context, std::uint32_t i) {
            (*static_cast<std::vector<std::atomic<int>>*>(context))[i].fetch_add(1);
          },
          &hits);
      for (std::uint32_t i = 0; i < parts; ++i) EXPECT_EQ(hits[i].load(), 1) << threads << " threads, part " << i;
    }
  }
  EXPECT_EQ(ConversionPool(0).threads(), 1u);
}

// Uneven pointers: the frame may start anywhere in a mapped buffer.
TEST(Nv12, UnalignedSourceAndOutput) {
  const Bytes big = random_bytes(4 * 70 * 9 + 3, 99);
  const std::span<const std::uint8_t> src(big.data() + 3, 4 * 70 * 9);
  const Bytes expected = reference::bgra_to_nv12(src, 70, 9, 280, 70, 9);
  Bytes out_buf(nv12_size(70, 9) + 1);
  ASSERT_TRUE(bgra_to_nv12_into(src, 70, 9, 280, 70, 9, std::span(out_buf).subspan(1)));
  EXPECT_EQ(Bytes(out_buf.begin() + 1, out_buf.end()), expected);
}

constexpr const char* NUMPY_REFERENCE = R"(
import sys, numpy as np
def taps(s, t):
    p = np.clip(s * (np.arange(t) + 0.5) / t - 0.5, 0, s - 1); f = np.floor(p).astype(np.int64)
    fr = (p - f) * 256; w = np.where(fr >= 0, np.floor(fr + 0.5), np.ceil(fr - 0.5)).astype(np.int64)
    return f, np.minimum(f + 1, s - 1), w
def convert(bgra, tw, th):
    sh, sw = bgra.shape[:2]
    rgb = bgra[..., [2, 1, 0]].astype(np.int64)
    if (sw, sh) != (tw, th):
        x0, x1, wx = taps(sw, tw); y0, y1, wy = taps(sh, th); wx = wx[None, :, None]; wy = wy[:, None, None]
        rgb = (rgb[y0][:, x0]*(256-wx)*(256-wy) + rgb[y0][:, x1]*wx*(256-wy)
               + rgb[y1][:, x0]*(256-wx)*wy + rgb[y1][:, x1]*wx*wy + 0x8000) >> 16
    R, G, B = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    Y = ((11966*R + 40254*G + 4064*B + 0x8000) >> 16) + 16
    cw, ch = (tw + 1)//2, (th + 1)//2
    rows = np.minimum(np.repeat(np.arange(ch)*2, 2) + np.tile([0, 1], ch), th - 1)
    cols = np.minimum(np.repeat(np.arange(cw)*2, 2) + np.tile([0, 1], cw), tw - 1)
    q = rgb[rows][:, cols].reshape(ch, 2, cw, 2, 3).sum(axis=(1, 3)); SR, SG, SB = q[..., 0], q[..., 1], q[..., 2]
    Cb = 128 + ((28785*SB - 6596*SR - 22189*SG + 0x20000) >> 18)
    Cr = 128 + ((28785*SR - 26145*SG - 2640*SB + 0x20000) >> 18)
    return Y.astype(np.uint8).tobytes() + np.stack([Cb, Cr], -1).reshape(ch, 2*cw).astype(np.uint8).tobytes()
src, dst, sw, sh, tw, th = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
img = np.fromfile(src, dtype=np.uint8).reshape(sh, sw, 4)
open(dst, "wb").write(convert(img, tw, th))
)";

TEST(Nv12, AgreesWithAnIndependentNumpyReading) {
  vtest::TempDir dir;
  const std::vector<std::array<std::uint32_t, 4>> sizes = {{7, 5, 7, 5},      {3, 3, 3, 3},     {4, 4, 2, 2},
                                                           {3, 2, 5, 7},      {1, 1, 2, 2},     {173, 91, 173, 91},
                                                           {173, 91, 61, 37}, {45, 29, 127, 83}};
  std::uint32_t seed = 7;
  for (const auto& [w, h, tw, th] : sizes) {
    const Bytes src = random_bytes(std::size_t{w} * h * 4, seed++);
    vtest::write_file(dir / "in.bgra", std::string(src.begin(), src.end()));
    const auto run =
        vtest::run_python(NUMPY_REFERENCE, {(dir / "in.bgra").string(), (dir / "out.nv12").string(), std::to_string(w),
                                            std::to_string(h), std::to_string(tw), std::to_string(th)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string expected = vtest::read_file(dir / "out.nv12");
    const Bytes out = bgra_to_nv12(src, w, h, 4 * w, tw, th);
    EXPECT_EQ(std::string(out.begin(), out.end()), expected) << w << "x" << h << " -> " << tw << "x" << th;
  }
}

TEST(FrameConverter, Checks) {
  using PF = PixelFormat;
  EXPECT_EQ(FrameConverter::create(0, 2, PF::Bgra, 2, 2, PF::Nv12).error(),
            MediaError::invalid(texts::PROCESSOR_SIZE_ZERO));
  EXPECT_EQ(FrameConverter::create(2, 2, PF::Bgra, 0, 2, PF::Nv12).error(),
            MediaError::invalid(texts::PROCESSOR_SIZE_ZERO));
  EXPECT_EQ(FrameConverter::create(2, 2, PF::Nv12, 2, 2, PF::Nv12).error(),
            MediaError::invalid(texts::PROCESSOR_FORMAT));
  EXPECT_EQ(FrameConverter::create(2, 2, PF::Bgra, 2, 2, PF::Bgra).error(),
            MediaError::invalid(texts::PROCESSOR_FORMAT));

  auto conv = FrameConverter::create(4, 2, PF::Bgra, 2, 2, PF::Nv12);
  ASSERT_TRUE(conv);
  const Bytes img = flat(4, 2, 255, 255, 255);
  Bytes out(6);
  ASSERT_TRUE(conv->convert({4, 2, 16, PF::Bgra, img}, 2, 2, PF::Nv12, out));
  EXPECT_EQ(out, (Bytes{235, 235, 235, 235, 128, 128}));
  const auto input_error = MediaError::invalid(texts::INPUT_MISMATCH);
  EXPECT_EQ(conv->convert({4, 4, 16, PF::Bgra, img}, 2, 2, PF::Nv12, out).error(), input_error);
  EXPECT_EQ(conv->convert({4, 2, 16, PF::Nv12, img}, 2, 2, PF::Nv12, out).error(), input_error);
  EXPECT_EQ(conv->convert({4, 2, 16, PF::Bgra, std::span(img).first(31)}, 2, 2, PF::Nv12, out).error(), input_error);
  EXPECT_EQ(conv->convert({4, 2, 16, PF::Bgra, img}, 2, 4, PF::Nv12, out).error(),
            MediaError::invalid(texts::OUTPUT_MISMATCH));
  EXPECT_EQ(MediaError::invalid(texts::INPUT_MISMATCH).display(),
            "잘못된 입력: 입력 텍스처가 처리기의 크기·형식과 다름");
}

}  // namespace
}  // namespace media
