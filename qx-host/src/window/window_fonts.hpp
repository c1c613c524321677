#pragma once

// The two Pretendard faces built into the program, as ImGui fonts per style.

#include <imgui.h>

#include "window/window_shell.hpp"

namespace qx_host::window {

// Builds the atlas: Regular at 13, 15 and 16 points, SemiBold (Regular behind it) at 22 and 54.
// `scale` is pixels per point.
Fonts load_fonts(ImGuiIO& io, float scale);

}  // namespace qx_host::window
