#include "host_sessions.hpp"

#include <asio/strand.hpp>

#include "agent_bridge.hpp"
#include "base/log.hpp"
#include "host_shared.hpp"
#include "runtime/race.hpp"

namespace qx_host {

namespace {

constexpr std::string_view VOICE_LOG_TARGET = "qx_host::sound";

}  // namespace

void HostSessions::start_session(const proto::ViewerId& viewer, std::string name) {
  if (ending_.load()) return;
  auto handle = shared_.runtime();
  if (!handle) return;
  rt::CancellationToken session;
  const std::uint64_t session_id = shared_.add_peer(viewer, name, session);
  // One strand per session: both copy directions of the bridge share its relay stream.
  auto strand = asio::make_strand(handle->executor);
  auto task = host_session_task(shared_.shared_from_this(), viewer, std::move(name), session, session_id);
  if (!scope_.spawn(strand, std::move(task))) shared_.remove_peer(session_id);
}

void HostSessions::disconnect_all() {
  // Safe under the lock: cancel() resumes waiters through their executors, never inline, so a session
  // task that ends and calls remove_peer cannot run into the lock from here.
  shared_.inspect([](const HostState& s) {
    for (const auto& p : s.peers) p.session.cancel();
  });
}

// Voice calls are not built yet: the requests are only noted.
void HostSessions::start_voice(const proto::ViewerId&, proto::VoiceMode mode) {
  base::log::debug(VOICE_LOG_TARGET, "voice ({}) not available", static_cast<unsigned>(mode));
}

void HostSessions::stop_voice(const proto::ViewerId&) {
  base::log::debug(VOICE_LOG_TARGET, "voice stop: none running");
}

void HostSessions::stop_all_voice() { base::log::debug(VOICE_LOG_TARGET, "voice stop for all: none running"); }

asio::awaitable<void> HostSessions::end_all(std::chrono::milliseconds grace) {
  ending_.store(true);
  disconnect_all();
  auto joining = scope_.join();
  const bool ended = co_await rt::with_timeout(grace, std::move(joining));
  if (!ended)
    base::log::warn("qx_host", "{} sessions still running after {} ms: aborted", scope_.size(), grace.count());
  auto aborting = scope_.cancel_and_join();
  co_await std::move(aborting);
}

}  // namespace qx_host
