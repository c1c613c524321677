// The helper on an X display: the indicator is a real window, the screen is captured and input injected; the
// other parts are the null ones until this desktop has them.

#include <cstdio>

#include "capture_exclusion.hpp"
#include "capture_loop.hpp"
#include "helper/run_helper.hpp"
#include "main_loop.hpp"
#include "monitor_rect.hpp"
#include "runtime/runtime.hpp"
#include "x11/capture_xshm.hpp"
#include "x11/clipboard_x11.hpp"
#include "x11/indicator_x11.hpp"
#include "x11/input_xtest.hpp"
#include "x11/privacy_x11.hpp"
#include "x11/x_connection.hpp"

namespace helper {

namespace {
constexpr std::string_view NO_CAPTURE = "이 데스크톱에서는 화면 캡처를 쓸 수 없음";

class X11Desktop final : public Desktop {
 public:
  X11Desktop() : null_(null_desktop({std::string(NO_CAPTURE), x11::start_indicator_thread})) {}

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
  std::unique_ptr<InputInjector> start_input() override { return x11::start_x11_input(monitor_rect_); }
  Started<Clipboard> start_clipboard(std::size_t max_bytes, ClipboardCallback on_change) override {
    return x11::start_clipboard_thread(max_bytes, std::move(on_change));
  }
  Started<Indicator> start_indicator(DisconnectCallback on_disconnect) override {
    return null_->start_indicator(std::move(on_disconnect));
  }
  Started<PrivacyScreen> start_privacy(DisconnectCallback on_disconnect) override {
    return x11::start_privacy_thread(std::move(on_disconnect), exclusions_);
  }

 private:
  std::unique_ptr<Desktop> null_;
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
  return run_helper_on_this_thread(pipe, std::make_shared<X11Desktop>());
}

}  // namespace helper
