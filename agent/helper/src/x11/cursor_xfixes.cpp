#include "x11/cursor_xfixes.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>

#include "capture/cursor_shape.hpp"

namespace helper::x11 {

void watch_cursor_changes(xcb_connection_t* connection, std::uint32_t root) {
  xcb_xfixes_select_cursor_input(connection, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
}

std::optional<proto::CursorShape> read_cursor_shape(xcb_connection_t* connection) {
  std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, decltype(&std::free)> reply(
      xcb_xfixes_get_cursor_image_reply(connection, xcb_xfixes_get_cursor_image(connection), nullptr), &std::free);
  if (!reply) return std::nullopt;
  // XCB carries each pixel as a 32-bit premultiplied ARGB value (unlike Xlib's long per pixel).
  const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()));
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  agent::ArgbCursorImage image{reply->width, reply->height, reply->xhot, reply->yhot, {pixels, count}};
  return agent::convert_argb_cursor(image);
}

}  // namespace helper::x11
