#pragma once

// The two launches, with the pipe's place given, so that tests can choose it.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "agent/helper_launcher.hpp"
#include "helper_link/helper_pipe.hpp"
#include "platform/console_user.hpp"

namespace agent::helper_link {

// Window mode: `program helper --pipe PATH` as the agent's user, suspended until the socket listens, in its
// own job; its connect raced against its end.
asio::awaitable<base::Result<HelperProcess>> launch_helper_as_child(std::string program, HelperLaunchTimings timings,
                                                                    PipeSpot spot);

// Service mode: the same as root in `session`'s display (none: NotFound NO_CONSOLE_SESSION, nothing started);
// its connect raced against a poll of its exit code.
asio::awaitable<base::Result<HelperProcess>> launch_helper_in_console_session(
    std::string program, HelperLaunchTimings timings, std::optional<platform::ConsoleSession> session, PipeSpot spot);

// The agent's environment with the display's DISPLAY and, when known, XAUTHORITY in place of its own, and the
// mark of a helper in the console session.
std::vector<std::string> console_helper_environment(const std::vector<std::string>& own,
                                                    const platform::ConsoleSession& session);

}  // namespace agent::helper_link
