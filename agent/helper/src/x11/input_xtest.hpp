#pragma once

// The input thread on X: events through XTest on the thread's own connection to $DISPLAY, opened at the
// first command and once more after it was lost; the lock through XInput2 grabs.

#include <memory>

#include "input_thread.hpp"

namespace helper::x11 {

std::unique_ptr<InputBackend> xtest_input_backend();

// The helper's input part.
std::unique_ptr<InputInjector> start_x11_input(std::shared_ptr<const MonitorRectCell> monitor_rect,
                                               InputTimings timings = {});

}  // namespace helper::x11
