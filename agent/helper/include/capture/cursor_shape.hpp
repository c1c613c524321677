#pragma once

// Pointer images to the RGBA cursor shapes viewers draw themselves, at most 128×128. Pixels the original
// platform draws by inverting the screen become black with a white outline.

#include <cstdint>
#include <optional>
#include <span>

#include "proto/agent_msg.hpp"

namespace agent {

// The pointer shape types of the desktop duplication interface, with its numbers.
enum class PointerShapeType : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // for Monochrome: both bitmaps, twice the cursor's height
  std::uint32_t pitch = 0;   // bytes per row
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

inline constexpr std::uint32_t MAX_CURSOR_SIDE = 128;

[[nodiscard]] std::optional<proto::CursorShape> convert_pointer_shape(std::span<const std::uint8_t> buffer,
                                                                      const PointerShapeInfo& info);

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
