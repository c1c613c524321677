#pragma once

// The helper's decisions, apart from any waiting: what each message from the agent and each event of a desktop
// part does to the parts, and what goes back. The main loop only moves items to and from here, and wakes it at
// its deadline; nothing here waits on a part.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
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

struct CoreSettings {
  // Started by the service into the console session. Its display going for good ends the helper, and the agent
  // starts another into the console session that follows; the helper of the customer's own window disconnects
  // everybody instead, as the window ends with its display.
  bool console = false;
  // How long a privacy request waits for the lock's answer before it counts as refused.
  std::chrono::milliseconds lock_wait{2000};
};

class HelperCore {
 public:
  // `clipboard` may be absent; the parts outlive the core. `events` is where the windows started here tell
  // that their display went.
  HelperCore(Desktop& desktop, ScreenCapturer& capture, InputInjector& input, Clipboard* clipboard,
             DisconnectCallback on_disconnect, DesktopEvents events, CoreSettings settings = {});

  CoreStep handle(const proto::AgentToHelper& msg, base::MonoTime now);
  CoreStep on_desktop(const DesktopEvent& event, base::MonoTime now);
  // The lock's answer that did not come in time.
  CoreStep tick(base::MonoTime now);
  std::optional<base::MonoTime> next_deadline() const;
  // Lets go of the lock if held (without waiting for the answer), then closes the privacy screen and the
  // indicator.
  void shut_down();

  bool has_indicator() const { return indicator_ != nullptr; }
  bool has_privacy() const { return privacy_ != nullptr; }
  bool locked() const { return locked_; }

 private:
  struct Privacy {
    bool blank = false;
    bool lock = false;
  };
  // A privacy request whose lock answer is awaited.
  struct AwaitedLock {
    bool lock = false;
    std::optional<std::string> notice;
    base::MonoTime deadline;
  };

  CoreStep viewer_list(const std::vector<std::string>& names, bool attention);
  CoreStep privacy_request(Privacy request, base::MonoTime now);
  void answer_privacy(std::optional<std::string> notice, CoreStep& step);
  void ask_lock(bool lock, bool awaited);
  void lock_answered(bool locked, base::MonoTime now, CoreStep& step);
  // The awaited lock request ends with `locked`: the privacy answer goes out and held requests run.
  void settle_awaited(bool locked, base::MonoTime now, CoreStep& step);
  void run_held_requests(base::MonoTime now, CoreStep& step);
  CoreStep lock_lifted();
  CoreStep indicator_gone(const std::string& text);
  CoreStep privacy_gone(std::uint64_t generation, const std::string& text);

  Desktop& desktop_;
  ScreenCapturer& capture_;
  InputInjector& input_;
  Clipboard* clipboard_;
  DisconnectCallback on_disconnect_;
  DesktopEvents events_;
  CoreSettings settings_;
  std::unique_ptr<Indicator> indicator_;
  std::unique_ptr<PrivacyScreen> privacy_;
  std::uint64_t privacy_generation_ = 0;
  bool locked_ = false;
  std::vector<std::string> viewer_names_;
  std::optional<AwaitedLock> awaited_;
  std::deque<Privacy> held_;  // privacy requests behind the awaited one, in order
  // One entry for each lock answer still to come, in the order asked: whether a privacy request waits for it.
  std::deque<bool> answers_;
};

}  // namespace helper
