#pragma once

// The capture's screen on an X display, over its own XCB connection on the capture thread: RandR monitors,
// MIT-SHM grabs driven by DAMAGE, the XFIXES pointer image. While the privacy screen has windows to leave out,
// frames are composed from the other top-level windows through Composite.

#include <chrono>
#include <memory>
#include <string>

#include "capture_exclusion.hpp"
#include "capture_loop.hpp"

namespace helper::x11 {

inline constexpr std::string_view DESKTOP_NAME = "Default";

struct XshmSourceOptions {
  std::string display;  // empty: $DISPLAY
  std::shared_ptr<CaptureExclusionCell> exclusions;
  std::chrono::milliseconds monitor_check{500};  // how often the monitor list is compared
};

[[nodiscard]] std::unique_ptr<ScreenSource> xshm_screen_source(XshmSourceOptions options);

// Whether the display (empty: $DISPLAY) has Composite, which leaving windows out of the picture needs.
[[nodiscard]] bool composite_present(const std::string& display = {});

}  // namespace helper::x11
