#pragma once

// The screen session's task and the pieces of it that tests drive directly.

#include <asio/awaitable.hpp>
#include <memory>

#include "agent/helper_launcher.hpp"
#include "agent/screen_session.hpp"
#include "runtime/queue.hpp"
#include "screen/session_core.hpp"

namespace agent::screen {

using SessionEvents = rt::AsyncQueue<SessionEvent>;

// The session task: the only owner of the session's state. Ends when `events` ends, which it does not while a
// sender lives inside `ports`.
asio::awaitable<void> run_screen_session(SessionEvents::Receiver events, std::unique_ptr<ScreenPorts> ports,
                                         ScreenSessionParams params, bool clipboard_allowed, bool privacy_allowed,
                                         const base::Clock* clock);

}  // namespace agent::screen
