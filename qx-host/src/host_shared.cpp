#include "host_shared.hpp"

#include <algorithm>

#include "agent/sas.hpp"
#include "host_services.hpp"

namespace qx_host {

void retain_without_viewer(std::vector<PendingRequest>& pending, const proto::ViewerId& viewer) {
  std::erase_if(pending, [&](const PendingRequest& p) { return p.viewer == viewer; });
}

void retain_without_viewer_call(std::vector<PendingRequest>& pending, const proto::ViewerId& viewer) {
  std::erase_if(pending, [&](const PendingRequest& p) { return p.viewer == viewer && p.kind == RequestKind::Call; });
}

void append_chat_line(HostState& state, ChatLine line) {
  const bool full = state.chat.size() >= MAX_CHAT_LINES;
  state.chat.push_back(std::move(line));
  if (full) state.chat.pop_front();
}

UiSnapshot snapshot_of(const HostState& s) {
  UiSnapshot snap;
  snap.status = s.status;
  snap.label = s.label;
  if (!s.pending.empty()) snap.prompt = Prompt{s.pending.front().kind, s.pending.front().name};
  for (const auto& p : s.peers) snap.peer_names.push_back(p.name);
  snap.chat.assign(s.chat.begin(), s.chat.end());
  for (auto it = s.peers.rbegin(); it != s.peers.rend(); ++it) {
    if (it->voice) {
      snap.voice = it->voice->mode;
      break;
    }
  }
  snap.quit = s.quit;
  return snap;
}

HostShared::HostShared(Config config, HostMode mode, std::shared_ptr<agent::HelperLauncher> launcher, Notifier notify)
    : HostShared(std::move(config), std::move(mode), std::move(launcher), std::move(notify), HostMsgQueue::make()) {}

HostShared::HostShared(Config config_, HostMode mode_, std::shared_ptr<agent::HelperLauncher> launcher_,
                       Notifier notify_, HostMsgQueue::Ends queue)
    : config(std::move(config_)),
      mode(std::move(mode_)),
      launcher(std::move(launcher_)),
      outbox(std::move(queue.sender)),
      prompt_pending(std::make_shared<std::atomic<bool>>(false)),
      notify(notify_ ? std::move(notify_) : Notifier([] {})),
      services(std::make_shared<HostServices>()),
      outbox_rx_(std::move(queue.receiver)) {
  if (const auto* attended = std::get_if<mode::Attended>(&mode)) state_.resume = attended->resume;
}

std::optional<HostMsgQueue::Receiver> HostShared::take_outbox_rx() {
  std::lock_guard lock(outbox_rx_mutex_);
  return std::exchange(outbox_rx_, std::nullopt);
}

void HostShared::set_runtime(rt::RuntimeHandle handle) {
  std::lock_guard lock(runtime_mutex_);
  runtime_ = std::move(handle);
}

std::optional<rt::RuntimeHandle> HostShared::runtime() const {
  std::lock_guard lock(runtime_mutex_);
  return runtime_;
}

void HostShared::update_prompt_flag(const HostState& state) const {
  prompt_pending->store(!state.pending.empty(), std::memory_order_seq_cst);
}

void HostShared::set_status(std::string reason) {
  change([&](HostState& s) {
    s.status = status::Disconnected{std::move(reason)};
    s.pending.clear();
  });
}

void HostShared::set_waiting(std::string shown_number, std::string label, proto::ResumeTicket resume) {
  change([&](HostState& s) {
    s.status = status::Waiting{std::move(shown_number)};
    s.label = std::move(label);
    s.resume = std::move(resume);
  });
}

std::optional<proto::ResumeTicket> HostShared::resume() const {
  return inspect([](const HostState& s) { return s.resume; });
}

void HostShared::add_chat_line(ChatLine line) {
  change([&](HostState& s) { append_chat_line(s, std::move(line)); });
}

void HostShared::set_quit() {
  change([](HostState& s) { s.quit = true; });
}

std::uint64_t HostShared::add_peer(const proto::ViewerId& viewer, std::string name, rt::CancellationToken session) {
  const std::uint64_t id = next_session_id_.fetch_add(1);
  change([&](HostState& s) { s.peers.push_back(Peer{id, std::move(name), std::nullopt, std::move(session), viewer}); });
  return id;
}

void HostShared::remove_peer(std::uint64_t session_id) {
  change([&](HostState& s) {
    const auto it =
        std::find_if(s.peers.begin(), s.peers.end(), [&](const Peer& p) { return p.session_id == session_id; });
    if (it == s.peers.end()) return;
    const proto::ViewerId viewer = it->viewer;
    s.peers.erase(it);
    const bool viewer_remains =
        std::any_of(s.peers.begin(), s.peers.end(), [&](const Peer& p) { return p.viewer == viewer; });
    if (!viewer_remains) retain_without_viewer(s.pending, viewer);
    if (s.peers.empty()) s.chat.clear();
  });
}

void HostShared::viewer_gone(const proto::ViewerId& viewer) {
  change([&](HostState& s) {
    retain_without_viewer(s.pending, viewer);
    // Cancelling under the lock never runs a waiter here: waiters resume through their executors.
    for (const auto& p : s.peers) {
      if (p.viewer == viewer) p.session.cancel();
    }
  });
}

bool HostShared::add_pending(const proto::ViewerId& viewer, std::string name, RequestKind kind, std::string detail) {
  return change([&](HostState& s) {
    if (s.pending.size() >= MAX_PENDING) return false;
    if (std::any_of(s.pending.begin(), s.pending.end(), [&](const PendingRequest& p) { return p.kind == kind; })) {
      return false;
    }
    s.pending.push_back(PendingRequest{std::move(name), std::move(detail), viewer, kind});
    return true;
  });
}

proto::HostRole HostShared::host_role() const {
  if (const auto* registered = std::get_if<mode::Registered>(&mode)) {
    return proto::role::Registered{registered->id, registered->secret};
  }
  const auto& attended = std::get<mode::Attended>(mode);
  return proto::role::Attended{attended.invite_code, resume()};
}

void HostShared::send_notice(const proto::ViewerId& viewer, std::string text) const {
  // A closed queue (the reconnect loop has ended) discards the notice, as intended.
  (void)outbox.try_push(proto::HostMsg(proto::host::Notice{viewer, std::move(text)}));
}

UiSnapshot HostShared::ui_snapshot() const { return inspect(snapshot_of); }

std::optional<std::string> HostShared::peer_name(const proto::ViewerId& viewer) const {
  return inspect([&](const HostState& s) -> std::optional<std::string> {
    for (const auto& p : s.peers) {
      if (p.viewer == viewer) return p.name;
    }
    return std::nullopt;
  });
}

std::vector<PendingRequest> HostShared::pending_requests() const {
  return inspect([](const HostState& s) { return s.pending; });
}

std::vector<Peer> HostShared::peers() const {
  return inspect([](const HostState& s) { return s.peers; });
}

std::shared_ptr<HostShared> new_host_shared(Config config, HostMode mode,
                                            std::shared_ptr<agent::HelperLauncher> launcher, Notifier notify) {
  return std::make_shared<HostShared>(std::move(config), std::move(mode), std::move(launcher), std::move(notify));
}

std::shared_ptr<HostShared> new_service_shared(Config config, HostMode mode,
                                               std::shared_ptr<agent::HelperLauncher> launcher) {
  auto shared = new_host_shared(std::move(config), std::move(mode), std::move(launcher), [] {});
  shared->services->send_sas = [] { return agent::send_sas(); };
  return shared;
}

}  // namespace qx_host
