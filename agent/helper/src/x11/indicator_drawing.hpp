#pragma once

// The indicator's picture, drawn with cairo and pango into an image with premultiplied alpha: the red strip, or
// the dark pill with its shadow, red dot, label and button. Text is always plain text, never markup.

#include <string>

#include "indicator_model.hpp"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoLayout PangoLayout;

namespace helper::x11 {

inline constexpr int LABEL_WEIGHT = 400;
inline constexpr int BUTTON_WEIGHT = 600;

// A text of the indicator at `px` pixels and `weight` (CSS scale) as `cr` would draw it, in the built-in faces
// where the build has them. The caller unrefs it.
PangoLayout* indicator_text_layout(cairo_t* cr, const std::string& text, double px, int weight);

// The layout at `dpi` for `label`, with both texts measured (a failed measurement counts as 0×0).
IndicatorLayout measure_indicator(const std::string& label, int dpi);

// The picture of the machine's state at its frame's size; null for an empty label. The caller destroys it.
cairo_surface_t* draw_indicator(const IndicatorMachine& machine);

// The centre of the button as the window property carries it.
std::uint32_t button_property(const IndicatorLayout& layout);

}  // namespace helper::x11
