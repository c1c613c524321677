#include "helper_core.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/overload.hpp"

namespace helper {

namespace a2h = proto::agent_to_helper;
namespace h2a = proto::helper_to_agent;

namespace {
// The indicator could not be made, or went: the viewers are told, and the helper ends with the reason.
CoreStep indicator_failed(std::string_view cause) {
  auto text = fmt::format(fmt::runtime(INDICATOR_FAILED), cause);
  CoreStep step{{h2a::Unavailable{proto::ScreenUnavailable::HelperFailed, text}}};
  step.end = std::unexpected(std::move(text));
  return step;
}
}  // namespace

HelperCore::HelperCore(Desktop& desktop, ScreenCapturer& capture, InputInjector& input, Clipboard* clipboard,
                       DisconnectCallback on_disconnect, DesktopEvents events, CoreSettings settings)
    : desktop_(desktop),
      capture_(capture),
      input_(input),
      clipboard_(clipboard),
      on_disconnect_(std::move(on_disconnect)),
      events_(std::move(events)),
      settings_(settings) {}

CoreStep HelperCore::handle(const proto::AgentToHelper& msg, base::MonoTime now) {
  using namespace capture_command;
  return std::visit(
      base::Overload{
          [&](const a2h::Start& m) -> CoreStep {
            // No picture leaves without the local user seeing who is connected.
            if (!indicator_) {
              return {{h2a::Unavailable{proto::ScreenUnavailable::HelperFailed, std::string(NO_INDICATOR_NO_STREAM)}}};
            }
            capture_.send(Start{m.fps, m.kbps});
            if (clipboard_) clipboard_->set_enabled(true);
            return {};
          },
          [&](const a2h::Stop&) -> CoreStep {
            capture_.send(Stop{});
            if (clipboard_) clipboard_->set_enabled(false);
            return {};
          },
          [&](const a2h::AddCredits& m) -> CoreStep {
            capture_.send(AddCredits{m.count});
            return {};
          },
          [&](const a2h::SetRate& m) -> CoreStep {
            capture_.send(SetRate{m.fps, m.kbps});
            return {};
          },
          [&](const a2h::RequestKeyframe&) -> CoreStep {
            capture_.send(RequestKeyframe{});
            return {};
          },
          [&](const a2h::InputEvent& m) -> CoreStep {
            input_.send_input_event(m.event);
            return {};
          },
          [&](const a2h::ViewersAlert& m) { return viewer_list(m.names, true); },
          [&](const a2h::ViewersQuiet& m) { return viewer_list(m.names, false); },
          [&](const a2h::SetClipboard& m) -> CoreStep {
            if (clipboard_) clipboard_->set_text(m.text);
            return {};
          },
          [&](const a2h::SetPrivacy& m) { return privacy_request({m.blank, m.lock}, now); },
          [&](const a2h::SelectMonitor& m) -> CoreStep {
            capture_.send(capture_command::SelectMonitor{m.index});
            return {};
          },
      },
      static_cast<const proto::AgentToHelper::variant&>(msg));
}

CoreStep HelperCore::on_desktop(const DesktopEvent& event, base::MonoTime now) {
  namespace e = desktop_event;
  return std::visit(base::Overload{
                        [&](const e::LockAnswer& a) {
                          CoreStep step;
                          lock_answered(a.locked, now, step);
                          return step;
                        },
                        [&](const e::LockLifted&) { return lock_lifted(); },
                        [&](const e::IndicatorGone& g) { return indicator_gone(g.text); },
                        [&](const e::PrivacyGone& g) { return privacy_gone(g.generation, g.text); },
                    },
                    event);
}

CoreStep HelperCore::viewer_list(const std::vector<std::string>& names, bool attention) {
  if (indicator_) {
    indicator_->set_viewers(names, attention);
  } else if (!names.empty()) {
    auto started = desktop_.start_indicator(on_disconnect_, [events = events_](std::string text) {
      events(desktop_event::IndicatorGone{std::move(text)});
    });
    if (!started) return indicator_failed(started.error());
    indicator_ = std::move(*started);
    indicator_->set_viewers(names, attention);
  }
  if (privacy_) privacy_->set_viewers(names, locked_);
  viewer_names_ = names;
  return {};
}

CoreStep HelperCore::privacy_request(Privacy request, base::MonoTime now) {
  // One answer at a time, in the order asked.
  if (awaited_) {
    held_.push_back(request);
    return {};
  }
  std::optional<std::string> notice;
  bool lock = request.lock;
  if (!indicator_) {
    if (request.blank || request.lock) notice = std::string(NO_INDICATOR_NO_PRIVACY);
    lock = false;
    privacy_.reset();
  } else if (!request.blank) {
    privacy_.reset();
  } else if (!privacy_) {
    const auto generation = ++privacy_generation_;
    auto started = desktop_.start_privacy(on_disconnect_, [events = events_, generation](std::string text) {
      events(desktop_event::PrivacyGone{generation, std::move(text)});
    });
    if (started) {
      privacy_ = std::move(*started);
    } else {
      notice = started.error();
    }
  }
  CoreStep step;
  if (lock != locked_) {
    ask_lock(lock, true);
    awaited_ = AwaitedLock{lock, std::move(notice), now + settings_.lock_wait};
    return step;
  }
  answer_privacy(std::move(notice), step);
  return step;
}

void HelperCore::answer_privacy(std::optional<std::string> notice, CoreStep& step) {
  if (privacy_) privacy_->set_viewers(viewer_names_, locked_);
  step.replies.push_back(h2a::PrivacyState{privacy_ != nullptr, locked_, std::move(notice)});
}

void HelperCore::ask_lock(bool lock, bool awaited) {
  input_.request_input_lock(lock);
  answers_.push_back(awaited);
}

void HelperCore::lock_answered(bool locked, base::MonoTime now, CoreStep& step) {
  if (answers_.empty()) return;
  const bool awaited = answers_.front();
  answers_.pop_front();
  if (!awaited) {
    // The answer to a request that timed out, or to an unlock nobody waits for. A late lock would hold the PC
    // while the viewers were told it is free: it is lifted again, unless a request under way settles it.
    if (locked && !locked_ && !awaited_) ask_lock(false, false);
    return;
  }
  if (!awaited_) return;
  settle_awaited(locked, now, step);
}

void HelperCore::settle_awaited(bool locked, base::MonoTime now, CoreStep& step) {
  locked_ = locked;
  auto notice = std::move(awaited_->notice);
  if (awaited_->lock && !locked_) notice = std::string(LOCK_REFUSED);
  awaited_.reset();
  answer_privacy(std::move(notice), step);
  run_held_requests(now, step);
}

CoreStep HelperCore::tick(base::MonoTime now) {
  CoreStep step;
  if (!awaited_ || awaited_->deadline > now) return step;
  // No answer in time counts as not locked; the answer still comes and is dealt with then.
  if (auto waiting = std::find(answers_.begin(), answers_.end(), true); waiting != answers_.end()) *waiting = false;
  settle_awaited(false, now, step);
  return step;
}

void HelperCore::run_held_requests(base::MonoTime now, CoreStep& step) {
  while (!awaited_ && !held_.empty()) {
    const auto request = held_.front();
    held_.pop_front();
    auto next = privacy_request(request, now);
    for (auto& reply : next.replies) step.replies.push_back(std::move(reply));
  }
}

std::optional<base::MonoTime> HelperCore::next_deadline() const {
  if (!awaited_) return std::nullopt;
  return awaited_->deadline;
}

CoreStep HelperCore::lock_lifted() {
  if (!locked_) return {};
  locked_ = false;
  // An unlock under way answers for itself.
  if (awaited_) return {};
  CoreStep step;
  answer_privacy(std::nullopt, step);
  return step;
}

CoreStep HelperCore::indicator_gone(const std::string& text) {
  if (!settings_.console) return {{h2a::DisconnectAll{}}};
  // The agent starts a helper into whatever console session follows; the viewers stay.
  return indicator_failed(text);
}

CoreStep HelperCore::privacy_gone(std::uint64_t generation, const std::string& text) {
  if (!privacy_ || generation != privacy_generation_) return {};
  privacy_.reset();
  // Never blank while nothing covers the screen.
  return {{h2a::PrivacyState{false, locked_, text}}};
}

void HelperCore::shut_down() {
  if (locked_) ask_lock(false, false);
  locked_ = false;
  privacy_.reset();
  indicator_.reset();
}

}  // namespace helper
