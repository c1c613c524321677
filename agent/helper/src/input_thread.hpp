#pragma once

// The input thread: it owns one queue of viewer events and lock requests and handles them in order, so
// that a lock queued after an event applies after it. The desktop it injects into sits behind
// InputBackend (X11 in the program, a fake in tests).

#include <chrono>
#include <memory>
#include <span>

#include "desktop.hpp"
#include "helper_texts.hpp"
#include "input_rules.hpp"
#include "monitor_rect.hpp"

namespace helper {

// Called on the input thread only, except wake().
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // Reaches the desktop: connects when not connected (or again when `force`); false when it cannot.
  virtual bool attach_input_desktop(bool force) = 0;
  // False when not everything arrived (the connection went).
  virtual bool inject(std::span<const XAction> actions) = 0;
  // Blocks (on) or frees the PC's own keyboard and mouse; false when that failed.
  virtual bool block_input(bool on) = 0;
  // Where a pointer move lands while the primary monitor is captured.
  virtual DesktopRect primary_monitor() = 0;
  enum class Woke { Work, Escaped };
  // Serves the desktop until wake() is called (Work), or until the local user lifted the block with
  // Ctrl+Alt+Delete (Escaped, and the block is gone). A wake() before the call is not lost.
  virtual Woke idle() = 0;
  // From any thread.
  virtual void wake() = 0;
};

struct InputTimings {
  // The requester's wait for a lock answer.
  std::chrono::milliseconds lock_wait{2000};
};

// Starts the thread; a thread that cannot be started ends the process with INPUT_THREAD_FAILED. Dropping
// the handle ends the thread after the queue: it lets go of what it holds pressed, then of the block.
std::unique_ptr<InputInjector> start_input_thread(std::unique_ptr<InputBackend> backend,
                                                  std::shared_ptr<const MonitorRectCell> monitor_rect,
                                                  InputTimings timings = {});

}  // namespace helper
