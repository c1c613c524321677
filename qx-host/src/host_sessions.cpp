#include "host_sessions.hpp"

#include <algorithm>
#include <asio/strand.hpp>
#include <optional>

#include "agent_bridge.hpp"
#include "base/log.hpp"
#include "host_shared.hpp"
#include "runtime/race.hpp"
#include "sound/voice_call.hpp"

namespace qx_host {

namespace {

// The viewer's voice lives on its first peer.
std::vector<Peer>::iterator first_peer_of(HostState& s, const proto::ViewerId& viewer) {
  return std::find_if(s.peers.begin(), s.peers.end(), [&](const Peer& p) { return p.viewer == viewer; });
}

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

// Cancelling a voice token under the state lock is safe for the same reason as in disconnect_all.
void HostSessions::start_voice(const proto::ViewerId& viewer, proto::VoiceMode mode) {
  stop_voice(viewer);
  auto handle = shared_.runtime();
  if (!handle) return;
  auto voice = shared_.change([&](HostState& s) -> std::optional<rt::CancellationToken> {
    const auto peer = first_peer_of(s, viewer);
    if (peer == s.peers.end()) return std::nullopt;
    rt::CancellationToken token = peer->session.child();
    peer->voice = PeerVoice{mode, token};
    return token;
  });
  if (!voice) return;
  auto strand = asio::make_strand(handle->executor);
  auto task = sound::host_sound_task(shared_.shared_from_this(), viewer, mode, *voice);
  if (!scope_.spawn(strand, std::move(task))) {
    voice->cancel();
    voice_ended(viewer, *voice);
  }
}

void HostSessions::stop_voice(const proto::ViewerId& viewer) {
  shared_.change([&](HostState& s) {
    retain_without_viewer_call(s.pending, viewer);
    const auto peer = first_peer_of(s, viewer);
    if (peer == s.peers.end() || !peer->voice) return;
    peer->voice->token.cancel();
    peer->voice.reset();
  });
}

void HostSessions::stop_all_voice() {
  shared_.change([](HostState& s) {
    for (auto& peer : s.peers) {
      if (!peer.voice) continue;
      peer.voice->token.cancel();
      peer.voice.reset();
    }
  });
}

void HostSessions::voice_ended(const proto::ViewerId& viewer, const rt::CancellationToken& voice) {
  shared_.change([&](HostState& s) {
    const auto peer = first_peer_of(s, viewer);
    if (peer == s.peers.end() || !peer->voice || !(peer->voice->token == voice)) return;
    retain_without_viewer_call(s.pending, viewer);
    peer->voice.reset();
  });
}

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
