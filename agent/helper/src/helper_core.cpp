#include "helper_core.hpp"

#include <fmt/format.h>

#include "base/overload.hpp"

namespace helper {

namespace a2h = proto::agent_to_helper;
namespace h2a = proto::helper_to_agent;

HelperCore::HelperCore(Desktop& desktop, ScreenCapturer& capture, InputInjector& input, Clipboard* clipboard,
                       DisconnectCallback on_disconnect)
    : desktop_(desktop),
      capture_(capture),
      input_(input),
      clipboard_(clipboard),
      on_disconnect_(std::move(on_disconnect)) {}

CoreStep HelperCore::handle(const proto::AgentToHelper& msg) {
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
          [&](const a2h::SetPrivacy& m) { return privacy_request(m.blank, m.lock); },
          [&](const a2h::SelectMonitor& m) -> CoreStep {
            capture_.send(capture_command::SelectMonitor{m.index});
            return {};
          },
      },
      static_cast<const proto::AgentToHelper::variant&>(msg));
}

CoreStep HelperCore::viewer_list(const std::vector<std::string>& names, bool attention) {
  if (indicator_) {
    indicator_->set_viewers(names, attention);
  } else if (!names.empty()) {
    auto started = desktop_.start_indicator(on_disconnect_);
    if (!started) {
      auto text = fmt::format(fmt::runtime(INDICATOR_FAILED), started.error());
      CoreStep step{{h2a::Unavailable{proto::ScreenUnavailable::HelperFailed, text}}};
      step.end = std::unexpected(std::move(text));
      return step;
    }
    indicator_ = std::move(*started);
    indicator_->set_viewers(names, attention);
  }
  if (privacy_) privacy_->set_viewers(names, locked_);
  viewer_names_ = names;
  return {};
}

CoreStep HelperCore::privacy_request(bool blank, bool lock) {
  std::optional<std::string> notice;
  if (!indicator_) {
    if (blank || lock) notice = std::string(NO_INDICATOR_NO_PRIVACY);
    lock = false;
    privacy_.reset();
  } else if (!blank) {
    privacy_.reset();
  } else if (!privacy_) {
    auto started = desktop_.start_privacy(on_disconnect_);
    if (started) {
      privacy_ = std::move(*started);
    } else {
      notice = started.error();
    }
  }
  if (lock != locked_) {
    locked_ = input_.request_input_lock(lock);
    if (lock && !locked_) notice = std::string(LOCK_REFUSED);
  }
  if (privacy_) privacy_->set_viewers(viewer_names_, locked_);
  return {{h2a::PrivacyState{privacy_ != nullptr, locked_, std::move(notice)}}};
}

void HelperCore::shut_down() {
  if (locked_) locked_ = input_.request_input_lock(false);
  privacy_.reset();
  indicator_.reset();
}

}  // namespace helper
