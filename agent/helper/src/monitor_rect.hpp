#pragma once

// The monitors the capture found, for the input: the capture writes them at every pipeline build, from the
// screen's own list (RandR on X); the input reads a copy for every pointer move, so that picture-relative
// positions land on the monitor the viewers see, without asking the screen again. One cell per helper,
// shared by the two parts.

#include <cstdint>
#include <mutex>
#include <optional>

namespace helper {

// Desktop pixels; right and bottom exclusive.
struct DesktopRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const DesktopRect&) const = default;
};

struct PublishedMonitors {
  std::optional<DesktopRect> captured;  // none while the primary monitor is captured
  std::optional<DesktopRect> primary;   // none before the first build
  bool operator==(const PublishedMonitors&) const = default;
  // Where a viewer's pointer lands: over the captured monitor, else over the primary one.
  std::optional<DesktopRect> pointer_area() const { return captured ? captured : primary; }
};

class MonitorRectCell {
 public:
  // `captured` is none for the primary monitor.
  void publish_monitor_rect(std::optional<DesktopRect> captured, DesktopRect primary) {
    std::lock_guard lock(mutex_);
    monitors_ = {captured, primary};
  }
  PublishedMonitors current() const {
    std::lock_guard lock(mutex_);
    return monitors_;
  }

 private:
  mutable std::mutex mutex_;
  PublishedMonitors monitors_;
};

}  // namespace helper
