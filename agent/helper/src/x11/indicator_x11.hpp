#pragma once

#include "desktop.hpp"
#include "indicator_model.hpp"

namespace helper::x11 {

// The indicator on the thread "pq-indicator" with an X connection of its own. `on_disconnect` is its button;
// `on_gone` is called, and the thread ends, when its display cannot be reached again.
Started<Indicator> start_indicator_thread(DisconnectCallback on_disconnect, GoneCallback on_gone);
// The same with other timings (tests shorten them) and another way to make its thread.
Started<Indicator> start_indicator_thread_with(IndicatorTimings timings, DisconnectCallback on_disconnect,
                                               GoneCallback on_gone, ThreadStarter starter = {});

}  // namespace helper::x11
