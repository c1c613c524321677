#pragma once

// The one record that the window (or the service), the relay session, the per-viewer tasks and the
// blocking jobs share, held through a shared_ptr. Fixed start-up facts, the queue of messages for the
// relay, and HostState behind one mutex.
//
// The notify convention of every method that changes HostState: lock, change, update_prompt_flag,
// unlock, then notify() — never under the lock, so a notifier may itself take the lock.
//
// Lock order: `state` is never held while the outbox receiver, the runtime slot or the agent slot is
// taken. Sections under `state` are short and never wait.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "host_sessions.hpp"
#include "proto/link_msg.hpp"
#include "qx_host/config.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace agent {
class HelperLauncher;  // how the screen session starts the helper process
}

namespace qx_host {

struct AgentInstance;  // the in-process agent, made by the bridge on the first accepted viewer
struct HostServices;   // what the host's requests and jobs reach outside it; tests replace parts of it

inline constexpr std::size_t MAX_PENDING = 4;
inline constexpr std::size_t MAX_CHAT_LINES = 200;

namespace mode {
struct Attended {                             // window mode
  std::string relaunch_args;                  // repeated on every self-restart: `--config "<path>"` or empty
  std::optional<std::string> invite_code;     // from the executable's own file name
  std::optional<proto::ResumeTicket> resume;  // from a valid --again ticket
  bool operator==(const Attended&) const = default;
};
struct Registered {  // service mode, from the device record
  std::string id;
  DeviceSecret secret{};
  bool operator==(const Registered&) const = default;
};
}  // namespace mode

struct HostMode : std::variant<mode::Attended, mode::Registered> {
  using variant::variant;
};

namespace status {
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Disconnected {
  std::string reason;
  bool operator==(const Disconnected&) const = default;
};
struct Waiting {
  std::string number;  // grouped by three, as shown
  bool operator==(const Waiting&) const = default;
};
}  // namespace status

// Variant indexes are the status values: Connecting 0, Disconnected 1, Waiting 2.
struct HostStatus : std::variant<status::Connecting, status::Disconnected, status::Waiting> {
  using variant::variant;
};

enum class RequestKind : std::uint8_t { Connect = 0, Call = 1, Elevate = 2, Register = 3 };

struct PendingRequest {
  std::string name;    // the viewer's display name
  std::string detail;  // the registration code for Register, else empty
  proto::ViewerId viewer{};
  RequestKind kind = RequestKind::Connect;
  bool operator==(const PendingRequest&) const = default;
};

// A peer's voice task: its mode and its token (a child of the session's token).
struct PeerVoice {
  proto::VoiceMode mode = proto::VoiceMode::Stop;
  rt::CancellationToken token;
};

// A viewer with an open session. A viewer may have more than one; `session_id` tells them apart.
struct Peer {
  std::uint64_t session_id = 0;
  std::string name;
  std::optional<PeerVoice> voice;
  rt::CancellationToken session;
  proto::ViewerId viewer{};
};

struct ChatLine {
  std::string text;
  std::optional<std::string> from;  // the viewer's display name; none for a line written on this PC
  bool operator==(const ChatLine&) const = default;
};

struct HostState {
  HostStatus status;
  std::string label;                    // at most 40 characters, no control characters
  std::vector<PendingRequest> pending;  // oldest first; at most 4, at most one per kind
  std::vector<Peer> peers;              // in the order the sessions started
  std::deque<ChatLine> chat;            // oldest first; at most 200
  std::optional<proto::ResumeTicket> resume;
  bool quit = false;
};

struct Prompt {
  RequestKind kind = RequestKind::Connect;
  std::string name;
  bool operator==(const Prompt&) const = default;
};

// A copy of what the window draws, taken under the lock.
struct UiSnapshot {
  HostStatus status;
  std::string label;
  std::optional<Prompt> prompt;  // the oldest pending request
  std::vector<std::string> peer_names;
  std::vector<ChatLine> chat;
  std::optional<proto::VoiceMode> voice;  // of the last peer that has one
  bool quit = false;
};

using HostMsgQueue = rt::AsyncQueue<proto::HostMsg>;
using Notifier = std::function<void()>;

// What the window draws of `state`.
UiSnapshot snapshot_of(const HostState& state);
// Removes every pending request of `viewer`, keeping the order of the others.
void retain_without_viewer(std::vector<PendingRequest>& pending, const proto::ViewerId& viewer);
// Removes `viewer`'s pending requests of kind Call.
void retain_without_viewer_call(std::vector<PendingRequest>& pending, const proto::ViewerId& viewer);
// Appends a chat line, dropping the oldest when the log already held 200 or more.
void append_chat_line(HostState& state, ChatLine line);

// The agent slot: the bridge holds `lock` (a one-permit semaphore) across the waits of creating the
// agent; never taken together with `state`.
struct AgentSlot {
  rt::Semaphore lock{1};
  std::weak_ptr<AgentInstance> instance;  // guarded by `lock`
};

class HostShared : public std::enable_shared_from_this<HostShared> {
 public:
  HostShared(Config config, HostMode mode, std::shared_ptr<agent::HelperLauncher> launcher, Notifier notify);
  HostShared(const HostShared&) = delete;
  HostShared& operator=(const HostShared&) = delete;

