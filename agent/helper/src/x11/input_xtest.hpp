#pragma once

// The input thread on X: events through XTest on the thread's own connection to $DISPLAY, opened at the start
// and again whenever it was lost; the lock through XInput2 grabs.

#include <memory>

#include "input_thread.hpp"

namespace helper::x11 {

std::unique_ptr<InputBackend> xtest_input_backend();

// The helper's input part.
Started<InputInjector> start_x11_input(std::shared_ptr<const MonitorRectCell> monitor_rect, DesktopEvents events);

}  // namespace helper::x11
