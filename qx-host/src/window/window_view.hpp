#pragma once

// Draws one Frame of the window model with Dear ImGui. Every text of the frame is drawn as data
// (TextUnformatted), never as a format string or a widget id.

#include <optional>
#include <string>

#include "window/window_model.hpp"
#include "window/window_shell.hpp"

namespace qx_host::window {

struct ViewInput {
  std::optional<Action> clicked;
  std::optional<std::string> sent_chat;  // Enter in the chat input: the text, taken out of the input
};

// The central panel with `frame`'s items; `chat_input` is the text of the chat input.
[[nodiscard]] ViewInput central_panel_ui(const Frame& frame, const Fonts& fonts, std::string& chat_input);

}  // namespace qx_host::window