  const Config config;
  const HostMode mode;
  const std::shared_ptr<agent::HelperLauncher> launcher;
  // Any thread may queue for the relay; pushing never blocks, and after the receiver is gone a push
  // is silently discarded.
  const HostMsgQueue::Sender outbox;
  // True exactly while a request is pending; written under `state` with a seq_cst store, read
  // without a lock (the screen session holds a copy of the pointer).
  const std::shared_ptr<std::atomic<bool>> prompt_pending;
  const Notifier notify;  // the redraw request; does nothing in service mode
  AgentSlot agent;
  // Set up before the host loop starts (tests replace parts of it); read-only afterwards.
  const std::shared_ptr<HostServices> services;
  // The tasks of the viewers' bridges and voice calls; the host loop ends them.
  HostSessions sessions;

  // The receiving end of `outbox`, once: the reconnect loop takes it.
  [[nodiscard]] std::optional<HostMsgQueue::Receiver> take_outbox_rx();
  void set_runtime(rt::RuntimeHandle handle);
  std::optional<rt::RuntimeHandle> runtime() const;

  // status := Disconnected(reason); every pending request dropped (nothing is sent for them). Peers,
  // chat and resume stay. Notifies.
  void set_status(std::string reason);
  // The relay's Assigned: status := Waiting(the number as shown), the organisation label, and the ticket
  // the next Hello sends back. Notifies.
  void set_waiting(std::string shown_number, std::string label, proto::ResumeTicket resume);
  // The ticket the next Hello sends back, if any.
  std::optional<proto::ResumeTicket> resume() const;
  // A line in the chat log, the oldest dropped beyond 200. Notifies.
  void add_chat_line(ChatLine line);
  // The elevated restart has started: the window closes itself. Notifies.
  void set_quit();
  // Appends a peer for a new session and returns its session id. Notifies.
  [[nodiscard]] std::uint64_t add_peer(const proto::ViewerId& viewer, std::string name, rt::CancellationToken session);
  // The end of one session: removes that session's peer only; the viewer's pending requests go when no
  // other peer of the viewer remains; the chat log is cleared when no peer remains. Notifies.
  void remove_peer(std::uint64_t session_id);
  // The viewer has gone: its pending requests are dropped and every session of it is cancelled.
  // Notifies.
  void viewer_gone(const proto::ViewerId& viewer);
  // Refused (false) when 4 are pending or one of the same kind is, whoever asked. Notifies either way.
  [[nodiscard]] bool add_pending(const proto::ViewerId& viewer, std::string name, RequestKind kind, std::string detail);
  // What the next Hello says about this host.
  proto::HostRole host_role() const;
  // Queues a Notice for the viewer; takes no lock, no notify.
  void send_notice(const proto::ViewerId& viewer, std::string text) const;
  UiSnapshot ui_snapshot() const;
  // The name of the viewer's first peer.
  std::optional<std::string> peer_name(const proto::ViewerId& viewer) const;
  // Copies of the pending requests, oldest first, and of the peers, in the order their sessions started.
  std::vector<PendingRequest> pending_requests() const;
  std::vector<Peer> peers() const;

