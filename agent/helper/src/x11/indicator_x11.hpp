#pragma once

#include "desktop.hpp"
#include "indicator_model.hpp"

namespace helper::x11 {

// The indicator on the thread "pq-indicator" with an X connection of its own.
Started<Indicator> start_indicator_thread(DisconnectCallback on_disconnect);
// The same with other timings (tests shorten them).
Started<Indicator> start_indicator_thread_with(IndicatorTimings timings, DisconnectCallback on_disconnect);

}  // namespace helper::x11
