#pragma once

// The tasks of the host's viewer sessions: every accepted viewer's bridge and every voice call, in one
// task scope. The host loop ends them all through end_all before it returns, so each session runs its
// ending (its peer removed, the agent released with its folder) while the runtime still runs.
//
// Reached from the relay session, the window thread and the sessions' own tasks; the peers and their
// tokens live in HostState, so every method here follows the notify convention of HostShared.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "proto/link_msg.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task_scope.hpp"

namespace qx_host {

class HostShared;

// How long the host loop waits for the sessions to run their endings before it aborts what is left.
inline constexpr std::chrono::milliseconds SESSIONS_END_GRACE{1'000};

class HostSessions {
 public:
  explicit HostSessions(HostShared& shared) : shared_(shared) {}
  HostSessions(const HostSessions&) = delete;
  HostSessions& operator=(const HostSessions&) = delete;

  // A peer for the viewer and its bridge task. Notifies. Nothing happens without a runtime or once
  // end_all has begun.
  void start_session(const proto::ViewerId& viewer, std::string name);
  // Cancels every peer's session token; the peers stay until their tasks end. No notify.
  void disconnect_all();

  // Replaces the viewer's voice session by one in `mode`; without a peer of the viewer only its
  // pending Call requests go. Notifies.
  void start_voice(const proto::ViewerId& viewer, proto::VoiceMode mode);
  // Ends the viewer's voice session and drops its pending Call requests. Notifies.
  void stop_voice(const proto::ViewerId& viewer);
  // Ends every voice session; pending requests stay. Notifies.
  void stop_all_voice();
  // A voice session that ended on its own: the viewer's voice is cleared (and its pending Call
  // requests dropped) only while it still holds `voice`, so a newer session of the viewer stays.
  // Notifies.
  void voice_ended(const proto::ViewerId& viewer, const rt::CancellationToken& voice);

  // Refuses new tasks, cancels every session and waits up to `grace` for their endings; whatever is
  // still running then is aborted and awaited.
  asio::awaitable<void> end_all(std::chrono::milliseconds grace);

  // Session and voice tasks started and not yet ended.
  std::size_t running() const { return scope_.size(); }

 private:
  HostShared& shared_;
  rt::TaskScope scope_;
  std::atomic<bool> ending_{false};
};

}  // namespace qx_host
