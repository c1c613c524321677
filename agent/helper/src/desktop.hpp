#pragma once

// The parts of the desktop the helper drives, behind one factory so that the main loop runs the same on an X
// display, without one, and in tests. A part that a desktop cannot offer has a null form that answers as the
// unavailable part does: capture reports the screen unavailable, input refuses the lock, privacy refuses with
// its notice. Parts that run threads of their own end them when dropped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "helper_texts.hpp"
#include "proto/helper_msg.hpp"
#include "runtime/queue.hpp"

namespace helper {

// What the capture part sends towards the agent (bounded, like the pipe's inbox).
using CaptureOutbox = rt::AsyncQueue<proto::HelperToAgent>::Sender;

namespace capture_command {
struct Start {
  std::uint8_t fps = 0;
  std::uint32_t kbps = 0;
};
struct Stop {};
struct AddCredits {
  std::uint32_t count = 0;
};
struct SetRate {
  std::uint8_t fps = 0;
  std::uint32_t kbps = 0;
};
struct RequestKeyframe {};
struct SelectMonitor {
  std::optional<std::uint32_t> index;
};
struct Quit {};
}  // namespace capture_command
using CaptureCommand =
    std::variant<capture_command::Start, capture_command::Stop, capture_command::AddCredits, capture_command::SetRate,
                 capture_command::RequestKeyframe, capture_command::SelectMonitor, capture_command::Quit>;

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // Never waits; a capturer that has gone drops it.
  virtual void send(CaptureCommand command) = 0;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual void send_input_event(proto::InputMsg event) = 0;
  // The lock state that resulted; false when refused or not answered in time.
  virtual bool request_input_lock(bool on) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void set_enabled(bool enabled) = 0;
  virtual void set_text(std::string text) = 0;
};

class Indicator {
 public:
  virtual ~Indicator() = default;
  // An empty list hides the window; attention opens it when the label changed.
  virtual void set_viewers(const std::vector<std::string>& names, bool attention) = 0;
};

class PrivacyScreen {
 public:
  virtual ~PrivacyScreen() = default;
  virtual void set_viewers(const std::vector<std::string>& names, bool locked) = 0;
};

// Called from a window's own thread when the local user disconnects everybody.
using DisconnectCallback = std::function<void()>;
// Called from the clipboard's thread with each text copied on this desktop.
using ClipboardCallback = std::function<void(std::string)>;

inline constexpr std::size_t CLIPBOARD_MAX_BYTES = 1048576;

template <class T>
using Started = base::Result<std::unique_ptr<T>, std::string>;

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Started<ScreenCapturer> start_screen_capture(CaptureOutbox outbox) = 0;
  virtual std::unique_ptr<InputInjector> start_input() = 0;
  virtual Started<Clipboard> start_clipboard(std::size_t max_bytes, ClipboardCallback on_change) = 0;
  virtual Started<Indicator> start_indicator(DisconnectCallback on_disconnect) = 0;
  virtual Started<PrivacyScreen> start_privacy(DisconnectCallback on_disconnect) = 0;
};

// Null parts: capture answers every Start with Unavailable {NoDisplay, `capture_reason`}; input drops events and
// refuses the lock; no clipboard; privacy refuses with PRIVACY_UNSUPPORTED; the indicator from `indicator`
// (none: it fails with `capture_reason`); input from `input` when given.
struct NullDesktopParts {
  std::string capture_reason;
  std::function<Started<Indicator>(DisconnectCallback)> indicator;
  std::function<std::unique_ptr<InputInjector>()> input;
};
std::unique_ptr<Desktop> null_desktop(NullDesktopParts parts);

}  // namespace helper
