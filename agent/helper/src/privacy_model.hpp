#pragma once

// What the privacy screen shows and where, apart from any window system: its texts and the layout of the
// centre column on the primary monitor.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper_texts.hpp"
#include "part_thread.hpp"

namespace helper {

struct PrivacyTimings {
  // How often the window covers the screen again and comes back to the top.
  std::chrono::milliseconds cover_every{1000};
  // How a connection the desktop lost is made again.
  ReconnectTimings reconnect;
};

struct PrivacyTexts {
  std::string headline;
  std::optional<std::string> names;  // only when somebody is connected
  std::string notice;
  std::string button;
};

// A name as drawn on the PC: bidirectional overrides and isolates and control characters left out, so that
// it cannot reorder or break the line around it; invalid UTF-8 as U+FFFD.
std::string drawable_name(std::string_view name);

PrivacyTexts privacy_notice_text(const std::vector<std::string>& names, bool locked);

struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  bool operator==(const PixelRect&) const = default;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

struct PrivacyLayout {
  int unit = 0;  // s
  int title_px = 0;
  int body_px = 0;
  PixelRect title;
  std::optional<PixelRect> names;
  PixelRect notice;
  PixelRect button;
};

// For a primary monitor of cx × cy and the virtual desktop's origin (vx, vy) relative to it, in the
// window's coordinates.
PrivacyLayout privacy_layout(int cx, int cy, int vx, int vy, bool has_names);

}  // namespace helper
