#include "screen/session_core.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"
#include "proto/frame.hpp"
#include "screen/screen_texts.hpp"
#include "screen/viewer_input.hpp"

namespace agent::screen {

namespace {

namespace video = proto::video;
namespace to_helper = proto::agent_to_helper;
namespace from_helper = proto::helper_to_agent;
namespace log = base::log;

std::string_view on_off(bool on) { return on ? ON_TEXT : OFF_TEXT; }

bool clipboard_size_ok(const std::string& text) { return !text.empty() && text.size() <= CLIPBOARD_MAX; }

}  // namespace

ScreenSession::ScreenSession(ScreenPorts& ports, ScreenSessionParams params, bool clipboard_allowed,
                             bool privacy_allowed, MonoTime now)
    : ports_(ports),
      params_(params),
      clipboard_allowed_(clipboard_allowed),
      privacy_allowed_(privacy_allowed),
      s_(now),
      seen_names_(params.name_memory) {}

void ScreenSession::handle(SessionEvent event, MonoTime now) {
  std::visit([&](auto& e) { on(e, now); }, event);
  account_stall(now);
  grant_credits();
}

void ScreenSession::tick(MonoTime now) {
  const auto due = [&](std::optional<MonoTime>& at) {
    if (!at || *at > now) return false;
    at.reset();
    return true;
  };
  flush_step(now);
  if (due(s_.relaunch_due) && !s_.viewers.empty() && !s_.helper && !s_.launching) launch();
  if (due(s_.idle_stop_due) && s_.viewers.empty()) discard_helper(now);
  if (due(s_.session_poll_due)) console_session_check(now);
  if (s_.stats_due && *s_.stats_due <= now) {
    if (watching_count() == 0) {
      s_.stats_due.reset();
    } else {
      statistics_step(now);
      s_.stats_due = now + params_.stats_period;
    }
  }
  if (due(s_.keyframe_retry_due)) request_keyframe(now);
  mark_lagging_viewers(now);
  grant_credits();
}

std::optional<MonoTime> ScreenSession::next_deadline() const {
  std::optional<MonoTime> next;
  const auto consider = [&](const std::optional<MonoTime>& at) {
    if (at && (!next || *at < *next)) next = at;
  };
  for (const auto* at : {&s_.stats_due, &s_.session_poll_due, &s_.relaunch_due, &s_.idle_stop_due,
                         &s_.keyframe_retry_due, &s_.flush_retry_due}) {
    consider(*at);
  }
  if (watching_count() >= 2) {
    for (const auto& [id, v] : s_.viewers) consider(v.stream.lag_deadline(params_.lag_limit));
  }
  return next;
}

std::vector<std::string> ScreenSession::viewer_names() const {
  std::vector<std::string> names;
  for (const auto& [id, v] : s_.viewers) {
    if (std::find(names.begin(), names.end(), v.name) == names.end()) names.push_back(v.name);
  }
  return names;
}

// ---- Viewer events

void ScreenSession::on(event::ViewerJoined& e, MonoTime now) {
  ViewerState state{.name = std::move(e.name), .frames = std::move(e.frames), .token = std::move(e.token)};
  s_.viewers.insert_or_assign(e.viewer, std::move(state));
  s_.idle_stop_due.reset();
  update_viewer_list(now);
  if (!s_.session_poll_due && s_.helper && s_.helper->console_session) s_.session_poll_due = now + params_.session_poll;
  if (!s_.helper && !s_.launching) launch();
}

void ScreenSession::on(event::ViewerLeft& e, MonoTime now) { remove_viewer(e.viewer, now); }

void ScreenSession::remove_viewer(std::uint64_t viewer, MonoTime now) {
  auto it = s_.viewers.find(viewer);
  if (it == s_.viewers.end()) return;
  const auto name = it->second.name;
  const bool was_watching = it->second.stream.watching();
  s_.viewers.erase(it);  // its queue sender goes; its token is not cancelled
  seen_names_.mark(name, now);
  if (was_watching) {
    log::info(LOG_TARGET, LOG_VIEW_END, base::quoted_for_log(name));
    release_privacy_when_unwatched(now);
  }
  update_viewer_list(now);
  if (s_.viewers.empty()) {
    s_.session_poll_due.reset();
    s_.failures = 0;
    if (s_.helper) s_.idle_stop_due = now + params_.idle_stop;
  }
}

void ScreenSession::on(event::ViewerControl& e, MonoTime now) {
  const auto id = e.viewer;
  std::visit(base::Overload{
                 [&](const video::StartView&) { start_view(id, now); },
                 [&](const video::StopView&) { stop_view(id, now); },
                 [&](const video::Ack& ack) { handle_frame_ack(id, ack.seq, now); },
                 [&](const video::RequestKeyframe&) {
                   if (auto it = s_.viewers.find(id); it != s_.viewers.end() && it->second.stream.watching()) {
                     it->second.stream.skip_to_keyframe();
                   }
                   request_keyframe(now);
                 },
                 [&](const video::SetPrivacy& p) { handle_privacy_request(id, p.blank, p.lock, now); },
                 [&](const video::SelectMonitor& select) {
                   auto it = s_.viewers.find(id);
                   if (it == s_.viewers.end()) return;
                   it->second.wants_monitors = true;
                   if (it->second.stream.watching()) send_to_helper(to_helper::SelectMonitor{select.index});
                 },
                 [&](const video::MaxBitrate& max) {
                   if (const auto lowered = s_.rate.limit(max.kbps)) {
                     send_to_helper(to_helper::SetRate{STREAM_FPS, *lowered});
                   }
                 },
                 [&](const auto&) {},
             },
             static_cast<proto::VideoMsg::variant&>(e.msg));
}

void ScreenSession::start_view(std::uint64_t viewer, MonoTime now) {
  auto it = s_.viewers.find(viewer);
  if (it == s_.viewers.end() || it->second.stream.watching()) return;
  const bool first = watching_count() == 0;
  auto& v = it->second;
  v.stream.watch();
  log::info(LOG_TARGET, LOG_VIEW_START, base::quoted_for_log(v.name));
  s_.idle_stop_due.reset();
  if (first) {
    s_.stall.restart(now);
    s_.stats_due = now + params_.stats_period;
  } else if (!s_.stats_due) {
    s_.stats_due = now + params_.stats_period;
  }
  if (!s_.helper) {
    if (s_.last_unavailable) queue_to_viewer(viewer, *s_.last_unavailable, now);
    if (!s_.launching) launch();
  } else if (s_.helper->stream.streaming()) {
    if (const auto& header = s_.helper->stream.header()) {
      queue_to_viewer(viewer, video::StreamStart{header->width, header->height, header->encoder}, now);
    } else if (s_.last_unavailable) {
      queue_to_viewer(viewer, *s_.last_unavailable, now);
    }
    request_keyframe(now);
  } else {
    start_streaming(now);
  }
  if (s_.helper && s_.helper->console_session) s_.session_poll_due = now + params_.session_poll;
  if (s_.privacy.any()) queue_to_viewer(viewer, video::PrivacyState{s_.privacy.blank, s_.privacy.lock}, now);
}

void ScreenSession::stop_view(std::uint64_t viewer, MonoTime now) {
  auto it = s_.viewers.find(viewer);
  if (it == s_.viewers.end() || !it->second.stream.watching()) return;
  auto& v = it->second;
  v.stream.unwatch();
  v.pending.clear();
  log::info(LOG_TARGET, LOG_VIEW_END, base::quoted_for_log(v.name));
  release_privacy_when_unwatched(now);
}

void ScreenSession::on(event::ViewerInput& e, MonoTime now) {
  (void)now;
  auto it = s_.viewers.find(e.viewer);
  if (it == s_.viewers.end() || !it->second.stream.watching()) return;
  const auto& name = it->second.name;
  if (std::holds_alternative<proto::input::CtrlAltDel>(e.event)) {
    auto sent = ports_.send_sas();
    if (sent) {
      log::info(LOG_TARGET, LOG_SAS_SENT, base::quoted_for_log(name));
    } else {
      log::warn(LOG_TARGET, LOG_SAS_FAILED, base::quoted_for_log(name), sent.error().text);
      queue_to_viewer(e.viewer, video::Notice{std::string(SAS_FAILED_NOTICE)}, now);
    }
  }
  if (!s_.helper) {
    auto& queued = s_.queued_releases;
    if (is_release(e.event) && queued.size() < QUEUED_RELEASES_MAX &&
        std::find(queued.begin(), queued.end(), e.event) == queued.end()) {
      queued.push_back(e.event);
    }
    return;
  }
  send_to_helper(to_helper::InputEvent{e.event});
}

void ScreenSession::on(event::ViewerClipboard& e, MonoTime now) {
  auto it = s_.viewers.find(e.viewer);
  if (it == s_.viewers.end() || !it->second.stream.watching() || !clipboard_size_ok(e.text) || !s_.helper) return;
  auto& v = it->second;
  if (clipboard_allowed_) {
    log::info(LOG_TARGET, LOG_CLIPBOARD_IN, base::quoted_for_log(v.name), e.text.size());
    send_to_helper(to_helper::SetClipboard{std::move(e.text)});
  } else if (!v.clipboard_notice_sent) {
    v.clipboard_notice_sent = true;
    queue_to_viewer(e.viewer, video::Notice{std::string(CLIPBOARD_OFF_NOTICE)}, now);
  }
}

void ScreenSession::handle_privacy_request(std::uint64_t viewer, bool blank, bool lock, MonoTime now) {
  auto it = s_.viewers.find(viewer);
  if (it == s_.viewers.end() || !it->second.stream.watching() || !s_.helper) return;
  const auto name = base::quoted_for_log(it->second.name);
  if (privacy_allowed_) {
    log::warn(LOG_TARGET, LOG_PRIVACY_SET, on_off(blank), on_off(lock), name);
    send_to_helper(to_helper::SetPrivacy{blank, lock});  // the state follows the helper's answer
  } else {
    log::warn(LOG_TARGET, LOG_PRIVACY_REFUSED, name);
    queue_to_viewer(viewer, video::Notice{std::string(PRIVACY_OFF_NOTICE)}, now);
  }
}

// ---- Helper messages

void ScreenSession::on(event::HelperMessage& e, MonoTime now) {
  if (!s_.helper || e.generation != s_.helper->generation) return;
  std::visit(base::Overload{
                 [&](const from_helper::StreamStart& start) { stream_started(start, now); },
                 [&](const from_helper::Packet& packet) { forward_packet(packet.keyframe, packet.data, now); },
                 [&](const from_helper::Cursor& cursor) {
                   const proto::VideoMsg msg = cursor;
                   for (auto& [id, v] : s_.viewers) {
                     if (v.stream.watching()) send_to_viewer(v, msg);
                   }
                 },
                 [&](const from_helper::Unavailable& unavailable) {
                   s_.helper->stream.forget_header();
                   set_unavailable(unavailable.reason, unavailable.message, now);
                 },
                 [&](const from_helper::DisconnectAll&) {
                   std::string names;
                   for (const auto& name : viewer_names()) {
                     if (!names.empty()) names += ", ";
                     names += base::quoted_for_log(name);
                   }
                   log::warn(LOG_TARGET, LOG_DISCONNECT_ALL, s_.viewers.size(), names);
                   for (auto& [id, v] : s_.viewers) v.token.cancel();
                 },
                 [&](const from_helper::ClipboardText& clip) {
                   const auto watchers = watching_count();
                   if (!clipboard_allowed_ || watchers == 0 || !clipboard_size_ok(clip.text)) return;
                   log::info(LOG_TARGET, LOG_CLIPBOARD_OUT, clip.text.size(), watchers);
                   const auto payload = proto::encode_clipboard_msg(proto::clipboard::Text{clip.text});
                   for (auto& [id, v] : s_.viewers) {
                     if (!v.stream.watching()) continue;
                     // A full or closed queue loses the text for that viewer.
                     (void)v.frames.try_push(OutgoingFrame{proto::Channel::Clipboard, payload});
                   }
                 },
                 [&](const from_helper::PrivacyState& state) {
                   const Privacy reported{state.blank, state.lock};
                   if (watching_count() > 0) {
                     if (reported != s_.privacy) {
                       s_.privacy = reported;
                       broadcast_to_viewers(video::PrivacyState{state.blank, state.lock}, now);
                     }
                   } else if (reported.any()) {
                     // The answer to a request of a viewer that has stopped since: nobody watches, so nothing may stay
                     // blanked or locked.
                     log::warn(LOG_TARGET, LOG_PRIVACY_RELEASED);
                     send_to_helper(to_helper::SetPrivacy{false, false});
                   }
                   if (state.error) {
                     log::warn(LOG_TARGET, LOG_PRIVACY_ERROR, *state.error);
                     broadcast_to_viewers(video::Notice{*state.error}, now);
                   }
                 },
                 [&](const from_helper::Monitors& monitors) {
                   for (auto& [id, v] : s_.viewers) {
                     if (v.stream.watching() && v.wants_monitors) queue_to_viewer(id, monitors, now);
                   }
                 },
             },
             static_cast<const proto::HelperToAgent::variant&>(e.msg));
}

void ScreenSession::stream_started(const proto::video::StreamStart& start, MonoTime now) {
  auto& link = *s_.helper;
  if (!link.encoder) {
    const auto session =
        link.console_session ? fmt::to_string(*link.console_session) : std::string(UNKNOWN_SESSION_TEXT);
    log::info(LOG_TARGET, LOG_HELPER_START, session, start.encoder);
  } else if (*link.encoder != start.encoder) {
    log::warn(LOG_TARGET, LOG_ENCODER_CHANGED, *link.encoder, start.encoder);
  }
  link.encoder = start.encoder;
  s_.last_unavailable.reset();
  s_.failures = 0;
  const bool watched = watching_count() > 0;
  link.stream.header_came(StreamHeader{start.width, start.height, start.encoder}, watched);
  bool monitors_wanted = false;
  for (auto& [id, v] : s_.viewers) {
    if (!v.stream.watching()) continue;
    v.stream.restart();
    monitors_wanted = monitors_wanted || v.wants_monitors;
    queue_to_viewer(id, start, now);
  }
  if (watched) {
    if (!s_.stats_due) s_.stats_due = now + params_.stats_period;
    if (link.console_session) s_.session_poll_due = now + params_.session_poll;
    grant_credits();
  }
  if (monitors_wanted) send_to_helper(to_helper::SelectMonitor{std::nullopt});
}

void ScreenSession::start_streaming(MonoTime now) {
  if (!s_.helper || s_.helper->stream.streaming() || watching_count() == 0) return;
  s_.helper->stream.start();
  send_to_helper(to_helper::Start{STREAM_FPS, s_.rate.rate});
  s_.last_unavailable.reset();
  if (!s_.stats_due) s_.stats_due = now + params_.stats_period;
  if (s_.helper->console_session) s_.session_poll_due = now + params_.session_poll;
}

void ScreenSession::release_privacy_when_unwatched(MonoTime now) {
  if (watching_count() > 0) return;
  if (s_.helper) {
    if (s_.privacy.any()) {
      log::warn(LOG_TARGET, LOG_PRIVACY_RELEASED);
      send_to_helper(to_helper::SetPrivacy{false, false});
      s_.privacy = {};
    }
    send_to_helper(to_helper::Stop{});
    s_.helper->stream.drop();
  }
  s_.stats_due.reset();
  account_stall(now);
}

void ScreenSession::set_unavailable(proto::ScreenUnavailable reason, std::string message, MonoTime now) {
  if (s_.last_unavailable && s_.last_unavailable->reason == reason && s_.last_unavailable->message == message) return;
  log::warn(LOG_TARGET, LOG_UNAVAILABLE, proto::screen_unavailable_name(reason), message);
  s_.last_unavailable = video::Unavailable{reason, std::move(message)};
  broadcast_to_viewers(*s_.last_unavailable, now);
}

void ScreenSession::send_to_helper(proto::AgentToHelper msg) {
  if (s_.helper) s_.helper->connection.send(std::move(msg));  // lost with a helper that is going anyway
}

void ScreenSession::broadcast_to_viewers(const proto::VideoMsg& msg, MonoTime now) {
  for (auto& [id, v] : s_.viewers) {
    if (v.stream.watching()) queue_to_viewer(id, msg, now);
  }
}

std::size_t ScreenSession::watching_count() const {
  return static_cast<std::size_t>(std::count_if(s_.viewers.begin(), s_.viewers.end(),
                                                [](const auto& entry) { return entry.second.stream.watching(); }));
}

}  // namespace agent::screen
