#include "privacy_model.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace helper {

namespace {

constexpr bool reorders(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

}  // namespace

std::string drawable_name(std::string_view name) {
  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto scalar = base::utf8_next(name, pos).value_or(U'\uFFFD');
    if (reorders(scalar) || base::is_control(scalar)) continue;
    base::utf8_append(out, scalar);
  }
  return out;
}

PrivacyTexts privacy_notice_text(const std::vector<std::string>& names, bool locked) {
  PrivacyTexts t;
  t.headline = std::string(PRIVACY_HEADLINE);
  if (!names.empty()) {
    std::string joined;
    for (const auto& name : names) {
      if (!joined.empty()) joined += ", ";
      joined += drawable_name(name);
    }
    t.names = fmt::format(fmt::runtime(PRIVACY_NAMES), joined);
  }
  t.notice = std::string(PRIVACY_NOTICE);
  if (locked) t.notice += PRIVACY_LOCK_LINE;
  t.button = std::string(PRIVACY_BUTTON);
  return t;
}

PrivacyLayout privacy_layout(int cx, int cy, int vx, int vy, bool has_names) {
  cx = std::max(cx, 1);
  cy = std::max(cy, 1);
  PrivacyLayout l;
  const int s = std::max(cy / 28, 14);
  l.unit = s;
  l.title_px = 2 * s;
  l.body_px = s;
  const int xc = cx / 2 - vx;
  const int w = std::max(2 * cx / 5, 200);
  const int left = xc - w, right = xc + w;
  const int t = cy / 2 - vy - 6 * s;
  l.title = {left, t, right, t + 3 * s};
  int y = t + 4 * s;
  if (has_names) {
    l.names = PixelRect{left, y, right, y + 2 * s};
    y += 2 * s;
  }
  l.notice = {left, y, right, y + 4 * s};
  l.button = {xc - 7 * s, y + 5 * s, xc + 7 * s, y + 8 * s};
  return l;
}

}  // namespace helper
