#include "desktop.hpp"

namespace helper {
namespace {

class NullCapture final : public ScreenCapturer {
 public:
  NullCapture(CaptureOutbox outbox, std::string reason) : outbox_(std::move(outbox)), reason_(std::move(reason)) {}
  void send(CaptureCommand command) override {
    if (!std::holds_alternative<capture_command::Start>(command)) return;
    (void)outbox_.try_push(proto::helper_to_agent::Unavailable{proto::ScreenUnavailable::NoDisplay, reason_});
  }

 private:
  CaptureOutbox outbox_;
  std::string reason_;
};

class NullInput final : public InputInjector {
 public:
  void send_input_event(proto::InputMsg) override {}
  bool request_input_lock(bool) override { return false; }
};

class NullDesktop final : public Desktop {
 public:
  explicit NullDesktop(NullDesktopParts parts) : parts_(std::move(parts)) {}
  Started<ScreenCapturer> start_screen_capture(CaptureOutbox outbox) override {
    return std::make_unique<NullCapture>(std::move(outbox), parts_.capture_reason);
  }
  std::unique_ptr<InputInjector> start_input() override {
    if (parts_.input) return parts_.input();
    return std::make_unique<NullInput>();
  }
  Started<Clipboard> start_clipboard(std::size_t, ClipboardCallback) override {
    return std::unexpected(std::string("no clipboard"));
  }
  Started<Indicator> start_indicator(DisconnectCallback on_disconnect) override {
    if (parts_.indicator) return parts_.indicator(std::move(on_disconnect));
    return std::unexpected(parts_.capture_reason);
  }
  Started<PrivacyScreen> start_privacy(DisconnectCallback) override {
    return std::unexpected(std::string(PRIVACY_UNSUPPORTED));
  }

 private:
  NullDesktopParts parts_;
};

}  // namespace

std::unique_ptr<Desktop> null_desktop(NullDesktopParts parts) {
  return std::make_unique<NullDesktop>(std::move(parts));
}

}  // namespace helper
