#pragma once

#include <memory>

#include "capture_exclusion.hpp"
#include "desktop.hpp"
#include "privacy_model.hpp"

struct _XDisplay;

namespace helper::x11 {

// Whether the capture can build its picture without a window: Composite 0.2 or later, and RENDER.
bool capture_exclusion_supported(_XDisplay* display);

// The privacy screen on the thread "pq-privacy" with an X connection of its own. Its window is named in
// `excluded` while it exists, so the viewers still see the desktop below it. Refused with
// PRIVACY_UNSUPPORTED where the capture could not leave it out. A screen that cannot be made again after its
// connection went calls `on_gone` with PRIVACY_GONE and ends.
Started<PrivacyScreen> start_privacy_thread(DisconnectCallback on_disconnect, GoneCallback on_gone,
                                            std::shared_ptr<CaptureExclusionCell> excluded,
                                            PrivacyTimings timings = {});

}  // namespace helper::x11
