#pragma once

// The monitors of a display: Xinerama's heads, else the whole root; the primary one is the head at 0,0.

#include <vector>

struct _XDisplay;

namespace helper::x11 {

struct MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const MonitorRect&) const = default;
};

struct MonitorList {
  std::vector<MonitorRect> monitors;
  std::size_t primary = 0;
};

MonitorList read_monitors(_XDisplay* display);

}  // namespace helper::x11
