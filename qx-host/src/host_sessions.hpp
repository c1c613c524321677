#pragma once

// The tasks of the host's viewer sessions: every accepted viewer's bridge and every voice call, in one
// task scope. The host loop ends them all through end_all before it returns, so each session runs its
// ending (its peer removed, the agent released with its folder) while the runtime still runs.
//
// Only the tasks live here; the peers, their tokens and their voice calls live in HostState, and the
// operations on them are HostShared's (start_session, start_voice, …), which start their tasks here.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "runtime/cancellation.hpp"
#include "runtime/task_scope.hpp"

namespace qx_host {

// How long the host loop waits for the sessions to run their endings before it aborts what is left.
inline constexpr std::chrono::milliseconds SESSIONS_END_GRACE{1'000};

class HostSessions {
 public:
  HostSessions() = default;
  HostSessions(const HostSessions&) = delete;
  HostSessions& operator=(const HostSessions&) = delete;

  // The token of a new session: end_all cancels it with every other (and with it the session's voice call,
  // whose token is its child). Born cancelled once end_all has begun.
  rt::CancellationToken session_token() const { return all_.child(); }
  // Starts a session's or a voice call's task on `executor`; false, with the task never started, once
  // end_all has begun.
  [[nodiscard]] bool start(asio::any_io_executor executor, asio::awaitable<void> task);
  bool ending() const { return all_.is_cancelled(); }

  // Refuses new tasks, cancels every session and waits up to `grace` for their endings; whatever is
  // still running then is aborted and awaited.
  asio::awaitable<void> end_all(std::chrono::milliseconds grace);

  // Session and voice tasks started and not yet ended.
  std::size_t running() const { return scope_.size(); }

 private:
  rt::TaskScope scope_;
  rt::CancellationToken all_;  // cancelled by end_all alone
};

}  // namespace qx_host
