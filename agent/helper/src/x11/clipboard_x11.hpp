#pragma once

#include "clipboard_rules.hpp"
#include "desktop.hpp"

namespace helper::x11 {

// The CLIPBOARD selection kept in step on the thread "clipboard" with an X connection of its own: local
// changes reach `on_change`, viewers' texts are offered to local programs for as long as nobody else takes
// the selection.
Started<Clipboard> start_clipboard_thread(std::size_t max_len, ClipboardCallback on_change,
                                          ClipboardTimings timings = {});

}  // namespace helper::x11
