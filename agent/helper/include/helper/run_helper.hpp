#pragma once

// The helper process: this program run by the agent as `helper --pipe NAME` in the desktop session whose
// screen it serves. It connects to the agent's pipe, shows the local user who is connected, and shuttles
// messages between the pipe and its desktop parts until the pipe or a part goes away.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// Why `name` cannot be the agent's pipe: it must be an absolute path whose last part is
// "PelloquardenHelper-" and 32 lower-case hex digits. Nullopt for a good name.
std::optional<std::string> pipe_name_error(std::string_view name);

// Runs the helper on the calling thread until it ends: success (exit code 0) when the agent closed the pipe,
// the error text (exit code 1) otherwise.
[[nodiscard]] std::expected<void, std::string> run_helper_process(const std::string& pipe);

}  // namespace helper
