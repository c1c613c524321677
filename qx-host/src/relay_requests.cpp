#include "relay_requests.hpp"

#include "accounts/store.hpp"
#include "base/log.hpp"
#include "host_services.hpp"
#include "qx_host/elevated_restart.hpp"
#include "qx_host/win_helpers.hpp"
#include "runtime/blocking.hpp"
#include "system_info.hpp"
#include "text_rules.hpp"
#include "texts.hpp"

namespace qx_host {

namespace {

constexpr std::string_view LOG_TARGET = "qx_host";

bool is_attended(const HostShared& shared) { return std::holds_alternative<mode::Attended>(shared.mode); }

void queue(const HostShared& shared, proto::HostMsg msg) {
  // A closed queue (the reconnect loop has ended) discards the message, as intended.
  (void)shared.outbox.try_push(std::move(msg));
}

void deny(const HostShared& shared, const proto::ViewerId& viewer) { queue(shared, proto::host::Deny{viewer}); }

// Starts `job` on the runtime's blocking pool, detached; without a runtime there is nowhere to run it.
template <class F>
void run_detached(const HostShared& shared, F job) {
  auto runtime = shared.runtime();
  if (!runtime || !runtime->pool) return;
  (void)rt::spawn_blocking(*runtime->pool, std::move(job));
}

class RequestHandler {
 public:
  explicit RequestHandler(HostShared& shared) : shared_(shared), attended_(is_attended(shared)) {}

  void operator()(proto::relay::Assigned& m) const {
    std::string label = clean_label(m.label, LABEL_LIMIT);
    std::string shown = group_by_three(m.number);
    shared_.set_waiting(std::move(shown), std::move(label), proto::ResumeTicket{std::move(m.number), m.token});
  }

  void operator()(proto::relay::ConnectRequest& m) const {
    std::string name = sanitize_peer_name(m.name);
    if (!attended_) {
      shared_.start_session(m.viewer, std::move(name));
      return;
    }
    const bool queued = shared_.add_pending(m.viewer, std::move(name), RequestKind::Connect, "");
    if (!queued) deny(shared_, m.viewer);
  }

  void operator()(proto::relay::ViewerGone& m) const { shared_.viewer_gone(m.viewer); }

  void operator()(proto::relay::Chat& m) const {
    std::string name = sanitize_peer_name(m.name);
    std::string text = clean_chat_text(truncate_to_2000_bytes(m.text));
    if (!attended_) {
      auto job = [shared = shared_.shared_from_this(), name = std::move(name), text = std::move(text)]() mutable {
        console_message_job(*shared, std::move(name), std::move(text));
      };
      run_console_job(std::move(job));
      return;
    }
    shared_.add_chat_line(ChatLine{std::move(text), std::move(name)});
  }

  void operator()(proto::relay::Sound& m) const {
    const auto name = shared_.peer_name(m.viewer);
    if (!name) return;
    if (m.mode == proto::VoiceMode::Stop) {
      shared_.stop_voice(m.viewer);
      return;
    }
    if (!attended_) {
      shared_.send_notice(m.viewer, std::string(texts::NO_SOUND_WHEN_REGISTERED));
      deny(shared_, m.viewer);
      return;
    }
    if (m.mode == proto::VoiceMode::Listen) {
      shared_.start_voice(m.viewer, proto::VoiceMode::Listen);
      return;
    }
    if (shared_.add_pending(m.viewer, *name, RequestKind::Call, "")) {
      shared_.send_notice(m.viewer, std::string(texts::CALL_ASKED));
    } else {
      shared_.send_notice(m.viewer, std::string(texts::ALREADY_ASKING));
      deny(shared_, m.viewer);
    }
  }

  void operator()(proto::relay::Elevate& m) const {
    const auto name = shared_.peer_name(m.viewer);
    if (!name) return;
    if (shared_.services->is_elevated()) {
      shared_.send_notice(m.viewer, std::string(texts::ALREADY_ELEVATED));
      return;
    }
    if (!attended_) return;
    if (!shared_.add_pending(m.viewer, *name, RequestKind::Elevate, "")) {
      shared_.send_notice(m.viewer, std::string(texts::ALREADY_ASKING));
    }
  }

  void operator()(proto::relay::PrepareRestart& m) const {
    if (!shared_.peer_name(m.viewer)) return;
    const auto argument = again_argument(shared_);
    if (!argument) return;
    const auto& services = *shared_.services;
    auto exe = services.own_exe();
    if (!exe) {
      base::log::warn(LOG_TARGET, texts::OWN_PATH_UNKNOWN, exe.error().text);
      return;
    }
    set_run_once(quote_arg(exe->string()) + " " + *argument, services.run_once_entry());
  }

