#include "indicator_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace helper {

namespace {

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte, so the scan always moves).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool reorders(std::string_view scalar) {
  // U+202A..U+202E (E2 80 AA..AE) and U+2066..U+2069 (E2 81 A6..A9).
  if (scalar.size() != 3 || static_cast<unsigned char>(scalar[0]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(scalar[1]);
  const auto b2 = static_cast<unsigned char>(scalar[2]);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

}  // namespace

std::string shorten_name(std::string_view name) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto len = std::min(sequence_length(static_cast<unsigned char>(name[i])), name.size() - i);
    const auto scalar = name.substr(i, len);
    i += len;
    if (reorders(scalar)) continue;
    if (count == 24) return out + "…";
    out += scalar;
    ++count;
  }
  return out;
}

std::string indicator_label(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < 4; ++i) {
    if (i) joined += ", ";
    joined += shorten_name(names[i]);
  }
  auto label = fmt::format("원격 접속 중 · {}", joined);
  if (names.size() > 4) label += fmt::format(" 외 {}명", names.size() - 4);
  return label;
}

IndicatorLayout indicator_layout(int dpi, double label_width, double button_text_width) {
  IndicatorLayout l;
  l.dpi = std::max(dpi, 96);
  l.margin = (10 * l.dpi + 48) / 96;
  l.open_height = (40 * l.dpi + 48) / 96;
  l.strip_width = (90 * l.dpi + 48) / 96;
  l.strip_height = (4 * l.dpi + 48) / 96;
  l.k = l.dpi / 96.0;
  l.font_px = 13 * l.k;
  const double w = std::ceil(label_width + button_text_width + 85 * l.k);
  l.inner_width = static_cast<int>(std::clamp(w, 0.0, double(std::numeric_limits<std::int32_t>::max())));
  l.dot_x = l.margin + 20 * l.k;
  l.label_x = l.margin + 34 * l.k;
  l.button_width = button_text_width + 26 * l.k;
  l.button_height = 26 * l.k;
  l.button_radius = 13 * l.k;
  l.button_x = double(l.inner_width) + l.margin - 7 * l.k - l.button_width;  // in double: the width may be saturated
  l.button_y = (l.open_height - 28 * l.k) / 2 + 2 * l.k;
  return l;
}

int centred_x(int left, int right, int width) { return left + (right - left - width) / 2; }

std::uint32_t pack_button_centre(int x, int y) {
  return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
}

}  // namespace helper
