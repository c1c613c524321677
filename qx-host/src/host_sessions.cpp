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

bool HostSessions::start(asio::any_io_executor executor, asio::awaitable<void> task) {
  if (ending()) return false;
  return scope_.spawn(executor, std::move(task));
}

asio::awaitable<void> HostSessions::end_all(std::chrono::milliseconds grace) {
  all_.cancel();
  auto joining = scope_.join();
  const bool ended = co_await rt::with_timeout(grace, std::move(joining));
  if (!ended)
    base::log::warn("qx_host", "{} sessions still running after {} ms: aborted", scope_.size(), grace.count());
  auto aborting = scope_.cancel_and_join();
  co_await std::move(aborting);
}

// ---- The session and voice operations of HostShared: their peers in HostState, their tasks in `sessions`.

void HostShared::start_session(const proto::ViewerId& viewer, std::string name) {
  if (sessions.ending()) return;
  auto handle = runtime();
  if (!handle) return;
  rt::CancellationToken session = sessions.session_token();
  const std::uint64_t session_id = add_peer(viewer, name, session);
  // One strand per session: both copy directions of the bridge share its relay stream.
  auto strand = asio::make_strand(handle->executor);
  auto task = host_session_task(shared_from_this(), viewer, std::move(name), session, session_id);
  if (!sessions.start(strand, std::move(task))) remove_peer(session_id);
}

void HostShared::disconnect_all() {
  // Safe under the lock: cancel() resumes waiters through their executors, never inline, so a session
  // task that ends and calls remove_peer cannot run into the lock from here.
  inspect([](const HostState& s) {
    for (const auto& p : s.peers) p.session.cancel();
  });
}

// Cancelling a voice token under the state lock is safe for the same reason as in disconnect_all.
void HostShared::start_voice(const proto::ViewerId& viewer, proto::VoiceMode mode) {
  stop_voice(viewer);
  auto handle = runtime();
  if (!handle) return;
  auto voice = change([&](HostState& s) -> std::optional<rt::CancellationToken> {
    const auto peer = first_peer_of(s, viewer);
    if (peer == s.peers.end()) return std::nullopt;
    rt::CancellationToken token = peer->session.child();
    peer->voice = PeerVoice{mode, token};
    return token;
  });
  if (!voice) return;
  auto strand = asio::make_strand(handle->executor);
  auto task = sound::host_sound_task(shared_from_this(), viewer, mode, *voice);
  if (!sessions.start(strand, std::move(task))) {
    voice->cancel();
    voice_ended(viewer, *voice);
  }
}

void HostShared::stop_voice(const proto::ViewerId& viewer) {
  change([&](HostState& s) {
    retain_without_viewer_call(s.pending, viewer);
    const auto peer = first_peer_of(s, viewer);
    if (peer == s.peers.end() || !peer->voice) return;
    peer->voice->token.cancel();
    peer->voice.reset();
  });
}

void HostShared::stop_all_voice() {
  change([](HostState& s) {
    for (auto& peer : s.peers) {
      if (!peer.voice) continue;
      peer.voice->token.cancel();
      peer.voice.reset();
    }
  });
}

void HostShared::voice_ended(const proto::ViewerId& viewer, const rt::CancellationToken& voice) {
  change([&](HostState& s) {
    const auto peer = first_peer_of(s, viewer);
    if (peer == s.peers.end() || !peer->voice || !(peer->voice->token == voice)) return;
    retain_without_viewer_call(s.pending, viewer);
    peer->voice.reset();
  });
}

}  // namespace qx_host
