#pragma once

// What the indicator shows and where, apart from any window system: the label of viewer names, the layout
// of the open pill at a DPI, and the window's states with its timers, fed with the window's events.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper_texts.hpp"
#include "part_thread.hpp"

namespace helper {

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

// The DPI that the X resources' "Xft.dpi" line gives (96 without one), at least 96.
int xft_dpi(std::string_view resources);

struct IndicatorTimings {
  std::chrono::milliseconds refresh{2000};             // re-reads the label, re-centres and raises
  std::chrono::milliseconds attention_collapse{4000};  // how long a new viewer keeps the pill open
  std::chrono::milliseconds collapse{800};             // after the pointer left or the button was let go
  std::chrono::milliseconds animation_step{15};
  // How a connection the desktop lost is made again.
  ReconnectTimings reconnect;
};

enum class IndicatorTimer { Refresh, Collapse, Animate };

// What the window does after an event; several may hold at once.
struct IndicatorEffects {
  bool redraw = false;
  bool hide = false;
  bool grab = false;    // hold the pointer while the button is pressed
  bool ungrab = false;  // let it go
  bool click = false;   // one completed click on the button: disconnect everybody
  bool operator==(const IndicatorEffects&) const = default;
};

// The window's size for its state: a strip of R×T, or the pill (W+2P) × (height+P) while it opens, is open or
// closes.
struct IndicatorFrame {
  bool open = false;
  int width = 0;
  int height = 0;
  bool operator==(const IndicatorFrame&) const = default;
};

// The indicator's states: hidden (no label), the strip, opening or closing, open. Timers are deadlines that the
// window's loop waits for and hands back through take_due; coordinates are the window's own.
class IndicatorMachine {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // The refresh timer runs from `now` for the window's whole life.
  IndicatorMachine(IndicatorTimings timings, Time now);

  // A new label (empty hides the window) measured into `layout`; attention opens the pill at once when the
  // label changed.
  IndicatorEffects refresh(std::string label, bool attention, const IndicatorLayout& layout, Time now);
  IndicatorEffects mouse_move(int x, int y, Time now);
  IndicatorEffects mouse_leave(Time now);
  IndicatorEffects button_down(int x, int y, Time now);
  IndicatorEffects button_up(int x, int y);
  // The pointer hold ended without a release (the window went away under it).
  IndicatorEffects capture_lost(Time now);
  IndicatorEffects dpi_changed(const IndicatorLayout& layout);
  // The collapse timer fired; `pointer_inside` tells whether the pointer is within the window now.
  IndicatorEffects collapse_timer(bool pointer_inside, Time now);
  IndicatorEffects animation_timer();

  // The earliest timer due at `now`, armed again for its next period (the handler may change that).
  std::optional<IndicatorTimer> take_due(Time now);
  Time next_deadline() const;

  IndicatorFrame frame() const;
  const std::string& label() const { return label_; }
  const IndicatorLayout& layout() const { return layout_; }
  int height() const { return height_; }
  bool expanded() const { return expanded_; }
  bool tracking() const { return tracking_; }
  bool hot() const { return hot_; }
  bool pressed() const { return pressed_; }
  std::optional<Time> collapse_at() const { return collapse_; }
  std::optional<Time> animation_at() const { return animate_; }

 private:
  bool on_live_button(int x, int y) const;
  void start_animation(Time now) { animate_ = now + timings_.animation_step; }
  void arm_collapse(std::chrono::milliseconds after, Time now) {
    collapse_ = now + after;
    collapse_period_ = after;
  }

  IndicatorTimings timings_;
  std::string label_;
  IndicatorLayout layout_ = indicator_layout(96, 0, 0);
  int height_ = 0;  // 0: not shown yet
  bool expanded_ = false;
  bool tracking_ = false;
  bool hot_ = false;
  bool pressed_ = false;
  Time refresh_;
  std::optional<Time> collapse_;
  std::chrono::milliseconds collapse_period_{0};
  std::optional<Time> animate_;
};

}  // namespace helper
