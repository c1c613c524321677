#pragma once

// What the indicator shows and where, apart from any window system: the label of viewer names and the layout
// of the open pill at a DPI.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

inline constexpr std::string_view INDICATOR_BUTTON_TEXT = "모두 끊기";
inline constexpr std::string_view INDICATOR_TITLE = "{} — 원격 접속 중";

// The first 24 Unicode scalar values, then "…" when there were more. Bidirectional overrides and isolates are
// left out first, so that a name cannot reorder the label around it.
std::string shorten_name(std::string_view name);
// "" for no names; else "원격 접속 중 · " and the first four shortened names joined by ", ", then " 외 N명".
std::string indicator_label(const std::vector<std::string>& names);

struct IndicatorLayout {
  int dpi = 96;
  int margin = 0;        // P
  int open_height = 0;   // H
  int strip_width = 0;   // R
  int strip_height = 0;  // T
  double k = 1.0;
  double font_px = 13.0;
  int inner_width = 0;  // W
  double label_x = 0, dot_x = 0;
  double button_x = 0, button_y = 0, button_width = 0, button_height = 0, button_radius = 0;

  // Saturates with a saturated inner width.
  int open_width() const {
    return static_cast<int>(std::min<std::int64_t>(std::int64_t(inner_width) + 2 * margin, INT32_MAX));
  }
  int open_window_height() const { return open_height + margin; }
};

// The layout at `dpi` (at least 96) for text of the measured widths in pixels.
IndicatorLayout indicator_layout(int dpi, double label_width, double button_text_width);

// The window's left edge centred in the work area [left, right), its top at the work area's top.
int centred_x(int left, int right, int width);
// The button centre as the window property packs it: x in the low 16 bits, y above.
std::uint32_t pack_button_centre(int x, int y);

}  // namespace helper