  // ---- Sessions and voice calls: the peers here, their tasks in `sessions` (host_sessions.cpp).

  // A peer for the viewer and its bridge task. Notifies. Nothing happens without a runtime or once the
  // sessions are ending.
  void start_session(const proto::ViewerId& viewer, std::string name);
  // Cancels every peer's session token; the peers stay until their tasks end. No notify.
  void disconnect_all();
  // Replaces the viewer's voice session by one in `mode`; without a peer of the viewer only its pending
  // Call requests go. Notifies.
  void start_voice(const proto::ViewerId& viewer, proto::VoiceMode mode);
  // Ends the viewer's voice session and drops its pending Call requests. Notifies.
  void stop_voice(const proto::ViewerId& viewer);
  // Ends every voice session; pending requests stay. Notifies.
  void stop_all_voice();
  // A voice session that ended on its own: the viewer's voice is cleared (and its pending Call requests
  // dropped) only while it still holds `voice`, so a newer session of the viewer stays. Notifies.
  void voice_ended(const proto::ViewerId& viewer, const rt::CancellationToken& voice);

  // ---- Relay requests, consent and chat (made through new_host_shared: they need shared_from_this).

  // The customer's answer to the oldest pending request, from the window thread: accepted, it starts
  // the session, call, elevated restart or registration; refused, the viewer is told. Nothing pending,
  // or no runtime stored yet: nothing happens and nothing is redrawn. Notifies once.
  void answer_consent(bool accept);
  // A line typed on this PC: white space trimmed, cut to 2000 bytes; unless empty, one Chat per peer and
  // the line in the log (from: none). Notifies.
  void send_chat(std::string_view text);

 private:
  // prompt_pending := pending is not empty. Called with the lock held.
  void update_prompt_flag(const HostState& state) const;

  // Runs `f` on the locked state, then follows the notify convention; returns what `f` returns.
  template <class F>
  auto change(F&& f) -> std::invoke_result_t<F, HostState&> {
    struct NotifyOnExit {
      const Notifier& notify;
      ~NotifyOnExit() { notify(); }
    } notify_after_unlock{notify};
    return with_state(std::forward<F>(f));
  }
  // Runs `f` on the locked state for a read; no notify.
  template <class F>
  auto inspect(F&& f) const -> std::invoke_result_t<F, const HostState&> {
    std::lock_guard lock(state_mutex_);
    return f(state_);
  }
  // Lock, change, update the prompt flag, unlock — and no notify: for a caller that does more work
  // after the change and notifies once at its end.
  template <class F>
  auto with_state(F&& f) -> std::invoke_result_t<F, HostState&> {
    std::lock_guard lock(state_mutex_);
    struct FlagOnExit {
      const HostShared& self;
      const HostState& state;
      ~FlagOnExit() { self.update_prompt_flag(state); }
    } flag{*this, state_};
    return f(state_);
  }

  mutable std::mutex state_mutex_;
  HostState state_;
  std::mutex outbox_rx_mutex_;
  std::optional<HostMsgQueue::Receiver> outbox_rx_;
  mutable std::mutex runtime_mutex_;
  std::optional<rt::RuntimeHandle> runtime_;
  std::atomic<std::uint64_t> next_session_id_{1};

  HostShared(Config config, HostMode mode, std::shared_ptr<agent::HelperLauncher> launcher, Notifier notify,
             HostMsgQueue::Ends queue);
};

// Window mode: `notify` asks the window for a new frame.
std::shared_ptr<HostShared> new_host_shared(Config config, HostMode mode,
                                            std::shared_ptr<agent::HelperLauncher> launcher, Notifier notify);
// Service mode: nothing to redraw.
std::shared_ptr<HostShared> new_service_shared(Config config, HostMode mode,
                                               std::shared_ptr<agent::HelperLauncher> launcher);

}  // namespace qx_host
