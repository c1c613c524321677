#pragma once

#include "desktop.hpp"

namespace helper::x11 {

// The indicator on the thread "pq-indicator" with an X connection of its own.
Started<Indicator> start_indicator_thread(DisconnectCallback on_disconnect);

}  // namespace helper::x11
