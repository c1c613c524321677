#pragma once

// Pointer images to the RGBA cursor shapes viewers draw themselves, at most 128×128. Pixels the original
// platform draws by inverting the screen become black with a white outline.

#include <cstdint>
#include <optional>
#include <span>

#include "proto/agent_msg.hpp"

namespace agent {

// How the bytes of a cursor bitmap read.
enum class CursorBitmapKind : std::uint32_t {
  AndXorMasks = 1,   // two 1-bit planes, the AND mask above the XOR mask: set in both inverts the screen
  Bgra = 2,          // 32-bit BGRA; a bitmap without any alpha is opaque
  BgraOrInvert = 4,  // 32-bit BGR: alpha 0 is the colour, alpha set inverts the screen where the colour is not black
};

// A cursor bitmap's layout.
struct CursorBitmap {
  std::uint32_t kind = 0;  // a CursorBitmapKind; any other is refused
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // for AndXorMasks: both planes, twice the cursor's height
  std::uint32_t pitch = 0;   // bytes per row
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

inline constexpr std::uint32_t MAX_CURSOR_SIDE = 128;

[[nodiscard]] std::optional<proto::CursorShape> convert_cursor_bitmap(std::span<const std::uint8_t> buffer,
                                                                      const CursorBitmap& info);

// Every transparent pixel next to a marked one (of its eight neighbours) becomes opaque white.
void outline_inverted_pixels(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                             std::span<const std::uint8_t> mask);

[[nodiscard]] std::optional<proto::CursorShape> clip_cursor_shape(proto::CursorShape shape);

// The X server's cursor image: one 0xAARRGGBB value per pixel, colour premultiplied by alpha.
struct ArgbCursorImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::span<const std::uint32_t> pixels;
};

[[nodiscard]] std::optional<proto::CursorShape> convert_argb_cursor(const ArgbCursorImage& image);

}  // namespace agent
