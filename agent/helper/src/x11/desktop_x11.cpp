// The helper on an X display: the screen captured through shared memory, input injected through XTest, the
// clipboard, the privacy screen and the indicator as X clients of their own.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "capture_exclusion.hpp"
#include "capture_loop.hpp"
#include "helper/run_helper.hpp"
#include "main_loop.hpp"
#include "monitor_rect.hpp"
#include "platform/console_user.hpp"
#include "runtime/runtime.hpp"
#include "x11/capture_xshm.hpp"
#include "x11/clipboard_x11.hpp"
#include "x11/indicator_x11.hpp"
#include "x11/input_xtest.hpp"
#include "x11/privacy_x11.hpp"
#include "x11/x_connection.hpp"

namespace helper {

namespace {

class X11Desktop final : public Desktop {
 public:
  Started<ScreenCapturer> start_screen_capture(CaptureOutbox outbox) override {
    CaptureParts parts;
    parts.source = x11::xshm_screen_source({.exclusions = exclusions_});
    parts.encoders = h264_encoder_maker();
    parts.monitor_rect = monitor_rect_;
    parts.outbox = std::move(outbox);
    auto thread = start_screen_capture_thread(std::move(parts));
    if (!thread) return std::unexpected(thread.error());
    return std::move(*thread);
  }
  Started<InputInjector> start_input(DesktopEvents events) override {
    return x11::start_x11_input(monitor_rect_, std::move(events));
  }
  Started<Clipboard> start_clipboard(std::size_t max_bytes, ClipboardCallback on_change) override {
    return x11::start_clipboard_thread(max_bytes, std::move(on_change));
  }
  Started<Indicator> start_indicator(DisconnectCallback on_disconnect, GoneCallback on_gone) override {
    return x11::start_indicator_thread(std::move(on_disconnect), std::move(on_gone));
  }
  Started<PrivacyScreen> start_privacy(DisconnectCallback on_disconnect, GoneCallback on_gone) override {
    return x11::start_privacy_thread(std::move(on_disconnect), std::move(on_gone), exclusions_);
  }

 private:
  // Shared with the parts that read them: input follows the captured monitor, privacy names its window.
  std::shared_ptr<MonitorRectCell> monitor_rect_ = std::make_shared<MonitorRectCell>();
  std::shared_ptr<CaptureExclusionCell> exclusions_ = std::make_shared<CaptureExclusionCell>();
};
}  // namespace

std::expected<void, std::string> run_helper_process(const std::string& pipe) {
  set_display_name("Vantreska");
  if (auto bad = pipe_name_error(pipe)) {
    std::fprintf(stderr, "%s\n", bad->c_str());
    return std::unexpected(*bad);
  }
  rt::ignore_sigpipe();
  x11::prepare_xlib();
  // A helper in the console session ends with its display; the agent starts one into the session that follows.
  const char* console = std::getenv(std::string(platform::CONSOLE_HELPER_VARIABLE).c_str());
  const CoreSettings settings{.console = console && std::string_view(console) == "1"};
  return run_helper_on_this_thread(pipe, std::make_shared<X11Desktop>(), settings);
}

}  // namespace helper
