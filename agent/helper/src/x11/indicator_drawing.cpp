#include "x11/indicator_drawing.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "x11/fontconfig_faces.hpp"

namespace helper::x11 {
namespace {

// The built-in Pretendard first; the others only for a build without it, or for what it has no glyph for.
constexpr const char* FONT_FAMILIES = "Pretendard, Segoe UI, Noto Sans CJK KR, NanumGothic, Sans";

// This thread's font map, made after the built-in faces were registered and bound to their configuration. Not
// pango's default map: another part of the process may have made that one before, and it would never see them.
// Font maps are not shared between threads.
PangoFontMap* font_map() {
  struct Owned {
    PangoFontMap* map = nullptr;
    ~Owned() {
      if (map) g_object_unref(map);
    }
  };
  thread_local Owned owned;
  if (!owned.map) {
    FcConfig* config = builtin_faces_config();
    owned.map = pango_cairo_font_map_new();
    // GLib's call rather than PANGO_IS_FC_FONT_MAP: the macro reads the type's class inline, and the class may
    // have been made on another thread behind GLib's own locks, which ThreadSanitizer does not see.
    const bool fontconfig_map =
        g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(owned.map), PANGO_TYPE_FC_FONT_MAP) != FALSE;
    if (config && fontconfig_map) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(owned.map), config);
  }
  return owned.map;
}

struct Colour {
  double r, g, b, a;
};
constexpr Colour RED{0.937, 0.267, 0.267, 1};
constexpr Colour PILL{0.11, 0.11, 0.118, 0.96};
constexpr Colour TEXT{0.961, 0.961, 0.969, 1};
constexpr Colour BUTTON_HOT{0.973, 0.443, 0.443, 1};
constexpr Colour BUTTON_PRESSED{0.863, 0.149, 0.149, 1};
// Nearly invisible, so that the strip's whole rectangle is drawn.
constexpr Colour STRIP_BACKGROUND{0, 0, 0, 1.0 / 255};

void set(cairo_t* cr, const Colour& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// A rectangle from (x0, y0) to (x1, y1) with round corners, the radius kept within half of either side.
void rounded(cairo_t* cr, double x0, double y0, double x1, double y1, double radius) {
  const double r = std::max(0.0, std::min({radius, (x1 - x0) / 2, (y1 - y0) / 2}));
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

PangoLayout* indicator_text_layout(cairo_t* cr, const std::string& text, double px, int weight) {
  PangoContext* context = pango_font_map_create_context(font_map());
  pango_cairo_update_context(cr, context);
  pango_context_set_language(context, pango_language_from_string("ko"));
  PangoLayout* layout = pango_layout_new(context);
  g_object_unref(context);
  PangoFontDescription* font = pango_font_description_from_string(FONT_FAMILIES);
  pango_font_description_set_absolute_size(font, px * PANGO_SCALE);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), -1);  // plain text: names are never markup
  return layout;
}

namespace {

// The logical extents: the width includes trailing blanks.
std::pair<double, double> measure(PangoLayout* layout) {
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  if (logical.width < 0 || logical.height < 0) return {0, 0};
  return {double(logical.width) / PANGO_SCALE, double(logical.height) / PANGO_SCALE};
}

const std::string& button_text() {
  static const std::string text(INDICATOR_BUTTON_TEXT);
  return text;
}

void draw_strip(cairo_t* cr, const IndicatorLayout& l) {
  set(cr, STRIP_BACKGROUND);
  cairo_paint(cr);
  // A bar whose upper corners lie above the window, so only the lower ones are round.
  rounded(cr, 0, -l.strip_height, l.strip_width, l.strip_height, l.strip_height);
  set(cr, RED);
  cairo_fill(cr);
}

void draw_pill(cairo_t* cr, const IndicatorMachine& m) {
  const auto& l = m.layout();
  const double k = l.k, p = l.margin, w = l.inner_width;
  const int h = std::max(m.height(), l.strip_height);
  // Negative while opening or closing: the content slides out from under the top edge.
  const double dy = h - l.open_height;

  const int n = std::max(l.margin, 1);
  for (int i = n; i >= 1; --i) {
    const double fade = 1 - double(i) / (n + 1);
    rounded(cr, p - i, -14 * k, p + w + i, h + 0.8 * i, 14 * k + i);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.1 * fade * fade);
    cairo_fill(cr);
  }
  rounded(cr, p, -14 * k, p + w, h, 14 * k);
  set(cr, PILL);
  cairo_fill(cr);
  cairo_rectangle(cr, p, 0, w, 2 * k);
  set(cr, RED);
  cairo_fill(cr);

  const double cy = dy + 2 * k + (l.open_height - 2 * k) / 2;
  cairo_arc(cr, p + 20 * k, cy, 4 * k, 0, 2 * M_PI);
  set(cr, RED);
  cairo_fill(cr);

  PangoLayout* label = indicator_text_layout(cr, m.label(), l.font_px, LABEL_WEIGHT);
  const auto [label_w, label_h] = measure(label);
  set(cr, TEXT);
  cairo_move_to(cr, l.label_x, cy - label_h / 2);
  pango_cairo_show_layout(cr, label);
  g_object_unref(label);

  const double by = l.button_y + dy;
  rounded(cr, l.button_x, by, l.button_x + l.button_width, by + l.button_height, l.button_radius);
  set(cr, m.pressed() ? BUTTON_PRESSED : m.hot() ? BUTTON_HOT : RED);
  cairo_fill(cr);
  PangoLayout* button = indicator_text_layout(cr, button_text(), l.font_px, BUTTON_WEIGHT);
  const auto [text_w, text_h] = measure(button);
  set(cr, TEXT);
  cairo_move_to(cr, l.button_x + (l.button_width - text_w) / 2, by + (l.button_height - text_h) / 2);
  pango_cairo_show_layout(cr, button);
  g_object_unref(button);
}

}  // namespace

IndicatorLayout measure_indicator(const std::string& label, int dpi) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  const double px = 13.0 * std::max(dpi, 96) / 96.0;
  PangoLayout* text = indicator_text_layout(cr, label, px, LABEL_WEIGHT);
  PangoLayout* button = indicator_text_layout(cr, button_text(), px, BUTTON_WEIGHT);
  const double label_w = measure(text).first;
  const double button_w = measure(button).first;
  g_object_unref(text);
  g_object_unref(button);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return indicator_layout(dpi, label_w, button_w);
}

cairo_surface_t* draw_indicator(const IndicatorMachine& m) {
  if (m.label().empty()) return nullptr;
  const auto frame = m.frame();
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, frame.width, frame.height);
  cairo_t* cr = cairo_create(image);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  if (frame.open) {
    draw_pill(cr, m);
  } else {
    draw_strip(cr, m.layout());
  }
  const bool failed = cairo_status(cr) != CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(image);
  if (failed) {  // the previous picture stays
    cairo_surface_destroy(image);
    return nullptr;
  }
  return image;
}

std::uint32_t button_property(const IndicatorLayout& l) {
  const int x = std::max(0, static_cast<int>(l.button_x + l.button_width / 2));
  const int y = std::max(0, static_cast<int>(l.button_y + l.button_height / 2));
  return pack_button_centre(x, y);
}

}  // namespace helper::x11
