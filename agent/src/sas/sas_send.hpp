#pragma once

#include "base/io_error.hpp"
#include "platform/console_user.hpp"

namespace agent::sas {

// X keycodes of Control_L, Alt_L and Delete.
inline constexpr std::uint8_t SAS_CHORD[] = {37, 64, 119};

// Presses the chord on the session's display, then releases it in reverse order, over a short connection
// of its own that uses the session's X authority file.
[[nodiscard]] base::Result<void> send_chord(const platform::ConsoleSession& session);

}  // namespace agent::sas
