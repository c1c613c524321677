#pragma once

// The pointer's current image through XFIXES, as a cursor shape the viewers draw.

#include <optional>

#include "proto/agent_msg.hpp"

struct xcb_connection_t;

namespace helper::x11 {

// Asks the server to report pointer image changes on `root` as cursor notify events.
void watch_cursor_changes(xcb_connection_t* connection, std::uint32_t root);

// None when the server gives no image or it cannot be converted.
[[nodiscard]] std::optional<proto::CursorShape> read_cursor_shape(xcb_connection_t* connection);

}  // namespace helper::x11
