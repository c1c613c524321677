#include "capture/cursor_shape.hpp"

#include <algorithm>
#include <vector>

namespace agent {
namespace {

constexpr std::uint32_t MAX_SIDE = 65535;

std::uint16_t clamp_hot(std::int32_t v) { return static_cast<std::uint16_t>(std::clamp<std::int32_t>(v, 0, 65535)); }

}  // namespace

void outline_inverted_pixels(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                             std::span<const std::uint8_t> mask) {
  const std::size_t w = width;
  const std::size_t h = height;
  if (rgba.size() < w * h * 4 || mask.size() < w * h) return;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(y * w + x) * 4];
      if (p[3] != 0) continue;
      bool near_mark = false;
      for (std::size_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, h - 1) && !near_mark; ++ny) {
        for (std::size_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, w - 1); ++nx) {
          if ((ny != y || nx != x) && mask[ny * w + nx] != 0) {
            near_mark = true;
            break;
          }
        }
      }
      if (near_mark) std::fill_n(p, 4, 0xFF);
    }
  }
}

std::optional<proto::CursorShape> clip_cursor_shape(proto::CursorShape shape) {
  const std::uint64_t w = shape.width;
  const std::uint64_t h = shape.height;
  if (w == 0 || h == 0 || shape.rgba.size() != w * h * 4) return std::nullopt;
  if (w <= MAX_CURSOR_SIDE && h <= MAX_CURSOR_SIDE) return shape;
  const std::uint64_t cw = std::min<std::uint64_t>(w, MAX_CURSOR_SIDE);
  const std::uint64_t ch = std::min<std::uint64_t>(h, MAX_CURSOR_SIDE);
  proto::Bytes cut(cw * ch * 4);
  for (std::uint64_t y = 0; y < ch; ++y) {
    std::copy_n(shape.rgba.begin() + static_cast<std::ptrdiff_t>(y * w * 4), cw * 4,
                cut.begin() + static_cast<std::ptrdiff_t>(y * cw * 4));
  }
  shape.rgba = std::move(cut);
  shape.width = static_cast<std::uint16_t>(cw);
  shape.height = static_cast<std::uint16_t>(ch);
  shape.hot_x = static_cast<std::uint16_t>(std::min<std::uint64_t>(shape.hot_x, cw - 1));
  shape.hot_y = static_cast<std::uint16_t>(std::min<std::uint64_t>(shape.hot_y, ch - 1));
  return shape;
}

