#include "x11/monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>

namespace helper::x11 {

MonitorList read_monitors(Display* display) {
  MonitorList list;
  int count = 0;
  if (XineramaIsActive(display)) {
    if (XineramaScreenInfo* heads = XineramaQueryScreens(display, &count)) {
      for (int i = 0; i < count; ++i) {
        list.monitors.push_back({heads[i].x_org, heads[i].y_org, heads[i].width, heads[i].height});
        if (heads[i].x_org == 0 && heads[i].y_org == 0 && list.primary == 0 && i > 0 &&
            !(list.monitors[0].x == 0 && list.monitors[0].y == 0)) {
          list.primary = static_cast<std::size_t>(i);
        }
      }
      XFree(heads);
    }
  }
  if (list.monitors.empty()) {
    const int screen = DefaultScreen(display);
    list.monitors.push_back({0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)});
  }
  return list;
}

}  // namespace helper::x11
