#pragma once

// The parts of the desktop the helper drives, behind one factory so that the main loop runs the same on an X
// display and in tests. Each part runs on a thread of its own (part_thread.hpp), which its handle's drop ends;
// a call on a part never waits for it. What a part has to tell the loop by itself (the lock's answer, a display
// that went for good) comes as a DesktopEvent.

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

// What the parts tell the loop by themselves, from their own threads.
namespace desktop_event {
// The input part's answer to a lock request, in the order of the requests: whether the PC's own keyboard and
// mouse are now locked.
struct LockAnswer {
  bool locked = false;
};
// The lock went without being asked: the local user's Ctrl+Alt+Del, or a connection to the desktop on which
// it could not be taken again.
struct LockLifted {};
// The indicator's display went for good: no window can show who is connected.
struct IndicatorGone {
  std::string text;
};
// The privacy screen of that start could not be made again: nothing covers the screen.
struct PrivacyGone {
  std::uint64_t generation = 0;
  std::string text;
};
}  // namespace desktop_event
using DesktopEvent = std::variant<desktop_event::LockAnswer, desktop_event::LockLifted, desktop_event::IndicatorGone,
                                  desktop_event::PrivacyGone>;

// Called from a part's thread; only queues the event.
using DesktopEvents = std::function<void(DesktopEvent)>;
// Called from a window's own thread when the local user disconnects everybody.
using DisconnectCallback = std::function<void()>;
// Called from a window's own thread, once, when its display went for good; with the reason.
using GoneCallback = std::function<void(std::string)>;
// Called from the clipboard's thread with each text copied on this desktop.
using ClipboardCallback = std::function<void(std::string)>;

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual void send_input_event(proto::InputMsg event) = 0;
  // Never waits: the resulting state comes as a LockAnswer.
  virtual void request_input_lock(bool on) = 0;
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

inline constexpr std::size_t CLIPBOARD_MAX_BYTES = 1048576;

template <class T>
using Started = base::Result<std::unique_ptr<T>, std::string>;

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Started<ScreenCapturer> start_screen_capture(CaptureOutbox outbox) = 0;
  virtual Started<InputInjector> start_input(DesktopEvents events) = 0;
  virtual Started<Clipboard> start_clipboard(std::size_t max_bytes, ClipboardCallback on_change) = 0;
  virtual Started<Indicator> start_indicator(DisconnectCallback on_disconnect, GoneCallback on_gone) = 0;
  virtual Started<PrivacyScreen> start_privacy(DisconnectCallback on_disconnect, GoneCallback on_gone) = 0;
};

}  // namespace helper