std::optional<proto::CursorShape> convert_cursor_bitmap(std::span<const std::uint8_t> buffer,
                                                        const CursorBitmap& info) {
  const std::uint64_t w = info.width;
  if (w == 0 || info.height == 0) return std::nullopt;
  const std::uint64_t pitch = info.pitch;
  std::uint64_t h = info.height;
  const auto type = static_cast<CursorBitmapKind>(info.kind);
  switch (type) {
    case CursorBitmapKind::Bgra:
    case CursorBitmapKind::BgraOrInvert:
      if (pitch < w * 4 || buffer.size() < pitch * h) return std::nullopt;
      break;
    case CursorBitmapKind::AndXorMasks:
      h = info.height / 2;
      if (h == 0 || pitch * 8 < w || buffer.size() < pitch * info.height) return std::nullopt;
      break;
    default: return std::nullopt;
  }
  if (w > MAX_SIDE || h > MAX_SIDE) return std::nullopt;

  // Only the top-left 129×129 pixels can reach the result: the 128×128 that are kept and the ring whose
  // marks draw their outline.
  const std::uint64_t rw = std::min<std::uint64_t>(w, MAX_CURSOR_SIDE + 1);
  const std::uint64_t rh = std::min<std::uint64_t>(h, MAX_CURSOR_SIDE + 1);
  proto::Bytes rgba(rw * rh * 4, 0);
  std::vector<std::uint8_t> mask(rw * rh, 0);
  bool outline = false;
  switch (type) {
    case CursorBitmapKind::Bgra: {
      bool any_alpha = false;
      for (std::uint64_t y = 0; y < h && !any_alpha; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
          if (buffer[y * pitch + x * 4 + 3] != 0) {
            any_alpha = true;
            break;
          }
        }
      }
      for (std::uint64_t y = 0; y < rh; ++y) {
        for (std::uint64_t x = 0; x < rw; ++x) {
          const std::uint8_t* s = &buffer[y * pitch + x * 4];
          std::uint8_t* d = &rgba[(y * rw + x) * 4];
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
          d[3] = any_alpha ? s[3] : 0xFF;
        }
      }
      break;
    }
    case CursorBitmapKind::BgraOrInvert:
      for (std::uint64_t y = 0; y < rh; ++y) {
        for (std::uint64_t x = 0; x < rw; ++x) {
          const std::uint8_t* s = &buffer[y * pitch + x * 4];
          std::uint8_t* d = &rgba[(y * rw + x) * 4];
          if (s[3] == 0) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = 0xFF;
          } else if (s[0] != 0 || s[1] != 0 || s[2] != 0) {
            d[3] = 0xFF;
            mask[y * rw + x] = 1;
          }
        }
      }
      outline = true;
      break;
    case CursorBitmapKind::AndXorMasks:
      for (std::uint64_t y = 0; y < rh; ++y) {
        for (std::uint64_t x = 0; x < rw; ++x) {
          const int bit = 7 - static_cast<int>(x % 8);
          const bool and_bit = (buffer[y * pitch + x / 8] >> bit) & 1;
          const bool xor_bit = (buffer[(y + h) * pitch + x / 8] >> bit) & 1;
          std::uint8_t* d = &rgba[(y * rw + x) * 4];
          if (!and_bit) {
            const std::uint8_t v = xor_bit ? 0xFF : 0;
            d[0] = d[1] = d[2] = v;
            d[3] = 0xFF;
          } else if (xor_bit) {
            d[3] = 0xFF;
            mask[y * rw + x] = 1;
          }
        }
      }
      outline = true;
      break;
  }
  if (outline) outline_inverted_pixels(rgba, static_cast<std::uint32_t>(rw), static_cast<std::uint32_t>(rh), mask);

  // The region is the whole image whenever nothing is cut, and cutting it gives the same pixels and hot spot.
  proto::CursorShape shape;
  shape.width = static_cast<std::uint16_t>(rw);
  shape.height = static_cast<std::uint16_t>(rh);
  shape.hot_x = clamp_hot(info.hot_x);
  shape.hot_y = clamp_hot(info.hot_y);
  shape.rgba = std::move(rgba);
  return clip_cursor_shape(std::move(shape));
}

std::optional<proto::CursorShape> convert_argb_cursor(const ArgbCursorImage& image) {
  const std::uint64_t count = std::uint64_t{image.width} * image.height;
  if (image.pixels.size() < count) return std::nullopt;
  if (image.width > MAX_SIDE || image.height > MAX_SIDE) return std::nullopt;
  std::vector<std::uint8_t> bgra(count * 4);
  bool any_alpha = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t v = image.pixels[i];
    const std::uint32_t a = v >> 24;
    // Straight colour from premultiplied, rounded.
    const auto straight = [a](std::uint32_t c) -> std::uint8_t {
      return a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>((c * 255 + a / 2) / a, 255));
    };
    bgra[i * 4 + 0] = straight(v & 0xFF);
    bgra[i * 4 + 1] = straight((v >> 8) & 0xFF);
    bgra[i * 4 + 2] = straight((v >> 16) & 0xFF);
    bgra[i * 4 + 3] = static_cast<std::uint8_t>(a);
    any_alpha = any_alpha || a != 0;
  }
  auto shape = convert_cursor_bitmap(bgra, {static_cast<std::uint32_t>(CursorBitmapKind::Bgra), image.width,
                                            image.height, image.width * 4, image.hot_x, image.hot_y});
  // An X cursor always carries real alpha: a wholly transparent one is a hidden pointer, which the
  // colour rule for images without alpha would turn into a black block.
  if (shape && !any_alpha) {
    for (std::size_t i = 3; i < shape->rgba.size(); i += 4) shape->rgba[i] = 0;
  }
  return shape;
}

}  // namespace agent