  void operator()(proto::relay::RegisterRequest& m) const {
    if (!attended_) return;
    const auto name = shared_.peer_name(m.viewer);
    if (!name || !is_valid_setup_code(m.code)) return;
    if (!shared_.add_pending(m.viewer, *name, RequestKind::Register, std::move(m.code))) {
      shared_.send_notice(m.viewer, std::string(texts::ALREADY_ASKING));
    }
  }

  void operator()(proto::relay::WakeOnLan& m) const {
    if (attended_) return;
    auto job = [mac = m.mac, to = shared_.services->wake_on_lan_to] { send_wake_on_lan(mac, to); };
    run_detached(shared_, std::move(job));
  }

  // The relay session keeps these; the registration exchange reads DeviceRegistered.
  void operator()(proto::relay::DeviceRegistered&) const {}
  void operator()(proto::relay::Outdated&) const {}
  void operator()(proto::relay::Busy&) const {}
  void operator()(proto::relay::Revoked&) const {}
  void operator()(proto::relay::Ping&) const {}

 private:
  // Console boxes are bounded: a flood of chat lines must not become a flood of threads.
  template <class F>
  void run_console_job(F job) const {
    const auto& services = *shared_.services;
    auto running = services.console_messages_running;
    if (running->fetch_add(1) >= services.console_message_jobs) {
      running->fetch_sub(1);
      base::log::debug(LOG_TARGET, "console message dropped: {} already showing", services.console_message_jobs);
      return;
    }
    auto counted = [running, job = std::move(job)]() mutable {
      struct Done {
        std::atomic<std::size_t>& running;
        ~Done() { running.fetch_sub(1); }
      } done{*running};
      job();
    };
    auto runtime = shared_.runtime();
    if (!runtime || !runtime->pool || !rt::spawn_blocking(*runtime->pool, std::move(counted))) running->fetch_sub(1);
  }

  HostShared& shared_;
  bool attended_;
};

}  // namespace

std::string sanitize_peer_name(std::string_view name) {
  if (accounts::valid_user_name(name)) return std::string(name);
  return std::string(texts::PEER_NAME_FALLBACK);
}

void handle_relay_msg(HostShared& shared, proto::RelayMsg msg) { std::visit(RequestHandler(shared), msg); }

void HostShared::answer_consent(bool accept) {
  auto request = with_state([](HostState& s) -> std::optional<PendingRequest> {
    if (s.pending.empty()) return std::nullopt;
    PendingRequest first = std::move(s.pending.front());
    s.pending.erase(s.pending.begin());
    return first;
  });
  if (!request) return;
  if (!runtime()) return;  // the reconnect loop stores it before any request can arrive

  const proto::ViewerId viewer = request->viewer;
  switch (request->kind) {
    case RequestKind::Connect:
      if (accept) {
        start_session(viewer, std::move(request->name));
      } else {
        deny(*this, viewer);
      }
      break;
    case RequestKind::Call:
      if (accept) {
        start_voice(viewer, proto::VoiceMode::Call);
      } else {
        send_notice(viewer, std::string(texts::REFUSED));
        deny(*this, viewer);
      }
      break;
    case RequestKind::Elevate:
      if (accept) {
        auto job = [shared = shared_from_this(), viewer] { elevation_job(shared, viewer); };
        run_detached(*this, std::move(job));
      } else {
        send_notice(viewer, std::string(texts::REFUSED));
      }
      break;
    case RequestKind::Register:
      if (accept) {
        auto job = [shared = shared_from_this(), viewer, code = std::move(request->detail)]() mutable {
          registration_job(shared, viewer, std::move(code));
        };
        run_detached(*this, std::move(job));
      } else {
        send_notice(viewer, std::string(texts::REFUSED));
      }
      break;
  }
  notify();
}

void HostShared::send_chat(std::string_view typed) {
  const std::string text(truncate_to_2000_bytes(trim_white_space(typed)));
  if (text.empty()) return;
  change([&](HostState& s) {
    for (const auto& peer : s.peers) queue(*this, proto::host::Chat{peer.viewer, text});
    append_chat_line(s, ChatLine{text, std::nullopt});
  });
}

void registration_job(std::shared_ptr<HostShared> shared, proto::ViewerId viewer, std::string code) {
  const auto* attended = std::get_if<mode::Attended>(&shared->mode);
  if (!attended) return;
  shared->send_notice(viewer, std::string(texts::REGISTERING));
  const std::string parameters = "install --code " + code + " " + attended->relaunch_args;
  const auto& services = *shared->services;
  auto ended = run_elevated(parameters, true, services.elevate, services.own_exe);
  std::string_view outcome = texts::REGISTER_DECLINED;
  if (ended) outcome = *ended == 0 ? texts::REGISTERED : texts::REGISTER_FAILED;
  shared->send_notice(viewer, std::string(outcome));
}

void console_message_job(HostShared& shared, std::string name, std::string text) {
  send_console_message(name + std::string(texts::CONSOLE_TITLE_SUFFIX), text, *shared.services->messenger);
}

}  // namespace qx_host
