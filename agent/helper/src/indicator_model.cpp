#include "indicator_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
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
  auto label = fmt::format(fmt::runtime(INDICATOR_LABEL), joined);
  if (names.size() > 4) label += fmt::format(fmt::runtime(INDICATOR_MORE), names.size() - 4);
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

int xft_dpi(std::string_view resources) {
  constexpr std::string_view key = "Xft.dpi:";
  double dpi = 96;
  for (std::size_t at = 0; at < resources.size();) {
    auto end = resources.find('\n', at);
    if (end == std::string_view::npos) end = resources.size();
    auto line = resources.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec == std::errc() && std::isfinite(value)) dpi = value;  // the last line wins, as in xrdb
  }
  return static_cast<int>(std::clamp(dpi, 96.0, 96.0 * 64));
}

IndicatorMachine::IndicatorMachine(IndicatorTimings timings, Time now)
    : timings_(timings), refresh_(now + timings.refresh) {}

bool IndicatorMachine::on_live_button(int x, int y) const {
  const auto& l = layout_;
  return height_ >= l.open_height && x >= l.button_x && x < l.button_x + l.button_width && y >= l.button_y &&
         y < l.button_y + l.button_height;
}

IndicatorEffects IndicatorMachine::refresh(std::string label, bool attention, const IndicatorLayout& layout, Time now) {
  IndicatorEffects out;
  if (label.empty()) {
    label_.clear();
    height_ = 0;
    expanded_ = tracking_ = hot_ = false;
    if (pressed_) {
      pressed_ = false;
      out.ungrab = true;
    }
    collapse_.reset();
    animate_.reset();
    out.hide = true;
    return out;
  }
  const bool changed = label != label_;
  label_ = std::move(label);
  layout_ = layout;
  if (attention && changed) {
    expanded_ = true;
    height_ = layout_.open_height;
    animate_.reset();
    arm_collapse(timings_.attention_collapse, now);
  } else if (height_ == 0) {
    height_ = layout_.strip_height;
  }
  out.redraw = true;
  return out;
}

IndicatorEffects IndicatorMachine::mouse_move(int x, int y, Time now) {
  IndicatorEffects out;
  tracking_ = true;  // leaving is always reported on X
  collapse_.reset();
  if (!expanded_ || height_ == 0) {
    expanded_ = true;
    start_animation(now);
  }
  if (const bool hot = on_live_button(x, y); hot != hot_) {
    hot_ = hot;
    out.redraw = true;
  }
  return out;
}

IndicatorEffects IndicatorMachine::mouse_leave(Time now) {
  IndicatorEffects out;
  tracking_ = false;
  if (hot_) {
    hot_ = false;
    out.redraw = true;
  }
  arm_collapse(timings_.collapse, now);
  return out;
}

IndicatorEffects IndicatorMachine::button_down(int x, int y, Time now) {
  IndicatorEffects out;
  if (on_live_button(x, y)) {
    pressed_ = true;
    out.grab = out.redraw = true;
  } else if (!(expanded_ && height_ > 0)) {
    expanded_ = true;
    start_animation(now);
  }
  return out;
}

IndicatorEffects IndicatorMachine::button_up(int x, int y) {
  IndicatorEffects out;
  if (!pressed_) return out;  // a press that began elsewhere
  pressed_ = false;
  out.ungrab = out.redraw = true;
  out.click = on_live_button(x, y);
  return out;
}

IndicatorEffects IndicatorMachine::capture_lost(Time now) {
  IndicatorEffects out;
  if (!pressed_) return out;
  pressed_ = false;
  out.redraw = true;
  arm_collapse(timings_.collapse, now);
  return out;
}

IndicatorEffects IndicatorMachine::dpi_changed(const IndicatorLayout& layout) {
  layout_ = layout;
  animate_.reset();
  if (!label_.empty()) height_ = expanded_ ? layout_.open_height : layout_.strip_height;
  return {.redraw = true};
}

IndicatorEffects IndicatorMachine::collapse_timer(bool pointer_inside, Time now) {
  if (pointer_inside || pressed_) {
    arm_collapse(timings_.collapse, now);
    return {};
  }
  collapse_.reset();
  hot_ = false;
  if (expanded_ || height_ == 0) {
    expanded_ = false;
    start_animation(now);
  }
  return {};
}

IndicatorEffects IndicatorMachine::animation_timer() {
  const int target = expanded_ ? layout_.open_height : layout_.strip_height;
  const int step = std::max((layout_.open_height - layout_.strip_height) / 7, 1);
  const int current = std::max(height_, layout_.strip_height);
  height_ = current < target ? std::min(current + step, target) : std::max(current - step, target);
  if (height_ == target) animate_.reset();
  return {.redraw = true};
}

std::optional<IndicatorTimer> IndicatorMachine::take_due(Time now) {
  // The earliest first, refresh before the others at the same instant.
  std::optional<IndicatorTimer> due;
  Time at = refresh_;
  if (refresh_ <= now) due = IndicatorTimer::Refresh;
  if (collapse_ && *collapse_ <= now && (!due || *collapse_ < at)) {
    due = IndicatorTimer::Collapse;
    at = *collapse_;
  }
  if (animate_ && *animate_ <= now && (!due || *animate_ < at)) due = IndicatorTimer::Animate;
  if (!due) return std::nullopt;
  switch (*due) {
    case IndicatorTimer::Refresh: refresh_ = now + timings_.refresh; break;
    case IndicatorTimer::Collapse: collapse_ = now + collapse_period_; break;
    case IndicatorTimer::Animate: animate_ = now + timings_.animation_step; break;
  }
  return due;
}

IndicatorMachine::Time IndicatorMachine::next_deadline() const {
  Time next = refresh_;
  if (collapse_) next = std::min(next, *collapse_);
  if (animate_) next = std::min(next, *animate_);
  return next;
}

IndicatorFrame IndicatorMachine::frame() const {
  const auto& l = layout_;
  if (height_ > l.strip_height || expanded_) {
    return {true, l.open_width(), std::max(height_, l.strip_height) + l.margin};
  }
  return {false, l.strip_width, l.strip_height};
}

}  // namespace helper
