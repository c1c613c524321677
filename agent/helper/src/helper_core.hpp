#pragma once

// The helper's decisions, apart from any waiting: what each message from the agent does to the desktop's parts
// and what goes back. The main loop only moves items to and from here.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "desktop.hpp"
#include "helper_texts.hpp"
#include "proto/helper_msg.hpp"

namespace helper {

using LoopResult = base::Result<void, std::string>;

struct CoreStep {
  std::vector<proto::HelperToAgent> replies;  // written in order
  std::optional<LoopResult> end;              // the loop ends after the replies
};

class HelperCore {
 public:
  // `clipboard` may be absent; the parts outlive the core.
  HelperCore(Desktop& desktop, ScreenCapturer& capture, InputInjector& input, Clipboard* clipboard,
             DisconnectCallback on_disconnect);

  CoreStep handle(const proto::AgentToHelper& msg);
  // Unlocks if locked, then closes the privacy screen and the indicator.
  void shut_down();

  bool has_indicator() const { return indicator_ != nullptr; }
  bool has_privacy() const { return privacy_ != nullptr; }
  bool locked() const { return locked_; }

 private:
  CoreStep viewer_list(const std::vector<std::string>& names, bool attention);
  CoreStep privacy_request(bool blank, bool lock);

  Desktop& desktop_;
  ScreenCapturer& capture_;
  InputInjector& input_;
  Clipboard* clipboard_;
  DisconnectCallback on_disconnect_;
  std::unique_ptr<Indicator> indicator_;
  std::unique_ptr<PrivacyScreen> privacy_;
  bool locked_ = false;
  std::vector<std::string> viewer_names_;
};

}  // namespace helper
