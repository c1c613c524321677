#include "capture/cursor_shape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto COLOR = static_cast<std::uint32_t>(CursorBitmapKind::Bgra);
constexpr auto OR_INVERT = static_cast<std::uint32_t>(CursorBitmapKind::BgraOrInvert);
constexpr auto MASKS = static_cast<std::uint32_t>(CursorBitmapKind::AndXorMasks);

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

Bytes pixel_at(const proto::CursorShape& s, std::uint32_t x, std::uint32_t y) {
  const auto at = (std::size_t{y} * s.width + x) * 4;
  return Bytes(s.rgba.begin() + static_cast<std::ptrdiff_t>(at), s.rgba.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

struct Case {
  const char* name;
  Bytes buffer;
  CursorBitmap info;
  // none: no shape; else width, height, hot spot and a check of the pixels
  std::optional<std::array<std::uint16_t, 4>> size;
  std::function<void(const proto::CursorShape&)> pixels;
};

Bytes bgr_with_one_inverting_pixel() {
  // 5×5, transparent black everywhere (mask set, colour black), the centre white with its mask set.
  Bytes b(5 * 5 * 4, 0);
  for (std::size_t i = 3; i < b.size(); i += 4) b[i] = 0xFF;
  const std::size_t c = (2 * 5 + 2) * 4;
  b[c] = b[c + 1] = b[c + 2] = 0xFF;
  return b;
}

Bytes big_colour() {
  Bytes b(256 * 256 * 4, 0);
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const std::size_t px = i / 4;
    b[i] = static_cast<std::uint8_t>(px % 256);      // blue = x
    b[i + 1] = static_cast<std::uint8_t>(px / 256);  // green = y
    b[i + 3] = 0xFF;
  }
  return b;
}

TEST(CursorShape, Table) {
  const std::vector<Case> table = {
      {"colour without alpha becomes opaque",
       {1, 2, 3, 0, 4, 5, 6, 0},
       {COLOR, 2, 1, 8, 1, 0},
       {{2, 1, 1, 0}},
       [](const proto::CursorShape& s) { EXPECT_EQ(s.rgba, (Bytes{3, 2, 1, 0xFF, 6, 5, 4, 0xFF})); }},
      {"colour keeps its alpha",
       {1, 2, 3, 0, 4, 5, 6, 9},
       {COLOR, 2, 1, 8, 0, 0},
       {{2, 1, 0, 0}},
       [](const proto::CursorShape& s) { EXPECT_EQ(s.rgba, (Bytes{3, 2, 1, 0, 6, 5, 4, 9})); }},
      {"one inverting pixel is black in a white ring",
       bgr_with_one_inverting_pixel(),
       {OR_INVERT, 5, 5, 20, 2, 2},
       {{5, 5, 2, 2}},
       [](const proto::CursorShape& s) {
         for (std::uint32_t y = 0; y < 5; ++y) {
           for (std::uint32_t x = 0; x < 5; ++x) {
             const bool centre = x == 2 && y == 2;
             const bool ring = !centre && x >= 1 && x <= 3 && y >= 1 && y <= 3;
             const Bytes want = centre ? Bytes{0, 0, 0, 0xFF}
                                : ring ? Bytes{0xFF, 0xFF, 0xFF, 0xFF}
                                       : Bytes{0, 0, 0, 0};
             EXPECT_EQ(pixel_at(s, x, y), want) << x << "," << y;
           }
         }
       }},
      {"colour or invert: alpha 0 is opaque colour",
       {10, 20, 30, 0},
       {OR_INVERT, 1, 1, 4, 0, 0},
       {{1, 1, 0, 0}},
       [](const proto::CursorShape& s) { EXPECT_EQ(s.rgba, (Bytes{30, 20, 10, 0xFF})); }},
      {"masks: AND 1 XOR 0 is transparent",
       [] {
         Bytes b(4 * 64, 0);
         std::fill(b.begin(), b.begin() + 4 * 32, 0xFF);
         return b;
       }(),
       {MASKS, 32, 64, 4, 0, 0},
       {{32, 32, 0, 0}},
       [](const proto::CursorShape& s) { EXPECT_EQ(s.rgba, filled(32 * 32 * 4, 0)); }},
      {"masks: the truth table",
       Bytes{0b00110000, 0b01010000},
       {MASKS, 4, 2, 1, 0, 0},
       {{4, 1, 0, 0}},
       [](const proto::CursorShape& s) {
         EXPECT_EQ(pixel_at(s, 0, 0), (Bytes{0, 0, 0, 0xFF}));
         EXPECT_EQ(pixel_at(s, 1, 0), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
         // AND 1 XOR 0 is transparent but borders the inverted pixel beside it.
         EXPECT_EQ(pixel_at(s, 2, 0), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
         EXPECT_EQ(pixel_at(s, 3, 0), (Bytes{0, 0, 0, 0xFF}));
       }},
      {"256×256 is cut to its top-left 128×128",
       big_colour(),
       {COLOR, 256, 256, 1024, 200, 10},
       {{128, 128, 127, 10}},
       [](const proto::CursorShape& s) {
         EXPECT_EQ(pixel_at(s, 127, 0), (Bytes{0, 0, 127, 0xFF}));
         EXPECT_EQ(pixel_at(s, 5, 127), (Bytes{0, 127, 5, 0xFF}));
       }},
      {"a hot spot outside an uncut image stays",
       filled(4 * 4, 0xFF),
       {COLOR, 2, 2, 8, 500, -3},
       {{2, 2, 500, 0}},
       nullptr},
      {"hot spot clamped to 16 bits", filled(4 * 4, 0xFF), {COLOR, 2, 2, 8, 70000, 1}, {{2, 2, 65535, 1}}, nullptr},
      {"masks of height 1", Bytes{0, 0}, {MASKS, 8, 1, 1, 0, 0}, std::nullopt, nullptr},
      {"pitch below the row", filled(64, 0xFF), {COLOR, 4, 4, 15, 0, 0}, std::nullopt, nullptr},
      {"buffer below pitch × height", filled(63, 0xFF), {COLOR, 4, 4, 16, 0, 0}, std::nullopt, nullptr},
      {"masks with too small a pitch", filled(8, 0), {MASKS, 9, 2, 1, 0, 0}, std::nullopt, nullptr},
      {"a pitch whose product wraps 32 bits", filled(64, 0xFF), {COLOR, 4, 4, 0x40000000, 0, 0}, std::nullopt, nullptr},
      {"zero width", filled(64, 0xFF), {COLOR, 0, 4, 16, 0, 0}, std::nullopt, nullptr},
      {"unknown kind", filled(64, 0xFF), {3, 4, 4, 16, 0, 0}, std::nullopt, nullptr},
  };
  for (const auto& c : table) {
    const auto shape = convert_cursor_bitmap(c.buffer, c.info);
    if (!c.size) {
      EXPECT_FALSE(shape) << c.name;
      continue;
    }
    ASSERT_TRUE(shape) << c.name;
    EXPECT_EQ((std::array<std::uint16_t, 4>{shape->width, shape->height, shape->hot_x, shape->hot_y}), *c.size)
        << c.name;
    EXPECT_EQ(shape->rgba.size(), std::size_t{shape->width} * shape->height * 4) << c.name;
    if (c.pixels) {
      SCOPED_TRACE(c.name);
      c.pixels(*shape);
    }
  }
}

TEST(CursorShape, ClipChecksTheImageLength) {
  proto::CursorShape s{2, 2, 0, 0, Bytes(15)};
  EXPECT_FALSE(clip_cursor_shape(s));
  s.rgba.resize(16);
  EXPECT_EQ(clip_cursor_shape(s), s);
  EXPECT_FALSE(clip_cursor_shape({0, 2, 0, 0, {}}));
}

TEST(CursorShape, XServerImage) {
  // Premultiplied half-transparent dark red, and a fully transparent pixel.
  const std::vector<std::uint32_t> pixels = {0x80400000, 0x00000000};
  const auto s = convert_argb_cursor({2, 1, 1, 0, pixels});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rgba, (Bytes{0x80, 0, 0, 0x80, 0, 0, 0, 0}));
  EXPECT_EQ(s->hot_x, 1);
  // A hidden pointer stays hidden rather than becoming a black block.
  const std::vector<std::uint32_t> blank(16, 0);
  const auto hidden = convert_argb_cursor({4, 4, 0, 0, blank});
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->rgba, filled(64, 0));
  EXPECT_FALSE(convert_argb_cursor({4, 4, 0, 0, std::span(blank).first(15)}));
}

}  // namespace
}  // namespace agent
