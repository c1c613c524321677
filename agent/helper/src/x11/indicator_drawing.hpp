#pragma once

// The indicator's picture, drawn with cairo and pango into an image with premultiplied alpha: the red strip, or
// the dark pill with its shadow, red dot, label and button. Text is always plain text, never markup.

#include <string>

#include "indicator_model.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace helper::x11 {

// The layout at `dpi` for `label`, with both texts measured (a failed measurement counts as 0×0).
IndicatorLayout measure_indicator(const std::string& label, int dpi);

// The picture of the machine's state at its frame's size; null for an empty label. The caller destroys it.
cairo_surface_t* draw_indicator(const IndicatorMachine& machine);

// The centre of the button as the window property carries it.
std::uint32_t button_property(const IndicatorLayout& layout);

}  // namespace helper::x11
