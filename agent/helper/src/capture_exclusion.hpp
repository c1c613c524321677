#pragma once

// The windows the capture must leave out of the picture (the privacy screen): the window's own thread adds
// its window once it exists and takes it out before it is destroyed; the capture reads the set at every grab
// and, while it is not empty, builds its frame without them, so the viewers still see the desktop below.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace helper {

class CaptureExclusionCell {
 public:
  using WindowId = std::uint32_t;  // an X window id
  void add(WindowId window) {
    std::lock_guard lock(mutex_);
    if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) windows_.push_back(window);
  }
  void remove(WindowId window) {
    std::lock_guard lock(mutex_);
    std::erase(windows_, window);
  }
  std::vector<WindowId> windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WindowId> windows_;
};

}  // namespace helper
