// The screen session's hold on its helper: launch, restart with backoff, idle stop, console-session changes and
// the viewer list the helper shows.

#include <fmt/format.h>

#include "base/log.hpp"
#include "screen/screen_texts.hpp"
#include "screen/session_core.hpp"

namespace agent::screen {

namespace {

namespace video = proto::video;
namespace to_helper = proto::agent_to_helper;

}  // namespace

void ScreenSession::launch() {
  s_.launching = true;
  s_.relaunch_due.reset();
  ports_.launch(s_.next_generation++);
}

void ScreenSession::on(event::HelperLaunched& e, MonoTime now) {
  s_.launching = false;
  if (s_.viewers.empty()) return;  // a helper that came up too late ends here with its hold
  if (!e.result) {
    auto& error = e.result.error();
    if (error.kind == base::IoKind::NotFound) {
      helper_failed(proto::ScreenUnavailable::NoSession, std::move(error.text), params_.relaunch_base, now);
    } else {
      const auto delay = relaunch_delay(params_.relaunch_base, s_.failures);
      if (s_.failures < UINT32_MAX) ++s_.failures;
      helper_failed(proto::ScreenUnavailable::HelperFailed, std::move(error.text), delay, now);
    }
    return;
  }
  s_.helper.reset();
  s_.helper.emplace(std::move(*e.result), now);
  s_.last_unavailable.reset();
  update_viewer_list(now);
  auto releases = std::move(s_.queued_releases);
  s_.queued_releases.clear();
  for (auto& release : releases) send_to_helper(to_helper::InputEvent{std::move(release)});
  if (s_.helper->console_session) s_.session_poll_due = now + params_.session_poll;
  start_streaming(now);
}

void ScreenSession::on(event::HelperPipeError& e, MonoTime now) {
  if (!s_.helper || e.generation != s_.helper->generation) return;
  if (now - s_.helper->launched_at >= params_.failure_reset) s_.failures = 0;
  discard_helper(now);
  if (s_.viewers.empty()) return;
  const auto delay = relaunch_delay(params_.relaunch_base, s_.failures);
  if (s_.failures < UINT32_MAX) ++s_.failures;
  helper_failed(proto::ScreenUnavailable::HelperFailed, std::move(e.text), delay, now);
}

void ScreenSession::helper_failed(proto::ScreenUnavailable reason, std::string text, Duration delay, MonoTime now) {
  set_unavailable(reason, std::move(text), now);
  s_.relaunch_due = now + delay;
}

void ScreenSession::discard_helper(MonoTime now) {
  s_.helper.reset();
  if (s_.privacy.any()) {
    s_.privacy = {};
    broadcast_to_viewers(video::PrivacyState{false, false}, now);
  }
  s_.session_poll_due.reset();
  s_.keyframe_retry_due.reset();
  for (auto& [id, v] : s_.viewers) v.stream.restart();
}

void ScreenSession::update_viewer_list(MonoTime now) {
  if (!s_.helper) return;
  auto names = viewer_names();
  if (s_.helper->last_names == names) return;
  seen_names_.prune(now);
  if (seen_names_.alert(names, now)) {
    send_to_helper(to_helper::ViewersAlert{names});
  } else {
    send_to_helper(to_helper::ViewersQuiet{names});
  }
  for (const auto& name : names) seen_names_.mark(name, now);
  s_.helper->last_names = std::move(names);
}

void ScreenSession::console_session_check(MonoTime now) {
  if (!s_.helper || !s_.helper->console_session) return;  // the poll stays off
  const auto old_session = *s_.helper->console_session;
  const auto current = ports_.console_session();
  if (current && *current != old_session) {
    base::log::debug(LOG_TARGET, LOG_SESSION_CHANGED, old_session, *current);
    broadcast_to_viewers(video::Unavailable{proto::ScreenUnavailable::SessionChanging, {}}, now);
    discard_helper(now);  // every viewer then waits for a keyframe
    s_.relaunch_due = now;
    s_.session_poll_due.reset();
    return;
  }
  if (!s_.viewers.empty()) s_.session_poll_due = now + params_.session_poll;
}

}  // namespace agent::screen
