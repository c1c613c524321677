#pragma once

// The desktop rectangle of the monitor the viewers see, when it is not the primary one: the capture writes
// it at every pipeline build, the input reads a copy for every pointer move so that picture-relative
// positions land on that monitor. One cell per helper, shared by the two parts.

#include <cstdint>
#include <mutex>
#include <optional>

namespace helper {

// Desktop pixels; right and bottom exclusive.
struct DesktopRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const DesktopRect&) const = default;
};

class MonitorRectCell {
 public:
  // None for the primary monitor.
  void publish_monitor_rect(std::optional<DesktopRect> rect) {
    std::lock_guard lock(mutex_);
    rect_ = rect;
  }
  std::optional<DesktopRect> current() const {
    std::lock_guard lock(mutex_);
    return rect_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<DesktopRect> rect_;
};

}  // namespace helper
